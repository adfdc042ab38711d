// The rules editor with many rules: the program started on a rules file of 10^2 to 10^5 rules
// until it has drawn the list (wall time and the process's peak memory, as a user meets it);
// the same open and first paint in-process; and one add, edit and delete at 10^4 rules as the
// user makes them (the list drawn again afterwards), beside the save alone.
#include "DialRuleViewController.h"
#include "LanternbookAppDelegate.h"
#include "NavigationController.h"
#include "RootViewController.h"
#include "foundation/PropertyList.h"
#include "notify/DarwinCenter.h"
#include "uikit/AlertCenter.h"

#include <QApplication>
#include <QCoreApplication>
#include <QImage>
#include <QLineEdit>
#include <QPixmap>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

constexpr auto kRulesFile = "/var/mobile/Library/Preferences/com.fernhollow.RingvanePro.rules.plist";

// Random prefixes in the editor's key form from a fixed seed ("1" and up to 10 digits, or "011"
// and up to 8), so that storing a rule again keeps its key; every dial mode among the values.
QVariantMap rules(int count)
{
    std::mt19937 random(20261215);
    std::uniform_int_distribution<int> digit(0, 9), mode(0, 4), kind(0, 4), national(0, 10), international(1, 8);
    QVariantMap map;
    while (map.size() < count) {
        const bool abroad = kind(random) == 0;
        QString key = abroad ? QStringLiteral("011") : QStringLiteral("1");
        for (int n = abroad ? international(random) : national(random); n > 0; --n)
            key.append(QChar(u'0' + digit(random)));
        map.insert(key, qint64(mode(random)));
    }
    return map;
}

// A device root with a rules file of `count` rules.
struct Root {
    explicit Root(int count) { ok = rv::plist::writeFile(rulesPath(), rules(count)); }
    QString rulesPath() const { return dir.path() + QLatin1String(kRulesFile); }
    QTemporaryDir dir;
    bool ok = false;
};

// Nothing leaves the process: the benchmark measures the editor, not the bus.
class SilentCenter final : public rv::NotificationCenter {
public:
    void addObserver(const QString &, Handler) override {}
    void post(const QString &) override { ++posts; }
    int posts = 0;
};

struct ProgramRun {
    bool ok = false;
    double seconds = 0;    // wall, spawn to exit
    double cpuSeconds = 0; // user + system, which load from elsewhere leaves alone
    long peakKiB = 0;
};

// The program, as a user starts it: `Lanternbook --screenshot PNG` on the device root, which
// exits once the list is drawn and written. Not ok when it failed or ran past `limit`.
ProgramRun runProgram(const std::string &program, const std::string &root, const std::string &png,
                      std::chrono::seconds limit)
{
    const char *argv[] = {program.c_str(), "--screenshot", png.c_str(), nullptr};
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e)
        if (std::strncmp(*e, "RINGVANE_ROOT=", 14) != 0 && std::strncmp(*e, "QT_QPA_PLATFORM=", 16) != 0)
            env.emplace_back(*e);
    env.push_back("RINGVANE_ROOT=" + root);
    env.push_back("QT_QPA_PLATFORM=offscreen");
    std::vector<char *> envp;
    for (std::string &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    const auto begin = std::chrono::steady_clock::now();
    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, const_cast<char **>(argv), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ProgramRun run;
    if (rc != 0)
        return run;
    int status = 0;
    rusage usage{};
    for (;;) {
        const pid_t done = wait4(pid, &status, WNOHANG, &usage);
        if (done == pid)
            break;
        if (done < 0)
            return run;
        if (std::chrono::steady_clock::now() - begin > limit) {
            kill(pid, SIGKILL);
            wait4(pid, &status, 0, &usage);
            return run;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    run.peakKiB = usage.ru_maxrss;
    run.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return run;
}

// Starts the program runs from a small process forked before this one grows. Linux keeps the
// peak memory of the image that exec replaces, and a child spawned straight from here would
// report this process's peak (rule sets of 10^5, windows) instead of its own.
class Launcher {
public:
    // First thing in main, before anything is loaded.
    bool start()
    {
        int requests[2], replies[2];
        if (pipe(requests) != 0 || pipe(replies) != 0)
            return false;
        pid_ = fork();
        if (pid_ < 0)
            return false;
        if (pid_ == 0) {
            close(requests[1]);
            close(replies[0]);
            serve(requests[0], replies[1]);
            _exit(0);
        }
        close(requests[0]);
        close(replies[1]);
        requests_ = requests[1];
        replies_ = replies[0];
        return true;
    }
    ~Launcher()
    {
        if (pid_ <= 0)
            return;
        close(requests_); // end of requests: the launcher exits
        close(replies_);
        waitpid(pid_, nullptr, 0);
    }

    ProgramRun run(const std::string &program, const std::string &root, const std::string &png)
    {
        const std::string request = program + '\0' + root + '\0' + png;
        const uint32_t size = static_cast<uint32_t>(request.size());
        ProgramRun result;
        if (!writeAll(requests_, &size, sizeof size) || !writeAll(requests_, request.data(), size) ||
            !readAll(replies_, &result, sizeof result))
            return ProgramRun{};
        return result;
    }

private:
    static bool writeAll(int fd, const void *data, size_t size)
    {
        for (auto *p = static_cast<const char *>(data); size > 0;) {
            const ssize_t n = write(fd, p, size);
            if (n <= 0)
                return false;
            p += n;
            size -= static_cast<size_t>(n);
        }
        return true;
    }
    static bool readAll(int fd, void *data, size_t size)
    {
        for (auto *p = static_cast<char *>(data); size > 0;) {
            const ssize_t n = read(fd, p, size);
            if (n <= 0)
                return false;
            p += n;
            size -= static_cast<size_t>(n);
        }
        return true;
    }
    static void serve(int requests, int replies)
    {
        uint32_t size = 0;
        while (readAll(requests, &size, sizeof size)) {
            std::string request(size, '\0');
            if (!readAll(requests, request.data(), size))
                return;
            const size_t a = request.find('\0'), b = request.find('\0', a + 1);
            const ProgramRun result = runProgram(request.substr(0, a), request.substr(a + 1, b - a - 1),
                                                 request.substr(b + 1), std::chrono::seconds(120));
            if (!writeAll(replies, &result, sizeof result))
                return;
        }
    }

    pid_t pid_ = -1;
    int requests_ = -1;
    int replies_ = -1;
};

Launcher *g_launcher = nullptr;

void BM_ProgramOpenToFirstList(benchmark::State &state)
{
    const Root root(static_cast<int>(state.range(0)));
    if (!root.ok) {
        state.SkipWithError("cannot write the rules file");
        return;
    }
    const std::string program = (QCoreApplication::applicationDirPath() + QStringLiteral("/Lanternbook")).toStdString();
    const std::string png = root.dir.filePath(QStringLiteral("list.png")).toStdString();
    double peak = 0, cpu = 0;
    for (auto _ : state) {
        const ProgramRun run = g_launcher->run(program, root.dir.path().toStdString(), png);
        if (!run.ok) {
            state.SkipWithError("Lanternbook failed or took over 120 s");
            break;
        }
        state.SetIterationTime(run.seconds);
        peak = std::max(peak, static_cast<double>(run.peakKiB));
        cpu += run.cpuSeconds;
    }
    state.counters["peak_MiB"] = peak / 1024;
    if (state.iterations() > 0)
        state.counters["program_cpu_ms"] = 1e3 * cpu / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ProgramOpenToFirstList)
    ->Arg(100)->Arg(1000)->Arg(10000)->Arg(100000)
    ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// The editor in this process on a fresh window: rules read, list built, window drawn.
struct Editor {
    Editor(const QString &rulesPath)
        : app(rulesPath, &center, &alerts, nullptr)
    {
        app.applicationDidFinishLaunching();
        alerts.tapTitle(QStringLiteral("Dismiss"));
        draw();
    }
    // What the user sees after a change: pending layout and paint done.
    void draw()
    {
        QApplication::processEvents();
        const QPixmap shot = app.window()->grab();
        benchmark::DoNotOptimize(shot.cacheKey());
    }
    lanternbook::RootViewController &list() { return *app.rootViewController(); }

    SilentCenter center;
    rv::AlertCenter alerts;
    lanternbook::LanternbookAppDelegate app;
};

void BM_OpenAndFirstPaint(benchmark::State &state)
{
    const Root root(static_cast<int>(state.range(0)));
    if (!root.ok) {
        state.SkipWithError("cannot write the rules file");
        return;
    }
    for (auto _ : state) {
        auto editor = std::make_unique<Editor>(root.rulesPath());
        state.PauseTiming();
        if (editor->list().table().count() != state.range(0))
            state.SkipWithError("the list does not hold every rule");
        editor.reset();
        QApplication::processEvents();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_OpenAndFirstPaint)->Arg(100)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

constexpr int kEditRules = 10000;

// The row of the i-th rule a loop touches: spread over the list, so no one corner is favoured.
int rowFor(benchmark::IterationCount i, int count)
{
    return static_cast<int>((i * 7919) % count);
}

// Edit: open a row, pick another mode, go back (stored, saved, announced), list drawn again.
void BM_EditOneRule(benchmark::State &state)
{
    const Root root(kEditRules);
    Editor editor(root.rulesPath());
    lanternbook::RootViewController &list = editor.list();
    benchmark::IterationCount i = 0;
    for (auto _ : state) {
        list.openRow(rowFor(i++, list.table().count()));
        lanternbook::DialRuleViewController *edit = list.dialRuleViewController();
        edit->setPrefix(edit->prefix(), (edit->mode() + 1) % 5);
        list.navigationController()->popViewControllerAnimated(false);
        editor.draw();
    }
    if (list.table().count() != kEditRules || editor.center.posts != static_cast<int>(state.iterations()))
        state.SkipWithError("the edits did not keep every rule or were not announced");
}
BENCHMARK(BM_EditOneRule)->Unit(benchmark::kMillisecond);

// Add: the + button, open the new row, type a prefix, go back; then the rule is deleted again
// (untimed) so every iteration adds to the same 10^4 rules.
void BM_AddOneRule(benchmark::State &state)
{
    const Root root(kEditRules);
    Editor editor(root.rulesPath());
    lanternbook::RootViewController &list = editor.list();
    for (auto _ : state) {
        list.btnClicked_add();
        list.openRow(static_cast<int>(list.table().sortedKeys().indexOf(QStringLiteral("+"))));
        list.dialRuleViewController()->setPrefix(QStringLiteral("+1 999 555 01"), 1);
        list.navigationController()->popViewControllerAnimated(false);
        editor.draw();
        state.PauseTiming();
        const int row = static_cast<int>(list.table().sortedKeys().indexOf(QStringLiteral("199955501")));
        if (row < 0 || list.table().count() != kEditRules + 1) {
            state.SkipWithError("the new rule is not in the list");
            break;
        }
        list.commitDeleteRow(row);
        editor.draw();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_AddOneRule)->Unit(benchmark::kMillisecond);

// Delete: one row (saved and announced), list drawn again; the rule is put back (untimed).
void BM_DeleteOneRule(benchmark::State &state)
{
    const Root root(kEditRules);
    Editor editor(root.rulesPath());
    lanternbook::RootViewController &list = editor.list();
    list.btnClicked_edit();
    editor.draw();
    benchmark::IterationCount i = 0;
    for (auto _ : state) {
        const int row = rowFor(i++, list.table().count());
        const QString key = list.table().keyAt(row);
        const qint32 mode = list.table().modeAt(row);
        list.commitDeleteRow(row);
        editor.draw();
        state.PauseTiming();
        if (list.table().count() != kEditRules - 1) {
            state.SkipWithError("the rule was not deleted");
            break;
        }
        // Back in through the editor's own path: Done, +, open, type, back, Edit.
        list.btnClicked_edit();
        list.btnClicked_add();
        list.openRow(static_cast<int>(list.table().sortedKeys().indexOf(QStringLiteral("+"))));
        list.dialRuleViewController()->setPrefix(key, mode);
        list.navigationController()->popViewControllerAnimated(false);
        list.btnClicked_edit();
        editor.draw();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_DeleteOneRule)->Unit(benchmark::kMillisecond);

// The save alone at 10^4 rules: the whole table as XML, written atomically.
void BM_SaveRules(benchmark::State &state)
{
    const Root root(kEditRules);
    lanternbook::RuleTable table(root.rulesPath(), nullptr);
    table.load();
    for (auto _ : state)
        table.save();
    state.counters["file_KiB"] = static_cast<double>(QFileInfo(root.rulesPath()).size()) / 1024;
}
BENCHMARK(BM_SaveRules)->Unit(benchmark::kMillisecond);

// The file read alone (what growth with the rule count is compared against).
void BM_ParseRules(benchmark::State &state)
{
    const Root root(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        const auto map = rv::plist::readDictionary(root.rulesPath());
        if (!map || map->size() != state.range(0)) {
            state.SkipWithError("the file did not read back");
            break;
        }
    }
}
BENCHMARK(BM_ParseRules)->Arg(100)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    Launcher launcher;
    if (!launcher.start()) {
        std::fprintf(stderr, "cannot start the program launcher\n");
        return 1;
    }
    g_launcher = &launcher;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 2;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
