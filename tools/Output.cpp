/*
 * Prints the tool's results as tables, label-value lines or JSON, and provides the device that
 * filters text on its way to a file descriptor. The printing functions write to a QTextStream and
 * flush it before they return. TerminalDevice decodes the bytes it is given, escapes unsafe
 * characters and writes the rest, holding back a character that is cut off at the end of a write.
 */
#include "Output.h"

#include "foundation/SafeText.h"

#include <QJsonDocument>

#include <cerrno>
#include <unistd.h>

namespace output {

void table(QTextStream &out, const QStringList &header, const std::vector<QStringList> &givenRows)
{
    // Each cell one line, as wide as it shows: its control characters escaped before measuring.
    std::vector<QStringList> rows;
    rows.reserve(givenRows.size());
    for (const QStringList &row : givenRows) {
        QStringList safe;
        for (const QString &cell : row)
            safe << rv::text::printable(cell);
        rows.push_back(safe);
    }
    qsizetype columns = header.size();
    for (const QStringList &row : rows)
        columns = std::max(columns, row.size());
    // Widths cover the longest row, not just the header, so rows may have more cells than the
    // header or come with none.
    std::vector<qsizetype> width(size_t(columns), 0);
    auto measure = [&](const QStringList &cells) {
        for (qsizetype c = 0; c < cells.size(); ++c)
            width[size_t(c)] = std::max(width[size_t(c)], cells[c].size());
    };
    measure(header);
    for (const QStringList &row : rows)
        measure(row);
    auto line = [&](const QStringList &cells) {
        QString text;
        // The last cell is not padded, so lines carry no trailing blanks.
        for (qsizetype c = 0; c < cells.size(); ++c)
            text += c + 1 < cells.size() ? cells[c].leftJustified(width[size_t(c)] + 2) : cells[c];
        out << text << '\n';
    };
    if (!header.isEmpty())
        line(header);
    for (const QStringList &row : rows)
        line(row);
    out.flush();
}

void fields(QTextStream &out, const std::vector<std::pair<QString, QString>> &rows, const QString &indent)
{
    qsizetype width = 0;
    // The extra 1 is the colon: a longest label "mode" gives width 5, padded to 7.
    for (const auto &row : rows)
        width = std::max(width, row.first.size() + 1);
    for (const auto &[label, value] : rows)
        out << indent << (label + QLatin1Char(':')).leftJustified(width + 2) << rv::text::printable(value) << '\n';
    out.flush();
}

void json(QTextStream &out, const QJsonValue &value)
{
    const QJsonDocument document = value.isArray() ? QJsonDocument(value.toArray()) : QJsonDocument(value.toObject());
    out << document.toJson(QJsonDocument::Indented);
    out.flush();
}

TerminalDevice::TerminalDevice(int fd) : fd_(fd)
{
    open(QIODevice::WriteOnly | QIODevice::Unbuffered);
}

TerminalDevice::~TerminalDevice()
{
    if (!pending_.isEmpty())
        writeAll(pending_);
}

qint64 TerminalDevice::writeData(const char *data, qint64 size)
{
    pending_.append(data, size);
    // Up to the last whole UTF-8 sequence; the rest waits for the next write.
    qsizetype end = pending_.size();
    // Looks back at most three bytes for the lead byte of the last character. If a write ends in
    // C3, the length is 2 but only 1 byte is there, so C3 waits in pending_.
    for (qsizetype back = 1; back <= 3 && back <= pending_.size(); ++back) {
        const uchar c = uchar(pending_.at(pending_.size() - back));
        if ((c & 0xC0) == 0x80)
            continue; // a continuation byte
        const int length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        if (length > back)
            end = pending_.size() - back;
        break;
    }
    const QString text = QString::fromUtf8(pending_.constData(), end);
    pending_.remove(0, end);
    QString safe;
    safe.reserve(text.size());
    for (QChar c : text) {
        if (c == QLatin1Char('\n') || c == QLatin1Char('\t') || !rv::text::isUnsafeCharacter(c.unicode()))
            safe += c;
        else
            safe += rv::text::printable(QString(c));
    }
    writeAll(safe.toUtf8());
    // Reports all bytes as taken, held ones included; otherwise the caller could send them again.
    return size;
}

void TerminalDevice::writeAll(const QByteArray &bytes)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd_, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return; // a closed pipe: nothing more to say
        done += n;
    }
}

} // namespace output
