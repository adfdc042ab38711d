#include "HostilePlists.h"
#include "foundation/PropertyList.h"
#include "substrate/Substrate.h"
#include "uikit/AlertCenter.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

using rv::substrate::HookSlot;
using rv::substrate::LoadOutcome;

namespace {

// A hookable function as the platform writes one: the public entry calls through its slot.
int originalCombine(int a, int b) { return a + b; }
// The slot starts with the original code, so an unhooked call works like a direct one.
HookSlot g_combineSlot{reinterpret_cast<void *>(&originalCombine)};
// The slot is read anew on each call, which is why a hook takes effect at the next call without
// touching the callers.
int combine(int a, int b) { return reinterpret_cast<int (*)(int, int)>(g_combineSlot.load())(a, b); }
// Ties the address of combine to its slot. The hook call gets only that address, so without this
// object combine would be left alone like notHookable below.
rv::substrate::HookableFunction g_combineHookable(reinterpret_cast<void *>(&combine), &g_combineSlot);

// Has no slot and no HookableFunction, so there is nothing a hook could swap.
int notHookable(int a, int b) { return a - b; }

using Combine = int (*)(int, int);
// Filled in by the hook calls. A replacement calls through its pointer, so it must not run while
// the pointer is still null.
Combine g_savedFirst = nullptr;
Combine g_savedSecond = nullptr;
// The added 100 here and 1000 in the next function show in the result which replacements ran.
int firstReplacement(int a, int b) { return 100 + g_savedFirst(a, b); }
int secondReplacement(int a, int b) { return 1000 + g_savedSecond(a, b); }

// A host method: a class looked up by name.
const char *originalUpdate() { return "original"; }
// Unlike combine, this slot is not tied to an address; the method test registers it under a class
// and a method name.
HookSlot g_updateSlot{reinterpret_cast<void *>(&originalUpdate)};
const char *callUpdate() { return reinterpret_cast<const char *(*)()>(g_updateSlot.load())(); }
using Update = const char *(*)();
Update g_savedUpdate = nullptr;
const char *replacedUpdate() { return "replaced"; }

// A marker that is never called or read through. It differs from null, so a test can tell an
// untouched pointer from one that was cleared.
void *const kUntouched = reinterpret_cast<void *>(0x1);

} // namespace

// The hook tests share the process's slots, so they run as one story in order.
TEST(Substrate, FunctionHooksChainAndTheSavedEntryReachesThePreviousCode)
{
    ASSERT_EQ(combine(2, 3), 5);
    // The list covers the whole process, so the test checks growth by 2 instead of a fixed size.
    const qsizetype hooksBefore = rv::substrate::installedHooks().size();

    MSHookFunction(reinterpret_cast<void *>(&combine), reinterpret_cast<void *>(&firstReplacement),
                   reinterpret_cast<void **>(&g_savedFirst));
    // The saved entry is the original code, not combine itself; calling combine from the
    // replacement would lead back into the replacement without end.
    EXPECT_EQ(g_savedFirst, &originalCombine);
    EXPECT_EQ(combine(2, 3), 105);

    MSHookFunction(reinterpret_cast<void *>(&combine), reinterpret_cast<void *>(&secondReplacement),
                   reinterpret_cast<void **>(&g_savedSecond));
    // The second hook saves what the slot held at that moment, the first replacement, so the
    // newest hook runs first and older ones follow.
    EXPECT_EQ(g_savedSecond, &firstReplacement);
    // Traced through the chain: 1000 + (100 + (2 + 3)) = 1105.
    EXPECT_EQ(combine(2, 3), 1105);
    // A later hook does not alter an entry saved earlier, so this still reaches the original and
    // gives 5.
    EXPECT_EQ(g_savedFirst(2, 3), 5);
    EXPECT_EQ(rv::substrate::installedHooks().size(), hooksBefore + 2);
}

TEST(Substrate, UnhookableFunctionIsLeftAlone)
{
    void *saved = kUntouched;
    const QStringList before = rv::substrate::installedHooks();
    MSHookFunction(reinterpret_cast<void *>(&notHookable), reinterpret_cast<void *>(&firstReplacement), &saved);
    // The caller's pointer keeps its marker, so a caller that starts with null can tell from it
    // that no hook was made.
    EXPECT_EQ(saved, kUntouched);
    EXPECT_EQ(notHookable(5, 3), 2);
    EXPECT_EQ(rv::substrate::installedHooks(), before);
}

TEST(Substrate, MethodHookByClassNameAndMissingClassOrMethodLeftOut)
{
    rv::substrate::registerHookableMethod("TestCallController", "_updateDisplay", &g_updateSlot);
    void *saved = kUntouched;
    // Three misses in a row: an unknown class, an unknown method of a known class, and no class
    // name. None may write the saved pointer or change the slot.
    MSHookMessageEx("NoSuchController", "_updateDisplay", reinterpret_cast<void *>(&replacedUpdate), &saved);
    MSHookMessageEx("TestCallController", "noSuchMethod", reinterpret_cast<void *>(&replacedUpdate), &saved);
    MSHookMessageEx(nullptr, "_updateDisplay", reinterpret_cast<void *>(&replacedUpdate), &saved);
    EXPECT_EQ(saved, kUntouched);
    EXPECT_STREQ(callUpdate(), "original");

    MSHookMessageEx("TestCallController", "_updateDisplay", reinterpret_cast<void *>(&replacedUpdate),
                    reinterpret_cast<void **>(&g_savedUpdate));
    EXPECT_STREQ(callUpdate(), "replaced");
    ASSERT_NE(g_savedUpdate, nullptr);
    EXPECT_STREQ(g_savedUpdate(), "original");
    // Method hooks are listed as -[Class method], and a hook that found no target leaves no entry.
    EXPECT_TRUE(rv::substrate::installedHooks().contains(QStringLiteral("-[TestCallController _updateDisplay]")));
    EXPECT_FALSE(rv::substrate::installedHooks().contains(QStringLiteral("-[NoSuchController _updateDisplay]")));
}

namespace {
// The race test has a slot of its own, so it starts unhooked whatever ran before. The original
// gives 1 for (1, 0) and the replacement 11.
int lateOriginal(int a, int) { return a; }
HookSlot g_lateSlot{reinterpret_cast<void *>(&lateOriginal)};
int late(int a, int b) { return reinterpret_cast<int (*)(int, int)>(g_lateSlot.load())(a, b); }
rv::substrate::HookableFunction g_lateHookable(reinterpret_cast<void *>(&late), &g_lateSlot);
Combine g_lateSavedPlain = nullptr;
int lateReplacement(int a, int b) { return 10 + g_lateSavedPlain(a, b); }
} // namespace

// A caller on another thread may reach the replacement the moment it is installed; the saved
// entry must already be there.
TEST(Substrate, ReplacementRunningAtOnceOnAnotherThreadFindsItsSavedEntry)
{
    std::atomic<bool> stop{false};
    std::atomic<int> replaced{0}, bad{0};
    std::thread caller([&] {
        while (!stop.load()) {
            // Only 1 and 11 are correct while the hook goes in; anything else means the call went
            // somewhere wrong.
            const int r = late(1, 0);
            if (r == 11)
                replaced.fetch_add(1);
            else if (r != 1)
                bad.fetch_add(1);
            // More than 100 replaced calls are enough, so the thread then ends by itself.
            if (replaced.load() > 100)
                break;
        }
    });
    // Installed while the other thread is already calling late. The saved pointer has to be
    // written before the slot changes, or lateReplacement could call through null.
    MSHookFunction(reinterpret_cast<void *>(&late), reinterpret_cast<void *>(&lateReplacement),
                   reinterpret_cast<void **>(&g_lateSavedPlain));
    // A bad result ends the wait as well, because the test has failed by then.
    while (replaced.load() <= 100 && bad.load() == 0)
        std::this_thread::yield();
    // Needed when a bad result ended the wait: the caller may not have reached its own limit, and
    // join would then depend on it.
    stop = true;
    caller.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(late(1, 0), 11);
}

// One filter and the verdict expected for it; the label appears in the failure text.
struct FilterCase {
    const char *label;
    QVariantMap filter;
    bool springboard; // expected for bundle com.apple.springboard, executable SpringBoard
};

class FilterMatches : public ::testing::TestWithParam<FilterCase> {};

TEST_P(FilterMatches, SelectsTheHostAsDeclared)
{
    const FilterCase &c = GetParam();
    EXPECT_EQ(rv::substrate::filterMatches(c.filter, QStringLiteral("com.apple.springboard"),
                                           QStringLiteral("SpringBoard")),
              c.springboard)
        << c.label;
}

const QVariantList kSpringBoardBundle{QStringLiteral("com.apple.springboard")};
const QVariantList kPhoneBundle{QStringLiteral("com.apple.mobilephone")};

// Without a Mode, a match in either list selects the host; with All, both given lists must match.
// An empty filter selects nothing, and a Bundles value that is plain text does not count as a list
// of one.
INSTANTIATE_TEST_SUITE_P(
    Substrate, FilterMatches,
    ::testing::Values(
        FilterCase{"bundle listed", {{"Bundles", kSpringBoardBundle}}, true},
        FilterCase{"other bundle only", {{"Bundles", kPhoneBundle}}, false},
        FilterCase{"one of several", {{"Bundles", QVariantList{kPhoneBundle.first(), kSpringBoardBundle.first()}}}, true},
        FilterCase{"executable listed", {{"Executables", QVariantList{QStringLiteral("SpringBoard")}}}, true},
        FilterCase{"any: executable rescues", {{"Bundles", kPhoneBundle}, {"Executables", QVariantList{QStringLiteral("SpringBoard")}}}, true},
        FilterCase{"all: both match", {{"Mode", QStringLiteral("All")}, {"Bundles", kSpringBoardBundle}, {"Executables", QVariantList{QStringLiteral("SpringBoard")}}}, true},
        FilterCase{"all: executable differs", {{"Mode", QStringLiteral("All")}, {"Bundles", kSpringBoardBundle}, {"Executables", QVariantList{QStringLiteral("MobilePhone")}}}, false},
        FilterCase{"empty filter", {}, false},
        FilterCase{"bundles not an array", {{"Bundles", QStringLiteral("com.apple.springboard")}}, false},
        FilterCase{"non-text entries ignored", {{"Bundles", QVariantList{42, true}}}, false}));

// A DynamicLibraries folder of its own per test, filled with filter files and probe copies.
class LoaderTest : public ::testing::Test {
protected:
    QString folder() const { return dir.path(); }

    // Puts a copy of the probe library under the given name. The copy is new for each test because
    // the system does not run a constructor again for a file that is still loaded. The result is
    // the path with links resolved, which is the form the probe reports even when the temporary
    // folder lies behind a link.
    QString addLibrary(const QString &fileName)
    {
        const QString path = QDir(folder()).filePath(fileName);
        EXPECT_TRUE(QFile::copy(QStringLiteral(LOADER_PROBE_PATH), path));
        // A copy takes over the permissions of its source, so they are set outright. Others get no
        // write access, since the loader refuses a library they could change.
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup |
                                        QFile::ReadOther);
        return QFileInfo(path).canonicalFilePath();
    }
    // The base name links a filter to its library: Unsnag.plist goes with Unsnag.so or
    // libUnsnag.so. The bundle list sits inside a Filter dictionary, not at the root.
    void addFilter(const QString &base, const QVariantList &bundles)
    {
        ASSERT_TRUE(rv::plist::writeFile(QDir(folder()).filePath(base + QStringLiteral(".plist")),
                                         QVariantMap{{"Filter", QVariantMap{{"Bundles", bundles}}}}));
    }
    // Stores the bytes as given, for filter files that writeFile could not produce.
    void writeRaw(const QString &name, const QByteArray &bytes)
    {
        QFile f(QDir(folder()).filePath(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }

    // Uses a new Loader for each run, with the executable name fixed to SpringBoard, and collects
    // its log lines in logged.
    std::vector<LoadOutcome> load(const QString &bundleId = QStringLiteral("com.apple.springboard"))
    {
        rv::substrate::Loader loader(folder(), bundleId, QStringLiteral("SpringBoard"),
                                     [this](const QString &line) { logged << line; });
        return loader.loadAll();
    }

    // Libraries whose constructor ran since the fixture started, by the path they were loaded from.
    QStringList probesRun() const
    {
        // The alert center also holds items from earlier tests, so those known when the fixture
        // was built are left out by id.
        QStringList out;
        const auto items = rv::AlertCenter::shared().items();
        for (const rv::ScreenItem &item : items)
            if (item.title == QLatin1String("Probe loaded") && !before.contains(item.id))
                out << item.message;
        return out;
    }

    QTemporaryDir dir;
    QStringList logged;
    // Taken while the fixture is constructed, before the test body can load anything.
    QList<rv::AlertId> before = [] {
        QList<rv::AlertId> ids;
        for (const rv::ScreenItem &item : rv::AlertCenter::shared().items())
            ids << item.id;
        return ids;
    }();
};

TEST_F(LoaderTest, LoadsSelectedLibrariesInNameOrderAndRunsTheirConstructors)
{
    const QString pro = addLibrary(QStringLiteral("RingvanePro.so"));
    const QString plugin = addLibrary(QStringLiteral("libUnsnag.so"));
    const QString phoneOnly = addLibrary(QStringLiteral("PhoneOnly.so"));
    addFilter(QStringLiteral("RingvanePro"), kSpringBoardBundle + kPhoneBundle);
    addFilter(QStringLiteral("Unsnag"), kSpringBoardBundle);
    addFilter(QStringLiteral("PhoneOnly"), kPhoneBundle);

    const auto outcomes = load();
    // There is one outcome per filter file, and the size is asserted because the next lines index
    // the result.
    ASSERT_EQ(outcomes.size(), 3u);
    EXPECT_EQ(outcomes[0].result, LoadOutcome::Result::NotSelected); // PhoneOnly
    EXPECT_EQ(outcomes[1].result, LoadOutcome::Result::Loaded);      // RingvanePro
    EXPECT_EQ(outcomes[2].result, LoadOutcome::Result::Loaded);      // Unsnag via lib prefix
    // The list is in the order in which the constructors ran, so this checks the loading order
    // too.
    EXPECT_EQ(probesRun(), (QStringList{pro, plugin}));
    EXPECT_FALSE(probesRun().contains(phoneOnly));
}

TEST_F(LoaderTest, BrokenOrOddFilterFilesSkipOnlyTheirLibrary)
{
    addLibrary(QStringLiteral("Broken.so"));
    addLibrary(QStringLiteral("Listy.so"));
    addLibrary(QStringLiteral("Unfiltered.so"));
    const QString good = addLibrary(QStringLiteral("Good.so"));
    writeRaw(QStringLiteral("Broken.plist"), "<?xml version=\"1.0\"?><plist><dict><key>Filter</key>");
    ASSERT_TRUE(rv::plist::writeFile(QDir(folder()).filePath(QStringLiteral("Listy.plist")), QVariantList{kSpringBoardBundle}));
    ASSERT_TRUE(rv::plist::writeFile(QDir(folder()).filePath(QStringLiteral("Unfiltered.plist")), QVariantMap{{"Bundles", kSpringBoardBundle}}));
    addFilter(QStringLiteral("Good"), kSpringBoardBundle);
    addFilter(QStringLiteral("Missing"), kSpringBoardBundle); // no library beside it
    // Filters that exhausted the host's stack or memory, or kept it waiting for ever.
    for (const char *name : {"Deep", "Chain", "Laughs", "Fifo", "Zero"})
        addLibrary(QLatin1String(name) + QStringLiteral(".so"));
    writeRaw(QStringLiteral("Deep.plist"), testing_support::nestedXmlArrays(200000));
    writeRaw(QStringLiteral("Chain.plist"), testing_support::binaryChain(100000));
    writeRaw(QStringLiteral("Laughs.plist"), testing_support::binarySharedReferences(26));
    ASSERT_EQ(::mkfifo(QFile::encodeName(QDir(folder()).filePath(QStringLiteral("Fifo.plist"))).constData(), 0600), 0);
    ASSERT_EQ(::symlink("/dev/zero", QFile::encodeName(QDir(folder()).filePath(QStringLiteral("Zero.plist"))).constData()), 0);

    const auto outcomes = load();
    int skipped = 0;
    for (const LoadOutcome &o : outcomes) {
        if (QFileInfo(o.plistPath).baseName() == QLatin1String("Good"))
            EXPECT_EQ(o.result, LoadOutcome::Result::Loaded);
        else
            skipped += o.result == LoadOutcome::Result::Skipped;
    }
    EXPECT_GE(outcomes.size(), 8u); // the FIFO and the device link may not even be listed
    EXPECT_EQ(skipped, static_cast<int>(outcomes.size()) - 1);
    EXPECT_EQ(probesRun(), QStringList{good});
    for (const char *name : {"Broken.plist", "Listy.plist", "Deep.plist", "Chain.plist", "Laughs.plist"})
        EXPECT_EQ(logged.filter(QLatin1String(name)).size(), 1) << name << logged.join('\n').toStdString();
}

TEST_F(LoaderTest, RefusesLibrariesOthersCouldHavePlanted)
{
    QTemporaryDir outside;
    const QString foreign = QDir(outside.path()).filePath(QStringLiteral("Foreign.so"));
    ASSERT_TRUE(QFile::copy(QStringLiteral(LOADER_PROBE_PATH), foreign));
    // The link lies in the folder but its target does not, and it is the target that counts.
    ASSERT_TRUE(QFile::link(foreign, QDir(folder()).filePath(QStringLiteral("Escaping.so"))));
    addFilter(QStringLiteral("Escaping"), kSpringBoardBundle);

    const QString writable = addLibrary(QStringLiteral("Writable.so"));
    // One added permission is the only difference from a library that loads, so the refusal must
    // come from it.
    QFile::setPermissions(writable, QFileInfo(writable).permissions() | QFile::WriteOther);
    addFilter(QStringLiteral("Writable"), kSpringBoardBundle);

    // A link that stays inside the folder is fine.
    const QString real = addLibrary(QStringLiteral("Real.so"));
    ASSERT_TRUE(QFile::link(real, QDir(folder()).filePath(QStringLiteral("Alias.so"))));
    // Real.so gets no filter of its own, so it can be loaded only through Alias.
    addFilter(QStringLiteral("Alias"), kSpringBoardBundle);

    const auto outcomes = load();
    ASSERT_EQ(outcomes.size(), 3u);
    EXPECT_EQ(outcomes[0].result, LoadOutcome::Result::Loaded);  // Alias
    EXPECT_EQ(outcomes[1].result, LoadOutcome::Result::Refused); // Escaping
    EXPECT_EQ(outcomes[2].result, LoadOutcome::Result::Refused); // Writable
    // The probe reports the target of the link, so the loaded path is Real.so although the filter
    // names Alias.
    EXPECT_EQ(probesRun(), QStringList{real});
    // Each refusal leaves one log line containing the word refused.
    EXPECT_EQ(logged.filter(QStringLiteral("refused")).size(), 2);
}

TEST_F(LoaderTest, EmptyOrMissingFolderLoadsNothing)
{
    // The folder exists here but holds no filter files; the loader below gets a path that does not
    // exist.
    EXPECT_TRUE(load().empty());
    // No log callback is passed, so the loader has to manage without one.
    rv::substrate::Loader missing(QDir(folder()).filePath(QStringLiteral("nope")), QStringLiteral("com.apple.springboard"),
                                  QString());
    EXPECT_TRUE(missing.loadAll().empty());
}
