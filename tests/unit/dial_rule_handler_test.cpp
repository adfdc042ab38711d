#include "DialRuleHandler.h"

#include "Logger.h"
#include "foundation/PropertyList.h"

#include <QByteArray>
#include <QDateTime>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// GoogleTest builds a new fixture for each test, so rule files never carry over from one test to
// the next.
class DialRules : public ::testing::Test {
protected:
    QString path() const { return dir.filePath("rules.plist"); }
    void write(const QVariantMap &rules) { ASSERT_TRUE(rv::plist::writeFile(path(), rules)); }
    // Keys with integer values, the way the editor stores them.
    void write(std::initializer_list<std::pair<const char *, int>> rules)
    {
        // The map orders its keys itself, so the order in which a test lists its rules does not
        // reach the file.
        QVariantMap map;
        for (const auto &[key, value] : rules)
            map.insert(QString::fromUtf8(key), qint64(value));
        write(map);
    }

    QTemporaryDir dir;
};

// One expected answer. A rule can carry mode -1 itself, so the mode alone cannot tell "no rule"
// from "rule without a mode"; that is why the key is listed too.
struct Lookup {
    const char *number;
    const char *rule; // nullptr: no rule applies
    DialMode mode;
};

// Asks for the mode and the key separately, so the two lookups must agree on the same rule.
void expectLookups(DialRuleHandler &handler, std::initializer_list<Lookup> table)
{
    for (const Lookup &l : table) {
        const QString number = QLatin1String(l.number);
        EXPECT_EQ(handler.dialMode(number), l.mode) << l.number;
        const auto key = handler.findMatchingPrefixKey(number);
        // The failure text reads the key only when the check fails, which is when a key exists, so
        // the empty optional is not dereferenced.
        if (l.rule)
            EXPECT_EQ(key, std::optional<QString>(QLatin1String(l.rule))) << l.number;
        else
            EXPECT_FALSE(key.has_value()) << l.number << " matched " << key->toStdString();
    }
}

TEST_F(DialRules, FewRulesPickLongestPrefix)
{
    // "12135550000" starts with "1" but not with "1212", so the shorter rule decides;
    // "12125551212" starts with both and takes "1212".
    write({{"011", 3}, {"1", 0}, {"1212", 1}, {"1800", 0}});
    DialRuleHandler handler(path());
    EXPECT_EQ(handler.ruleKeys(), (QStringList{"011", "1", "1212", "1800"}));
    expectLookups(handler, {
                               {"12125551212", "1212", 1},
                               {"18005551212", "1800", 0},
                               {"12135550000", "1", 0},
                               {"011442079460000", "011", 3},
                               {"2125551212", nullptr, -1},
                           });
}

TEST_F(DialRules, ManyRulesPickLongestPrefix)
{
    // Here prefixes nest three deep, "1", "12" and "1212", so a lookup that misses the deepest key
    // must step back one level at a time: "12155550000" stops at "12", "13105550000" at "1".
    write({{"011", 3}, {"1", 2}, {"12", 0}, {"1212", 1}, {"1213", 3}, {"1800", 0}, {"1900", 4}});
    DialRuleHandler handler(path());
    EXPECT_EQ(handler.ruleKeys(), (QStringList{"011", "1", "12", "1212", "1213", "1800", "1900"}));
    expectLookups(handler, {
                               {"12125551212", "1212", 1},
                               {"12135550000", "1213", 3},
                               {"12155550000", "12", 0},
                               {"13105550000", "1", 2},
                               {"19005550000", "1900", 4},
                               {"011442079460000", "011", 3},
                               {"2125551212", nullptr, -1},
                           });
}

TEST_F(DialRules, ExactRuleAndKeyLengths)
{
    // Keys one digit shorter than, equal to and longer than the number probe the length limit: a
    // key helps only if it is the whole number or strictly shorter.
    write({{"12125551212", 0}, {"1212", 1}, {"12125551213", 2}, {"121255512120", 3}, {"9", 4}});
    DialRuleHandler handler(path());
    expectLookups(handler, {
                               {"12125551212", "12125551212", 0},   // exact beats the prefix
                               {"12125551219", "1212", 1},          // same-length key is no prefix
                               {"1212555121", "1212", 1},           // a longer key is no prefix
                               {"121255512120", "121255512120", 3}, // only the exact lookup finds it
                               {"1212", "1212", 1},
                               {"121", nullptr, -1},
                           });
}

TEST_F(DialRules, LongestRuleDecidesEvenWithNoMode)
{
    // "12" is longer than "1", so its -1 stands for "12125551212"; falling back to "1" would
    // wrongly give 0.
    write({{"1", 0}, {"12", -1}, {"3", 1}, {"4", 2}, {"5", 3}});
    DialRuleHandler handler(path());
    expectLookups(handler, {{"12125551212", "12", -1}, {"13105550000", "1", 0}});
}

// A first key longer than the number must not hide a shorter rule that matches.
TEST_F(DialRules, LongFirstKeyDoesNotHideShorterRule)
{
    // Both sizes must give the same answers. "1000000000000" sorts before "12" and has 13 digits
    // against the number's 11, so a search that gives up at the first key would miss "12".
    for (const bool fiveKeys : {true, false}) {
        if (fiveKeys)
            write({{"1000000000000", 0}, {"12", 2}, {"3", 1}, {"4", 1}, {"5", 1}});
        else
            write({{"1000000000000", 0}, {"12", 2}, {"3", 1}, {"4", 1}});
        DialRuleHandler handler(path());
        SCOPED_TRACE(fiveKeys ? "five keys" : "four keys");
        expectLookups(handler, {{"12125551212", "12", 2}, {"1000000000000", "1000000000000", 0}});
    }
}

TEST_F(DialRules, NumberStartingNoKey)
{
    write({{"1", 0}, {"12", 1}, {"3", 1}, {"4", 1}, {"5", 1}, {"6", 1}});
    DialRuleHandler handler(path());
    expectLookups(handler, {{"2125551212", nullptr, -1}, {"", nullptr, -1}});
    // A null QString must behave like the empty one in the table above.
    EXPECT_EQ(handler.dialMode(QString()), -1);
}

TEST_F(DialRules, KeysThatAreNotDigits)
{
    // The last key is two UTF-8 bytes that decode to a single character, so key lengths count
    // characters and not bytes.
    write({{"+1", 1}, {"*1", 2}, {"*12", 3}, {"1", 0}, {"\xc3\xa9", 4}});
    DialRuleHandler handler(path());
    expectLookups(handler, {
                               {"12125551212", "1", 0}, // "+1" never matches a canonical number
                               {"*123", "*12", 3},
                               {"*1", "*1", 2},
                               {"+12", "+1", 1},
                               {"*2", nullptr, -1},
                           });
    // Checked outside the table because expectLookups reads its text as Latin-1, which would turn
    // the two bytes into two characters. The literal is split so that the digit 1 is not read as
    // part of the hex escape.
    EXPECT_EQ(handler.dialMode(QString::fromUtf8("\xc3\xa9" "1")), 4);
}

TEST_F(DialRules, EmptyKeyIsPrefixOfEveryNumber)
{
    // The empty key has length 0, so it loses to any other matching key and wins only when nothing
    // else fits. The empty number finds it as an exact match.
    write({{"", 2}, {"1", 0}});
    DialRuleHandler handler(path());
    expectLookups(handler, {{"2125551212", "", 2}, {"12125551212", "1", 0}, {"", "", 2}});
}

// The empty key is a proper prefix of every number however many keys there are, as with few.
TEST_F(DialRules, EmptyKeyMatchesAtEverySize)
{
    for (const int extra : {1, 4, 1000}) { // three keys, six, a thousand and two
        QVariantMap rules{{QString(""), qint64(2)}, {"1", qint64(0)}};
        for (int i = 0; rules.size() < extra + 2; ++i)
            rules.insert(QStringLiteral("9%1").arg(i), qint64(3));
        write(rules);
        DialRuleHandler handler(path());
        SCOPED_TRACE(rules.size());
        expectLookups(handler, {{"2125551212", "", 2}, {"12125551212", "1", 0}, {"90", "90", 3}, {"", "", 2}, {"*1", "", 2}});
    }
}

TEST_F(DialRules, ValuesOfEveryKind)
{
    // Text yields its leading integer, so "2abc" is 2 and "x" is 0; 3.9 is cut to 3 and true is 1.
    // Data, arrays, dates and dictionaries give -1.
    write(QVariantMap{
        {"10", QStringLiteral("2abc")},
        {"11", QStringLiteral("  -1")},
        {"12", QStringLiteral("x")},
        {"13", 3.9},
        {"14", QByteArray("\x01")},
        {"15", QVariantList{qint64(1)}},
        {"16", QDateTime::currentDateTimeUtc()},
        {"17", qint64(7)},
        {"18", true},
        {"19", QVariantMap{{"a", qint64(1)}}},
    });
    DialRuleHandler handler(path());
    const std::map<std::string, DialMode> expected{{"10", 2},  {"11", -1}, {"12", 0}, {"13", 3},  {"14", -1},
                                                   {"15", -1}, {"16", -1}, {"17", 7}, {"18", 1}, {"19", -1}};
    // The appended digits make each number longer than its key, so the mode is reached through the
    // prefix search and not an exact match.
    for (const auto &[key, mode] : expected)
        EXPECT_EQ(handler.dialMode(QString::fromStdString(key) + "5551212"), mode) << key;
    // Entries whose value gives no usable mode still stay in the list as rules with -1.
    ASSERT_EQ(handler.rules().size(), expected.size());
    EXPECT_EQ(handler.rules().front().key, "10");
    EXPECT_EQ(handler.rules().front().mode, 2);
}

TEST_F(DialRules, ReloadReplacesAndFailedReloadDropsRules)
{
    write({{"1", 1}});
    DialRuleHandler handler(path());
    EXPECT_TRUE(handler.hasRuleFile());
    EXPECT_EQ(handler.dialMode("12125551212"), 1);

    write({{"12", 2}});
    EXPECT_EQ(handler.dialMode("12125551212"), 1); // only a reload picks it up
    handler.readRuleFile();
    EXPECT_EQ(handler.dialMode("12125551212"), 2);
    EXPECT_EQ(handler.dialMode("13105551234"), -1); // the removed rule stopped applying

    // Three ways a reload can fail: no file, unreadable content, and a well-formed list whose root
    // is not a dictionary.
    struct Broken {
        const char *what;
        std::function<void()> make;
    };
    const Broken broken[] = {
        {"deleted", [&] { ASSERT_TRUE(QFile::remove(path())); }},
        {"not a plist", [&] {
             QFile f(path());
             ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
             f.write("garbage");
         }},
        {"array root", [&] { ASSERT_TRUE(rv::plist::writeFile(path(), QVariantList{QStringLiteral("1")})); }},
    };
    for (const Broken &b : broken) {
        // Starting from a loaded rule each time shows that the failed reload cleared it, not the
        // previous round.
        write({{"12", 2}});
        handler.readRuleFile();
        ASSERT_EQ(handler.dialMode("12125551212"), 2);
        b.make();
        handler.readRuleFile();
        EXPECT_EQ(handler.dialMode("12125551212"), -1) << b.what;
        EXPECT_FALSE(handler.findMatchingPrefixKey("12125551212").has_value()) << b.what;
        EXPECT_TRUE(handler.ruleKeys().isEmpty()) << b.what;
        EXPECT_FALSE(handler.hasRuleFile()) << b.what;
    }

    // An empty dictionary loads successfully: hasRuleFile() reports the load, not whether there
    // are rules.
    write(QVariantMap{});
    handler.readRuleFile();
    EXPECT_TRUE(handler.hasRuleFile());
    EXPECT_EQ(handler.dialMode("12125551212"), -1);
}

TEST_F(DialRules, KeysSortInCharacterOrder)
{
    // By numeric value "2" would come second; by characters it comes last, and "1213" precedes
    // "13". A key also sorts ahead of the longer keys that begin with it.
    write({{"2", 0}, {"13", 0}, {"1213", 0}, {"1", 0}, {"1212", 0}, {"12", 0}});
    DialRuleHandler handler(path());
    EXPECT_EQ(handler.ruleKeys(), (QStringList{"1", "12", "1212", "1213", "13", "2"}));
}

// The index must agree with the definition on any rule set: exact key, else the longest key that
// is a proper prefix, else none; keys longer than the bound never count.
TEST_F(DialRules, AgreesWithBruteForceOracle)
{
    std::mt19937 rng(20240611);
    // Mostly digits; now and then a character that takes the trie's table of other characters.
    auto text = [&](int length) {
        static const char kOther[] = "*#+a";
        std::string s;
        for (int i = 0; i < length; ++i)
            s += rng() % 16 ? char('0' + rng() % 10) : kOther[rng() % 4];
        return s;
    };
    int checked = 0;
    // Few rules make lookups miss, many make long chains; both matter. From a thousand digit
    // keys on, the first digits of a number are looked up in one step: the last rounds take it.
    const int kRuleCounts[] = {3, 7, 11, 15, 800, 1000, 1200, 1400, 3000, 14000};
    for (int round = 0; round < int(std::size(kRuleCounts)); ++round) {
        const int ruleCount = kRuleCounts[round];
        std::map<std::string, int> rules;
        std::vector<std::string> keys;
        while (int(rules.size()) < ruleCount) {
            std::string key = !keys.empty() && rng() % 2 ? keys[rng() % keys.size()].substr(0, rng() % 12)
                                                          : text(1 + int(rng() % 11));
            if (rng() % 3 == 0)
                key += text(1 + int(rng() % 3));
            if (rng() % 40 == 0)
                key += text(55 + int(rng() % 15)); // around the length bound
            if (rules.emplace(key, int(rng() % 7) - 1).second)
                keys.push_back(key);
        }
        if (round % 3 == 1)
            rules.emplace("", 5); // a prefix of every number, through the one step as well
        QVariantMap map;
        for (const auto &[key, mode] : rules)
            map.insert(QString::fromStdString(key), qint64(mode));
        write(map);
        DialRuleHandler handler(path());
        const auto counts = [](const std::string &key) { return key.size() <= size_t(DialRuleHandler::kMaxKeyLength); };
        EXPECT_EQ(handler.skippedKeys(), int(std::count_if(keys.begin(), keys.end(), [&](const auto &k) { return !counts(k); })));

        for (int i = 0; i < 500; ++i) {
            // Numbers that share a prefix with some key, then random characters.
            const std::string &base = keys[rng() % keys.size()];
            std::string number = base.substr(0, rng() % (base.size() + 1));
            if (rng() % 4)
                number += text(int(rng() % 12));
            std::optional<std::string> expected;
            if (rules.count(number) && counts(number)) {
                expected = number;
            } else {
                for (const auto &[key, mode] : rules) {
                    if (counts(key) && key.size() < number.size() && number.compare(0, key.size(), key) == 0 &&
                        (!expected || key.size() > expected->size()))
                        expected = key;
                }
            }
            const QString qnumber = QString::fromStdString(number);
            const auto found = handler.findMatchingPrefixKey(qnumber);
            ASSERT_EQ(found.has_value(), expected.has_value()) << number;
            if (expected) {
                ASSERT_EQ(found->toStdString(), *expected) << number;
                ASSERT_EQ(handler.dialMode(qnumber), rules.at(*expected)) << number;
            } else {
                ASSERT_EQ(handler.dialMode(qnumber), -1) << number;
            }
            ++checked;
        }
    }
    EXPECT_EQ(checked, 5000);
}

// Keys longer than any dialable number are left out, however long, and the reload says so.
TEST_F(DialRules, OversizedKeysAreSkippedWithALogLine)
{
    const QString at = QString(DialRuleHandler::kMaxKeyLength, QLatin1Char('7'));
    const QString over = at + QLatin1Char('7');
    const QString huge = QLatin1String("1") + QString(2000000, QLatin1Char('2'));
    write(QVariantMap{{"1", qint64(1)}, {at, qint64(2)}, {over, qint64(3)}, {huge, qint64(4)}});

    const QByteArray savedRoot = qgetenv("RINGVANE_ROOT");
    qputenv("RINGVANE_ROOT", dir.path().toUtf8());
    Logger::sharedInstance().setEnableLogging(true);
    DialRuleHandler handler(path());
    EXPECT_EQ(handler.skippedKeys(), 2);
    Logger::sharedInstance().setEnableLogging(false);
    qputenv("RINGVANE_ROOT", savedRoot);

    EXPECT_EQ(handler.ruleKeys(), (QStringList{"1", at}));
    expectLookups(handler, {
                               {qPrintable(at), qPrintable(at), 2},         // a key of the bound's length counts
                               {qPrintable(over + "7"), qPrintable(at), 2}, // the longer one does not
                               {qPrintable(huge), "1", 1},
                           });
    QFile log(dir.filePath("var/tmp/com.fernhollow.RingvanePro.log.txt"));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    EXPECT_TRUE(log.readAll().contains("Rule keys longer than 64 characters skipped: 2"));
}

// A reload reads the file away from the thread that asked for it; a query made meanwhile
// waits, and decides by the file it asked after.
TEST_F(DialRules, ReloadRunsAsideAndQueriesWaitForIt)
{
    write({{"1", 1}});
    std::promise<void> open;
    std::shared_future<void> opened = open.get_future().share();
    std::atomic<int> reads{0};
    auto held = std::make_unique<DialRuleHandler>(path(), [&](const QString &p, const rv::plist::EntryVisitor &visit) {
        ++reads;
        opened.wait();
        return rv::plist::walkDictionaryFile(p, visit);
    });
    // The constructor and a reload came back although the file is not read yet.
    write({{"1", 2}});
    held->readRuleFile();
    held->readRuleFile(); // asked while one is running: read once more, not twice

    std::future<DialMode> dial = std::async(std::launch::async, [&] { return held->dialMode("12125551212"); });
    EXPECT_EQ(dial.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    open.set_value();
    EXPECT_EQ(dial.get(), 2);
    EXPECT_LE(reads.load(), 2);

    // Destroyed while a reload is still at work: it waits for it.
    held->readRuleFile();
    held.reset();
}

// Reloads on one thread while another looks up: every answer is one of the two rule sets'.
TEST_F(DialRules, LookupsDuringReloadsSeeWholeRuleSets)
{
    // Within a set both keys share one mode, so 1 or 2 is right whichever set is loaded, while -1
    // would reveal a lookup that saw the rules missing during a reload.
    const QVariantMap one{{"1", qint64(1)}, {"1212", qint64(1)}};
    const QVariantMap two{{"1", qint64(2)}, {"1212", qint64(2)}};
    write(two);
    DialRuleHandler handler(path());
    std::atomic<bool> stop{false};
    std::thread reloader([&] {
        for (int i = 0; i < 40; ++i) {
            rv::plist::writeFile(path(), i % 2 ? one : two); // replaced whole, as the editor does
            handler.readRuleFile();
        }
        // Set after the last reload, so the main thread keeps looking up for as long as the rules
        // are being replaced.
        stop = true;
    });
    int lookups = 0;
    while (!stop.load()) {
        const DialMode mode = handler.dialMode("12125551212");
        ASSERT_TRUE(mode == 1 || mode == 2) << mode;
        ++lookups;
    }
    reloader.join();
    EXPECT_GT(lookups, 0);
}

// Dialling threads that come and go while rule sets of the size that takes the one-step lookup
// are swapped: each answer is one of the two sets', and no set is freed while a dial reads it
// (the sanitizer builds see that).
TEST_F(DialRules, ManyDiallingThreadsDuringReloads)
{
    QVariantMap one, two;
    for (int i = 0; i < 2000; ++i) {
        const QString key = QString::number(1000000 + i * 7);
        one.insert(key, qint64(1));
        two.insert(key, qint64(2));
    }
    one.insert("1", qint64(1));
    two.insert("1", qint64(2));
    write(two);
    DialRuleHandler handler(path());
    std::atomic<bool> stop{false};
    std::atomic<int> lookups{0};
    std::vector<std::thread> dialers;
    for (int t = 0; t < 3; ++t) {
        dialers.emplace_back([&, t] {
            while (!stop.load()) {
                // A short-lived thread now and then, so slots are taken and given back meanwhile.
                std::thread brief([&] {
                    for (int i = 0; i < 50; ++i) {
                        const DialMode mode = handler.dialMode(QStringLiteral("1000%1").arg(i * 7 + t, 3, 10, QChar('0')));
                        ASSERT_TRUE(mode == 1 || mode == 2) << mode;
                        lookups.fetch_add(1);
                    }
                });
                brief.join();
            }
        });
    }
    for (int i = 0; i < 12; ++i) {
        ASSERT_TRUE(rv::plist::writeFile(path(), i % 2 ? one : two));
        handler.readRuleFile();
        handler.waitForReload();
    }
    stop = true;
    for (std::thread &d : dialers)
        d.join();
    EXPECT_GT(lookups.load(), 0);
    EXPECT_EQ(handler.dialMode("10000077"), 1); // the last set written
}

// With logging on, the search for a prefix rule writes its three lines: the first key with the
// number's first character, the common prefix of the two, and the last key sharing one more.
TEST_F(DialRules, LogsTheSearchLines)
{
    const QByteArray savedRoot = qgetenv("RINGVANE_ROOT");
    qputenv("RINGVANE_ROOT", dir.path().toUtf8());
    const QString logPath = dir.filePath("var/tmp/com.fernhollow.RingvanePro.log.txt");
    struct Case {
        std::initializer_list<std::pair<const char *, int>> rules;
        const char *number;
        std::vector<std::string> lines;
    };
    const auto setB = {std::pair<const char *, int>{"011", 3}, {"1", 2}, {"12", 0}, {"1212", 1}, {"1213", 3}, {"1800", 0}, {"1900", 4}};
    const Case cases[] = {
        {setB, "12125551212", {"First key found: 1", "Common prefix found 1", "Last key found: 1213"}},
        {setB, "19005550000", {"First key found: 1", "Common prefix found 1", "Last key found: 1900"}},
        {setB, "13105550000", {"First key found: 1", "Common prefix found 1"}},
        {setB, "011442079460000", {"First key found: 011", "Common prefix found 011"}},
        {setB, "2125551212", {}},
        {setB, "1212", {}}, // an exact rule needs no search
        {{{"1000000000000", 0}, {"12", 2}, {"3", 1}, {"4", 1}, {"5", 1}}, "12125551212", {"First key found: 1000000000000"}},
        // From the first key with the number's first character on, fewer than five keys.
        {{{"011", 1}, {"1", 1}, {"2", 1}, {"21", 1}, {"23", 1}, {"3", 1}}, "2125551212", {"First key found: 2"}},
        {{{"011", 3}, {"1", 0}, {"1212", 1}, {"1800", 0}}, "12125551212", {}}, // four keys: no narrowing
    };
    for (const Case &c : cases) {
        write(c.rules);
        DialRuleHandler handler(path());
        handler.waitForReload();
        QFile::remove(logPath);
        Logger::sharedInstance().setEnableLogging(true);
        handler.dialMode(QLatin1String(c.number));
        Logger::sharedInstance().setEnableLogging(false);
        QFile log(logPath);
        ASSERT_TRUE(log.open(QIODevice::ReadOnly)) << c.number;
        std::vector<std::string> lines;
        for (const QByteArray &line : log.readAll().split('\n'))
            if (line.startsWith("First key") || line.startsWith("Common prefix") || line.startsWith("Last key"))
                lines.push_back(line.toStdString());
        EXPECT_EQ(lines, c.lines) << c.number;
    }
    qputenv("RINGVANE_ROOT", savedRoot);
}

TEST_F(DialRules, LogsKeysAndCheckedNumber)
{
    const QByteArray savedRoot = qgetenv("RINGVANE_ROOT");
    // Points the log into the temporary directory, where the test reads it back. Logging is on
    // before the handler is built because the key list is logged while the rules load.
    qputenv("RINGVANE_ROOT", dir.path().toUtf8());
    Logger::sharedInstance().setEnableLogging(true);
    write({{"1212", 1}, {"011", 3}});
    DialRuleHandler handler(path());
    handler.dialMode("12125551212");
    Logger::sharedInstance().setEnableLogging(false);
    qputenv("RINGVANE_ROOT", savedRoot);

    QFile log(dir.filePath("var/tmp/com.fernhollow.RingvanePro.log.txt"));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const QByteArray text = log.readAll();
    // Keys are listed in sorted order, one per line with a comma after all but the last.
    EXPECT_TRUE(text.contains("Array of keys: (\n    011,\n    1212\n)")) << text.constData();
    EXPECT_TRUE(text.contains("Phone 12125551212 being checked for dial mode")) << text.constData();
}

} // namespace
