// The shared command-line handling: what QCommandLineParser is handed, and what a program does
// with help, version and mistakes.
#include "foundation/CommandLine.h"

#include <gtest/gtest.h>

namespace {

using rv::cli::Option;

// An empty value name marks a flag; rules and count take a value. The mix of long and one-letter
// names lets the cases cover each way of writing them.
const QList<Option> kOptions{{{"rules"}, "FILE", "rules file"}, {{"json"}, {}, "json"}, {{"h", "help"}, {}, "help"},
                             {{"n", "count"}, "N", "count"}, {{"v"}, {}, "verbose"}};

// The last field names the option left without its value, or is empty when nothing is missing.
struct NormalizeCase {
    const char *name;
    QStringList arguments;
    QStringList expected;
    const char *missingValue;
};

TEST(CommandLine, OptionsGoFirstAndNumbersStayValues)
{
    // Options move to the front, each with its value, then comes "--" and then everything else in
    // its old order. QCommandLineParser reads "-1" as an option unless it stands after "--", so
    // the separator is always added. An option that needs a value takes the next argument whatever
    // it looks like, which is why "-n -h" makes "-h" the count.
    const NormalizeCase cases[] = {
        {"plain", {"a", "--json", "b"}, {"--json", "--", "a", "b"}, ""},
        {"negative numbers are values", {"automode", "-1", "-2.5"}, {"--", "automode", "-1", "-2.5"}, ""},
        {"a value goes with its option", {"--rules", "-odd-name", "x"}, {"--rules", "-odd-name", "--", "x"}, ""},
        {"= form", {"--rules=f", "x"}, {"--rules=f", "--", "x"}, ""},
        {"-- ends the options", {"x", "--", "--json", "-h"}, {"--", "x", "--json", "-h"}, ""},
        {"a lone dash is a value", {"-"}, {"--", "-"}, ""},
        {"short options stay options", {"-h", "x"}, {"-h", "--", "x"}, ""},
        {"unknown options are left to the parser", {"--bogus", "x"}, {"--bogus", "--", "x"}, ""},
        {"a value missing at the end", {"x", "--rules"}, {"--rules", "--", "x"}, "--rules"},
        {"a one-letter option's value", {"-n", "5", "-h", "x"}, {"-n", "5", "-h", "--", "x"}, ""},
        {"a one-letter option's value looking like an option", {"-n", "-h", "x"}, {"-n", "-h", "--", "x"}, ""},
        {"joined one-letter options", {"-vn", "5", "x"}, {"-vn", "5", "--", "x"}, ""},
        {"a value joined to its letter", {"-n5", "x"}, {"-n5", "--", "x"}, ""},
        {"a one-letter value missing at the end", {"x", "-n"}, {"-n", "--", "x"}, "-n"},
    };
    for (const NormalizeCase &c : cases) {
        QString missing;
        EXPECT_EQ(rv::cli::normalized(c.arguments, kOptions, &missing), c.expected) << c.name;
        EXPECT_EQ(missing, QLatin1String(c.missingValue)) << c.name;
    }
}

// The status is the exit code to end with, 0 after help or version and 2 after a mistake. No value
// means the program should carry on.
struct ParseCase {
    QStringList arguments;
    std::optional<int> status;
};

TEST(CommandLine, ProgramsAnswerHelpAndVersionAndRefuseMistakes)
{
    const ParseCase cases[] = {
        {{"--help"}, 0},
        {{"--version"}, 0},
        {{"--bogus", "--help"}, 0}, // help wins over a mistake beside it
        {{"--bogus"}, 2},
        {{"--port"}, 2},
        {{"--port", "7", "extra"}, 2},
        {{"--port", "7"}, std::nullopt},
        {{"--port=-1"}, std::nullopt}, // the program judges the value
        {{}, std::nullopt},
    };
    for (const ParseCase &c : cases) {
        rv::cli::Program program(QStringLiteral("prog"), QStringLiteral("[--port N]"), QStringLiteral("A test program."));
        program.option({{QStringLiteral("port")}, QStringLiteral("N"), QStringLiteral("the port")});
        // Both streams are captured only around the parse. They are read back before the first
        // check, so failure messages are not swallowed.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const std::optional<int> status = program.parse(c.arguments);
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(status, c.status) << c.arguments.join(' ').toStdString();
        if (status == 0) {
            // Searching backwards from position 0 can only match at the very start, so this tests
            // that the output begins with the text.
            EXPECT_TRUE(out.rfind(c.arguments.contains("--help") ? "usage: prog [--port N]" : "prog (Ringvane) ", 0) == 0) << out;
        }
        if (status == 2) {
            // A mistake also prints the usage line, on standard error, and it may follow the
            // message about the mistake.
            EXPECT_NE(err.find("usage: prog [--port N]"), std::string::npos) << err;
        }
    }
}

// A one-letter option's value reaches the program, and the option after it stays an option.
TEST(CommandLine, OneLetterOptionsTakeTheirValues)
{
    // In "-vn 7" the v is a flag and the n takes the 7. In "-n -v" the second argument is the
    // count, so verbose stays off. After "--" the "-v" is an ordinary argument.
    const struct {
        QStringList arguments;
        const char *count;
        bool verbose;
        QStringList positional;
    } cases[] = {
        {{"-n", "5", "-v", "x"}, "5", true, {"x"}},
        {{"x", "-vn", "7"}, "7", true, {"x"}},
        {{"-n", "-v"}, "-v", false, {}},
        {{"-n3", "--", "-v"}, "3", false, {"-v"}},
    };
    for (const auto &c : cases) {
        rv::cli::Program program(QStringLiteral("prog"), QStringLiteral("[-n N] [-v] [ARG]"), QStringLiteral("A test program."));
        program.option({{QStringLiteral("n"), QStringLiteral("count")}, QStringLiteral("N"), QStringLiteral("a count")});
        program.option({{QStringLiteral("v")}, QString(), QStringLiteral("verbose")});
        // Allows no argument or one, which covers the rows with an empty list as well as those
        // with one entry.
        program.positional(QStringLiteral("[ARG]"), 0, 1);
        ASSERT_EQ(program.parse(c.arguments), std::nullopt) << c.arguments.join(' ').toStdString();
        // The value was given as -n and is read by its long name; both names lead to the same
        // option.
        EXPECT_EQ(program.value(QStringLiteral("count")), QLatin1String(c.count));
        EXPECT_EQ(program.isSet(QStringLiteral("v")), c.verbose);
        EXPECT_EQ(program.positionalArguments(), c.positional);
    }
}

} // namespace
