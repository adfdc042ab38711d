#pragma once
// Command-line handling shared by every program of the system, on top of QCommandLineParser:
// `--help` (to stdout, status 0) and `--version` everywhere, `--opt value` and `--opt=value`,
// and an unknown option or a missing value reported on stderr with the usage, status 2.
// Works before any QCoreApplication exists, so a GUI program answers --help without a display.
#include <QCommandLineParser>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace rv::cli {

inline constexpr int kExitUsage = 2;

// The project's version, as the build knows it.
QString version();
// "NAME (Ringvane) VERSION": what --version prints.
QString versionLine(const QString &program);

struct Option {
    QStringList names;   // {"root"}, or {"h", "help"}: one-letter names take one dash
    QString valueName = {}; // empty: a switch
    QString description = {};

    QCommandLineOption toQt() const;
    // "-h, --help" or "--root DIR".
    QString synopsis() const;
};

Option helpOption();
Option versionOption();

// The arguments as QCommandLineParser should see them: options (with their values) first, then
// "--", then the positional arguments in their order. A negative number such as "-1" is a
// positional argument here, where QCommandLineParser would take it for an option named "1";
// "--" still ends the options. `arguments` excludes the program name. An option that needs a
// value but ends the line is named in `missingValue` (QCommandLineParser would take "--" for it).
QStringList normalized(const QStringList &arguments, const QList<Option> &options, QString *missingValue);

// Option lines for a help text, the descriptions in one column.
QString formatOptions(const QList<Option> &options);

// One program with one set of options (the daemons and the app).
class Program {
public:
    Program(QString name, QString synopsis, QString description);

    Program &option(Option option);
    Program &positional(QString syntax, int minimum, int maximum); // maximum -1: any number

    QString helpText() const;

    // Nothing when the program goes on; else the status to exit with at once: 0 after --help or
    // --version (printed on stdout), 2 after a usage error (printed on stderr).
    std::optional<int> parse(const QStringList &arguments);

    bool isSet(const QString &name) const { return parser_.isSet(name); }
    QString value(const QString &name) const { return parser_.value(name); }
    QStringList positionalArguments() const { return parser_.positionalArguments(); }

    // "NAME: MESSAGE" and the usage line on stderr; returns 2.
    int usageError(const QString &message) const;

private:
    QString name_;
    QString synopsis_;
    QString description_;
    QString positionalSyntax_;
    int minPositional_ = 0;
    int maxPositional_ = 0;
    QList<Option> options_;
    QCommandLineParser parser_;
};

} // namespace rv::cli
