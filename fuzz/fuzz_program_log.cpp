// The program log's line form over arbitrary messages: every line of the output starts with the
// time stamp, level and category, so no message can forge a line of its own, and the lines'
// texts joined are the message (a final line break adds no empty line).
#include "foundation/ProgramLog.h"

#include <QDateTime>
#include <QTimeZone>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    static const QtMsgType types[] = {QtDebugMsg, QtInfoMsg, QtWarningMsg, QtCriticalMsg, QtFatalMsg};
    const QtMsgType type = types[data[0] % 5];
    const QString message = QString::fromUtf8(reinterpret_cast<const char *>(data + 1), static_cast<qsizetype>(size - 1));
    const QDateTime when(QDate(2026, 5, 4), QTime(9, 12, 33, 517), QTimeZone(7200));
    const QByteArray out = rv::log::formatLines(type, "ringvane.fuzz", message, when);
    const QByteArray prefix = "2026-05-04T09:12:33.517+02:00 ";
    if (!out.endsWith('\n'))
        abort();
    QList<QByteArray> texts;
    for (const QByteArray &line : out.chopped(1).split('\n')) {
        if (!line.startsWith(prefix))
            abort();
        const qsizetype colon = line.indexOf(" ringvane.fuzz: ");
        if (colon < 0)
            abort();
        texts << line.mid(colon + 16);
    }
    const QByteArray joined = texts.join('\n');
    QByteArray text = message.toLocal8Bit();
    if (text.endsWith('\n'))
        text.chop(1);
    if (joined != text)
        abort();
    return 0;
}
