/*
 * Splits an AT command line into commands in one scan from left to right. The first character of
 * each command picks the grammar: extended names run up to a form mark or ';', D takes the rest of
 * the line, and other basic commands are a letter with optional digits. A character that fits none
 * of these rejects the whole line, so a caller gets no partial list.
 */
#include "AtCommand.h"

namespace rv::modem {

namespace {

bool isNameCharacter(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

} // namespace

std::optional<QList<AtCommand>> parseCommandLine(const QByteArray &line)
{
    // The prefix may be in either case, and a line shorter than two characters cannot hold it.
    if (line.size() < 2 || QByteArray(line.left(2)).toUpper() != "AT")
        return std::nullopt;
    QList<AtCommand> commands;
    qsizetype i = 2;
    const qsizetype n = line.size();
    while (i < n) {
        const char c = line.at(i);
        AtCommand command;
        if (c == ' ' || c == ';') { // spacing and empty commands between the real ones
            ++i;
            continue;
        }
        if (c == '+' || c == '%' || c == '*' || c == '^' || c == '$') {
            const qsizetype start = i++;
            while (i < n && isNameCharacter(line.at(i)))
                ++i;
            command.name = line.mid(start, i - start).toUpper();
            // A prefix character with no name after it is an error.
            if (command.name.size() < 2)
                return std::nullopt;
            // Has to be tried before the plain '=', or "+VTS=?" would be read as a Set with the
            // argument "?".
            if (line.mid(i, 2) == "=?") {
                command.form = AtCommand::Form::Test;
                i += 2;
            } else if (i < n && line.at(i) == '?') {
                command.form = AtCommand::Form::Query;
                ++i;
            } else if (i < n && line.at(i) == '=') {
                command.form = AtCommand::Form::Set;
                const qsizetype from = ++i;
                bool quoted = false;
                while (i < n && (quoted || line.at(i) != ';')) {
                    // Each quote flips the flag, so a ';' between quotes stays in the argument:
                    // +X="a;b";H gives the argument "a;b" with its quotes, then H. A quote left
                    // open rejects the line.
                    quoted ^= line.at(i) == '"';
                    ++i;
                }
                if (quoted)
                    return std::nullopt;
                command.argument = line.mid(from, i - from);
            }
            // An extended command must end at ';' or at the end of the line. Basic commands may
            // follow each other directly, as in "ATE0V1".
            if (i < n && line.at(i) != ';')
                return std::nullopt;
        } else if (c == 'D' || c == 'd') {
            // Everything after D is the dial string, a final ';' (a voice call) included.
            command.name = "D";
            command.argument = line.mid(i + 1);
            i = n;
        } else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '&') {
            const qsizetype start = i++;
            // '&' and the character after it form one name, such as "&F".
            if (c == '&' && i < n)
                ++i;
            command.name = line.mid(start, i - start).toUpper();
            // The register number becomes part of the name, so "S0=1" is a Set named S0 with the
            // argument 1.
            if (command.name == "S") { // S registers: S0=1, S0?
                const qsizetype digits = i;
                while (i < n && isDigit(line.at(i)))
                    ++i;
                command.name += line.mid(digits, i - digits);
            }
            if (i < n && line.at(i) == '?') {
                command.form = AtCommand::Form::Query;
                ++i;
            } else {
                if (i < n && line.at(i) == '=') {
                    command.form = AtCommand::Form::Set;
                    ++i;
                }
                const qsizetype from = i;
                while (i < n && isDigit(line.at(i)))
                    ++i;
                // Empty when no digits follow, so "ATH" and "ATH0" stay distinct and the caller
                // decides what a missing value means.
                command.argument = line.mid(from, i - from);
            }
        } else {
            return std::nullopt;
        }
        commands.append(command);
    }
    return commands;
}

} // namespace rv::modem
