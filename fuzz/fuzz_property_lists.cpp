// The property-list reader and writer, and the rules, recipients and access-number cache loaders
// over arbitrary file contents (the settings and the history have targets of their own). A bad
// file must read as empty, never crash, hang or lose the process.
#include "AccessNumberCache.h"
#include "AutoRuleHandler.h"
#include "DialRuleHandler.h"
#include "foundation/PropertyList.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdlib>

namespace {
QTemporaryDir &dir()
{
    static QTemporaryDir d;
    return d;
}
void put(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        f.write(bytes);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    auto value = rv::plist::fromData(bytes);
    if (value) {
        // Whatever was read writes back and reads again.
        const QByteArray xml = rv::plist::toXml(*value);
        if (!rv::plist::fromData(xml))
            abort();
        rv::plist::toBool(*value);
        rv::plist::toInt(*value);
    }
    const QString path = dir().filePath(QStringLiteral("file.plist"));
    put(path, bytes);

    DialRuleHandler rules(path);
    rules.dialMode(QStringLiteral("12125551212"));
    rules.dialMode(QString());

    AutoRuleHandler recipients(path);
    recipients.setEnableAutoDialRules(true);
    recipients.recipientFound(QStringLiteral("12125551212"));

    AccessNumberCache cache(path, nullptr);
    cache.setEnableAccessNumberCache(true);
    cache.accessNumber(QStringLiteral("12125551212"));
    cache.targetNumber(QStringLiteral("16465550100"));
    return 0;
}
