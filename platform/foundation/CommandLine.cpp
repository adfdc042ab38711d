/*
 * Turns a table of options into parsing, help text and usage errors on top of QCommandLineParser.
 * Program gathers its options through chained calls; parse then registers them, reorders the
 * arguments with normalized, and either lets the program go on or gives an exit status. Options
 * have to be added before parse, and the query methods have answers only after it.
 */
#include "foundation/CommandLine.h"

#include <QRegularExpression>
#include <QTextStream>

#include <cstdio>

namespace rv::cli {

namespace {

bool isNegativeNumber(const QString &argument)
{
    // The whole argument must fit: -1 and -2.5 count as numbers, -.5 and -1x do not.
    static const QRegularExpression number(QStringLiteral("^-[0-9]+(\\.[0-9]+)?$"));
    return number.match(argument).hasMatch();
}

// The result points into the caller's list, so it holds only while that list lives unchanged.
const Option *findOption(const QList<Option> &options, const QString &name)
{
    for (const Option &o : options)
        if (o.names.contains(name))
            return &o;
    return nullptr;
}

void print(FILE *stream, const QString &text)
{
    const QByteArray bytes = text.toLocal8Bit();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fflush(stream);
}

} // namespace

QString version()
{
    return QStringLiteral(RINGVANE_VERSION);
}

QString versionLine(const QString &program)
{
    return program + QStringLiteral(" (Ringvane) ") + version();
}

QCommandLineOption Option::toQt() const
{
    if (valueName.isEmpty())
        return QCommandLineOption(names, description);
    return QCommandLineOption(names, description, valueName);
}

QString Option::synopsis() const
{
    QStringList forms;
    for (const QString &n : names)
        forms << (n.size() == 1 ? QStringLiteral("-") : QStringLiteral("--")) + n;
    QString text = forms.join(QStringLiteral(", "));
    if (!valueName.isEmpty())
        text += QLatin1Char(' ') + valueName;
    return text;
}

Option helpOption()
{
    return {{QStringLiteral("h"), QStringLiteral("help")}, QString(), QStringLiteral("show this help and exit")};
}

Option versionOption()
{
    return {{QStringLiteral("version")}, QString(), QStringLiteral("show the version and exit")};
}

QStringList normalized(const QStringList &arguments, const QList<Option> &options, QString *missingValue)
{
    QStringList opts;
    QStringList positional;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString &a = arguments[i];
        // The marker is dropped here because the return adds its own. A "--" right after an option
        // that needs a value never gets this far: it was consumed as the value.
        if (a == QLatin1String("--")) {
            positional += arguments.mid(i + 1);
            break;
        }
        if (!a.startsWith(QLatin1Char('-')) || a == QLatin1String("-") || isNegativeNumber(a)) {
            positional << a;
            continue;
        }
        opts << a;
        // "--name value" and "-n value": the value goes with its option, whatever it looks like.
        // One dash may join one-letter options ("-vn 5" is -v, then -n 5); the first of them that
        // takes a value takes the rest of the argument, or the next one when nothing is left.
        bool takesNext = false;
        if (a.startsWith(QLatin1String("--"))) {
            // With "--root=/x" the value is already inside the argument, so the next one stays
            // free. An unknown name takes nothing either and is left for the parser to report.
            const Option *o = a.contains(QLatin1Char('=')) ? nullptr : findOption(options, a.mid(2));
            takesNext = o && !o->valueName.isEmpty();
        } else {
            // In "-vn", v at index 1 is a switch and n at index 2 takes a value; 2 is the last
            // index, so the next argument is taken. In "-n5" the option sits at index 1 of 3
            // characters, so "5" is its value and nothing more is taken.
            for (qsizetype c = 1; c < a.size(); ++c) {
                const Option *o = findOption(options, a.mid(c, 1));
                if (o && !o->valueName.isEmpty()) {
                    takesNext = c == a.size() - 1;
                    break;
                }
            }
        }
        // Only the last argument can lack its value, so missingValue is written at most once. It
        // is otherwise left untouched and must start out empty.
        if (takesNext) {
            if (i + 1 < arguments.size())
                opts << arguments[++i];
            else if (missingValue)
                *missingValue = a;
        }
    }
    // The "--" keeps the parser from reading "-1" as an option. If --root takes a value, "a --root
    // /x -1" becomes "--root /x -- a -1".
    return opts + QStringList{QStringLiteral("--")} + positional;
}

QString formatOptions(const QList<Option> &options)
{
    // The widest synopsis has to be known before the first line is built. If that is "-h, --help"
    // with 10 characters, descriptions start after 14: an indent of 2, then 12 of padded synopsis.
    qsizetype width = 0;
    for (const Option &o : options)
        width = std::max(width, o.synopsis().size());
    QString text;
    for (const Option &o : options) {
        text += QStringLiteral("  ") + o.synopsis().leftJustified(width + 2);
        text += o.description + QLatin1Char('\n');
    }
    return text;
}

Program::Program(QString name, QString synopsis, QString description)
    : name_(std::move(name)), synopsis_(std::move(synopsis)), description_(std::move(description))
{
}

Program &Program::option(Option option)
{
    options_ << std::move(option);
    return *this;
}

// Without this call both bounds stay 0 and parse refuses every positional argument.
Program &Program::positional(QString syntax, int minimum, int maximum)
{
    positionalSyntax_ = std::move(syntax);
    minPositional_ = minimum;
    maxPositional_ = maximum;
    return *this;
}

QString Program::helpText() const
{
    QString text = QStringLiteral("usage: ") + name_ + QLatin1Char(' ') + synopsis_ + QStringLiteral("\n\n");
    if (!description_.isEmpty())
        text += description_ + QStringLiteral("\n\n");
    text += QStringLiteral("options:\n") + formatOptions(options_ + QList<Option>{helpOption(), versionOption()});
    return text;
}

std::optional<int> Program::parse(const QStringList &arguments)
{
    // The parser and normalized must get the same list, or an option could be parted from its
    // value.
    const QList<Option> all = options_ + QList<Option>{helpOption(), versionOption()};
    for (const Option &o : all)
        parser_.addOption(o.toQt());
    parser_.setOptionsAfterPositionalArgumentsMode(QCommandLineParser::ParseAsOptions);
    QString missingValue;
    // Unlike process, parse returns false on a mistake instead of ending the program, and it still
    // records the options it recognised, which the help and version checks rely on. The parser
    // expects the program name first.
    const bool parsed = parser_.parse(QStringList{name_} + normalized(arguments, all, &missingValue));
    // Help and version answer even next to a mistake: they are what the user is after.
    if (parser_.isSet(QStringLiteral("help"))) {
        print(stdout, helpText());
        return 0;
    }
    if (parser_.isSet(QStringLiteral("version"))) {
        print(stdout, versionLine(name_) + QLatin1Char('\n'));
        return 0;
    }
    // Comes before the parser's own verdict, since the parser may have accepted the added "--" as
    // the value and seen no mistake.
    if (!missingValue.isEmpty())
        return usageError(QStringLiteral("%1 needs a value").arg(missingValue));
    if (!parsed)
        return usageError(parser_.errorText());
    const qsizetype n = parser_.positionalArguments().size();
    if (n < minPositional_ || (maxPositional_ >= 0 && n > maxPositional_)) {
        // The maximum doubles as the index of the first surplus argument: with a maximum of 1, "a
        // b" reports b.
        if (n > maxPositional_ && maxPositional_ >= 0)
            return usageError(QStringLiteral("unexpected argument '%1'").arg(parser_.positionalArguments().value(maxPositional_)));
        return usageError(QStringLiteral("missing %1").arg(positionalSyntax_));
    }
    return std::nullopt;
}

// Only prints and returns the status; ending the program is left to the caller.
int Program::usageError(const QString &message) const
{
    print(stderr, name_ + QStringLiteral(": ") + message + QStringLiteral("\nusage: ") + name_ + QLatin1Char(' ') +
                      synopsis_ + QStringLiteral(" (more: ") + name_ + QStringLiteral(" --help)\n"));
    return kExitUsage;
}

} // namespace rv::cli
