// The shared command-line normalisation and QCommandLineParser behind it, over arbitrary
// argument lists (the input's lines). Nothing is lost or invented: the arguments come out
// options first, then one "--", then the positional ones in their order; an option that takes a
// value keeps the argument that followed it (a one-letter one too, alone or ending a group).
#include "foundation/CommandLine.h"

#include <QCommandLineParser>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

namespace {
const QList<rv::cli::Option> &options()
{
    static const QList<rv::cli::Option> list{
        {{"rules"}, "FILE", "rules file"}, {{"json"}, {}, "json"},     {{"n", "count"}, "N", "a count"},
        {{"v"}, {}, "verbose"},            {{"o"}, "OUT", "output"},   rv::cli::helpOption(),
        rv::cli::versionOption()};
    return list;
}

bool takesValue(const QString &name)
{
    for (const auto &o : options())
        if (o.names.contains(name))
            return !o.valueName.isEmpty();
    return false;
}

// An option (or a group of one-letter ones) whose value is the next argument.
bool wantsNext(const QString &a)
{
    if (a.startsWith(QLatin1String("--")))
        return !a.contains(QLatin1Char('=')) && takesValue(a.mid(2));
    if (!a.startsWith(QLatin1Char('-')))
        return false;
    for (qsizetype c = 1; c < a.size(); ++c)
        if (takesValue(a.mid(c, 1)))
            return c == a.size() - 1;
    return false;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    const QStringList arguments = text.split(QLatin1Char('\n'));
    QString missing;
    const QStringList out = rv::cli::normalized(arguments, options(), &missing);

    if (!missing.isEmpty())
        return 0; // a usage error: the program stops there
    // Exactly the arguments, less the first "--" the user gave, plus the one added (the first
    // "--" that is not an option's value).
    qsizetype separator = -1;
    for (qsizetype k = 0; k < out.size() && separator < 0; ++k) {
        if (out[k] == QLatin1String("--"))
            separator = k;
        else if (wantsNext(out[k]))
            ++k;
    }
    if (separator < 0)
        abort();
    QStringList given = arguments;
    for (qsizetype k = 0; k < given.size(); ++k) {
        if (given[k] == QLatin1String("--")) {
            given.removeAt(k);
            break;
        }
        if (wantsNext(given[k]))
            ++k;
    }
    QStringList produced = out;
    produced.removeAt(separator);
    std::sort(given.begin(), given.end());
    std::sort(produced.begin(), produced.end());
    if (given != produced)
        abort();
    // Options, in order, with every value-taking option followed by what followed it.
    const QStringList opts = out.mid(0, separator);
    qsizetype from = 0;
    for (qsizetype k = 0; k < opts.size(); ++k) {
        const qsizetype at = arguments.indexOf(opts[k], from);
        if (at < 0)
            abort();
        from = at + 1;
        if (wantsNext(opts[k]) && at + 1 < arguments.size()) {
            if (k + 1 >= opts.size() || opts[k + 1] != arguments[at + 1])
                abort();
            ++k;
            from = at + 2;
        }
    }

    QCommandLineParser parser;
    for (const auto &o : options())
        parser.addOption(o.toQt());
    parser.setOptionsAfterPositionalArgumentsMode(QCommandLineParser::ParseAsOptions);
    if (parser.parse(QStringList{QStringLiteral("prog")} + out)) {
        // What the parser calls positional is what came after the separator.
        if (parser.positionalArguments() != out.mid(separator + 1))
            abort();
    }
    return 0;
}
