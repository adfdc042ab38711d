// The radio's AT command lines and dial strings, as oFono or ModemManager (or anything on the
// loopback port) would send them. A parsed line written back in its canonical form parses to
// the same commands; names are upper case; a dial string splits into its line and its tones
// and joins back into the text, and a valid one holds only what a handset dials and keys.
#include "AtCommand.h"
#include "DialString.h"

#include <cstdint>
#include <cstdlib>

namespace {
using rv::modem::AtCommand;

bool extended(const QByteArray &name)
{
    return !name.isEmpty() && QByteArray("+%*^$").contains(name.at(0));
}

QByteArray written(const QList<AtCommand> &commands)
{
    QByteArray line("AT");
    for (const AtCommand &c : commands) {
        line += c.name;
        switch (c.form) {
        case AtCommand::Form::Action: line += c.argument; break;
        case AtCommand::Form::Set: line += '=' + c.argument; break;
        case AtCommand::Form::Query: line += '?'; break;
        case AtCommand::Form::Test: line += "=?"; break;
        }
        if (extended(c.name))
            line += ';';
    }
    return line;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray line(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    if (const auto commands = rv::modem::parseCommandLine(line)) {
        for (qsizetype i = 0; i < commands->size(); ++i) {
            const AtCommand &c = commands->at(i);
            if (c.name.isEmpty() || c.name != c.name.toUpper())
                abort();
            if (c.name == "D" && i != commands->size() - 1)
                abort(); // the dial string runs to the end of the line
            if ((c.form == AtCommand::Form::Query || c.form == AtCommand::Form::Test) && !c.argument.isEmpty())
                abort();
        }
        const auto again = rv::modem::parseCommandLine(written(*commands));
        if (!again || *again != *commands)
            abort();
    }

    const QString text = QString::fromUtf8(line);
    const rv::modem::DialString dial = rv::modem::parseDialString(text);
    const bool paused = text.contains(QLatin1Char(','));
    if (dial.line + (paused ? QStringLiteral(",") + dial.tones : QString()) != text)
        abort();
    if (dial.valid) {
        const QString digits = dial.line.startsWith(QLatin1Char('+')) ? dial.line.mid(1) : dial.line;
        if (digits.isEmpty() || !rv::modem::isToneString(dial.tones))
            abort();
        for (const QChar c : digits)
            if (!(c.isDigit() && c.unicode() < 128) && c != QLatin1Char('*') && c != QLatin1Char('#'))
                abort();
    }
    return 0;
}
