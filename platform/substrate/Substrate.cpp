/*
 * Loads hook libraries into the process and swaps hookable entry points for their replacements.
 * The loader walks the plists of one folder, tests each filter against this host, finds and checks
 * the library beside a matching plist, then opens it. The exported hook functions look up a slot,
 * exchange its entry, hand the previous one back and record the name. They share one mutex-guarded
 * state, holding the log sink and the hook list, with the free functions, while a loader logs
 * through its own sink.
 */
#include "substrate/Substrate.h"

#include "foundation/DeviceRoot.h"
#include "foundation/PropertyList.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>

#include <algorithm>
#include <cstdlib>
#include <cxxabi.h>
#include <dlfcn.h>
#include <mutex>
#include <sys/stat.h>

// The loader's lines in the program's log (what it loaded, skipped or refused).
Q_LOGGING_CATEGORY(lcSubstrate, "ringvane.substrate", QtInfoMsg)

namespace rv::substrate {
namespace {

struct State {
    std::mutex lock;
    LogSink sink;
    QStringList hooks;
};
State &state()
{
    static State s; // hooks may be installed from another library's static initialiser
    return s;
}

void diagnose(const QString &line)
{
    // The sink is called on a copy, outside the lock: the mutex is not recursive, so a sink that
    // called setLogSink() or installedHooks() under it would deadlock.
    LogSink sink;
    {
        State &s = state();
        std::lock_guard guard(s.lock);
        sink = s.sink;
    }
    if (sink)
        sink(line);
    else
        qCInfo(lcSubstrate).noquote() << line;
}

// A readable name for a hooked function, as the automation interface lists it.
QString functionName(void *function)
{
    Dl_info info{};
    // dladdr reports the nearest symbol at or below the address, so without the equality test a
    // function lacking an exported symbol would be listed under a neighbour's name.
    if (dladdr(function, &info) && info.dli_sname && info.dli_saddr == function) {
        int status = 0;
        char *demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
        // Plain C names do not demangle and are kept as they are. The demangled buffer comes from
        // malloc, hence the free, which accepts null.
        QString name = QString::fromUtf8(status == 0 && demangled ? demangled : info.dli_sname);
        std::free(demangled);
        const qsizetype paren = name.indexOf(QLatin1Char('('));
        // "rv::f(int)" becomes "rv::f"; a name that starts with a parenthesis is kept whole rather
        // than cut to nothing.
        return paren > 0 ? name.left(paren) : name;
    }
    return QStringLiteral("0x%1").arg(reinterpret_cast<quintptr>(function), 0, 16);
}

// The saved entry is written before the slot changes, so a replacement that runs at once on
// another thread already finds its way back to the previous code.
void swapSlot(HookSlot *slot, void *replacement, void **saved)
{
    void *previous = slot->load();
    for (;;) {
        if (saved)
            *saved = previous;
        // A failed exchange reloads previous with the slot's current entry, so the next round
        // saves that one and no concurrent hook is lost. Hooks therefore chain: with A in the
        // slot, hooking B saves A, and hooking C then saves B.
        if (slot->compare_exchange_weak(previous, replacement))
            return;
    }
}

void recordHook(const QString &name)
{
    State &s = state();
    std::lock_guard guard(s.lock);
    s.hooks << name;
}

QStringList namesIn(const QVariant &value)
{
    QStringList out;
    const QVariantList list = value.toList();
    for (const QVariant &v : list)
        if (v.typeId() == QMetaType::QString)
            out << v.toString();
    return out;
}

} // namespace

// An empty sink sends diagnostics back to the logging category.
void setLogSink(LogSink sink)
{
    State &s = state();
    std::lock_guard guard(s.lock);
    s.sink = std::move(sink);
}

QStringList installedHooks()
{
    State &s = state();
    std::lock_guard guard(s.lock);
    return s.hooks;
}

bool filterMatches(const QVariantMap &filter, const QString &bundleId, const QString &executable)
{
    std::vector<bool> kinds; // one verdict per kind the filter lists
    if (filter.contains(QStringLiteral("Bundles")))
        kinds.push_back(namesIn(filter.value(QStringLiteral("Bundles"))).contains(bundleId));
    // An unknown executable name never matches, even if the list holds an empty string.
    if (filter.contains(QStringLiteral("Executables")))
        kinds.push_back(!executable.isEmpty() &&
                        namesIn(filter.value(QStringLiteral("Executables"))).contains(executable));
    // Needed before the Mode test: all_of over no verdicts is true, so an empty filter with Mode
    // "All" would select every host.
    if (kinds.empty())
        return false;
    // With Bundles matching and Executables not, the verdicts are true and false: "All" rejects
    // the host, any other or absent Mode accepts it.
    const bool all = filter.value(QStringLiteral("Mode")).toString() == QLatin1String("All");
    if (all)
        return std::all_of(kinds.begin(), kinds.end(), [](bool b) { return b; });
    return std::any_of(kinds.begin(), kinds.end(), [](bool b) { return b; });
}

Loader::Loader(QString folder, QString bundleId, QString executable, LogSink log)
    : folder_(std::move(folder)), bundleId_(std::move(bundleId)), executable_(std::move(executable)),
      log_(std::move(log))
{
}

QString Loader::defaultFolder()
{
    return devicePath(QStringLiteral("/Library/MobileSubstrate/DynamicLibraries"));
}

void Loader::note(const QString &line) const
{
    if (log_)
        log_(line);
    qCInfo(lcSubstrate).noquote() << line;
}

// Gives one outcome per plist, and a failure does not stop the ones after it. A missing folder
// yields an empty list.
std::vector<LoadOutcome> Loader::loadAll()
{
    std::vector<LoadOutcome> outcomes;
    const QDir dir(folder_);
    const QStringList plists = dir.entryList({QStringLiteral("*.plist")}, QDir::Files, QDir::Name);
    for (const QString &name : plists)
        outcomes.push_back(loadOne(dir.filePath(name)));
    return outcomes;
}

LoadOutcome Loader::loadOne(const QString &plistPath)
{
    LoadOutcome out;
    out.plistPath = plistPath;
    // Works on out by reference, so a library path found before the failure stays in the outcome.
    auto fail = [&](LoadOutcome::Result result, const QString &reason) {
        out.result = result;
        out.reason = reason;
        note(QStringLiteral("%1: %2").arg(QFileInfo(plistPath).fileName(), reason));
        return out;
    };

    const std::optional<QVariantMap> plist = rv::plist::readDictionary(plistPath);
    if (!plist)
        return fail(LoadOutcome::Result::Skipped, QStringLiteral("not a readable filter dictionary, skipped"));
    const QVariant filter = plist->value(QStringLiteral("Filter"));
    if (filter.typeId() != QMetaType::QVariantMap)
        return fail(LoadOutcome::Result::Skipped, QStringLiteral("no Filter dictionary, skipped"));
    // Returns without a log line, unlike the failures: not being selected is an ordinary result.
    if (!filterMatches(filter.toMap(), bundleId_, executable_)) {
        out.result = LoadOutcome::Result::NotSelected;
        out.reason = QStringLiteral("filter does not select this host");
        return out;
    }

    const QFileInfo info(plistPath);
    // Only the last suffix is dropped: "Foo.bar.plist" looks for "Foo.bar.so", then
    // "libFoo.bar.so".
    const QString base = info.completeBaseName();
    QString library;
    for (const QString &candidate : {base + QStringLiteral(".so"), QStringLiteral("lib") + base + QStringLiteral(".so")}) {
        const QString path = info.dir().filePath(candidate);
        struct stat st{};
        // lstat does not follow links, so a dangling link counts as found and is refused below
        // instead of being reported as no library.
        if (::lstat(QFile::encodeName(path).constData(), &st) == 0) {
            library = path;
            break;
        }
    }
    if (library.isEmpty())
        return fail(LoadOutcome::Result::Skipped, QStringLiteral("no library beside it, skipped"));
    out.libraryPath = library;

    // Whoever can plant or rewrite the library owns the host: follow a link only within the
    // folder, and never run code that anyone may write.
    const QString folder = QFileInfo(info.dir().absolutePath()).canonicalFilePath();
    const QString resolved = QFileInfo(library).canonicalFilePath();
    // The canonical path is empty when a link's target is missing. The added slash keeps a sibling
    // such as "/a/Libs2/x.so" from passing as inside "/a/Libs".
    if (resolved.isEmpty() || folder.isEmpty() || !resolved.startsWith(folder + QLatin1Char('/')))
        return fail(LoadOutcome::Result::Refused, QStringLiteral("library links outside its folder, refused"));
    struct stat st{};
    if (::stat(QFile::encodeName(resolved).constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return fail(LoadOutcome::Result::Refused, QStringLiteral("library is not a regular file, refused"));
    if (st.st_mode & S_IWOTH)
        return fail(LoadOutcome::Result::Refused, QStringLiteral("library is world-writable, refused"));

    // RTLD_NOW makes an unresolved function fail here instead of at its first call. The handle is
    // not kept and the library is never closed, since slots may point into its code.
    if (!::dlopen(QFile::encodeName(resolved).constData(), RTLD_NOW | RTLD_LOCAL)) {
        const char *why = ::dlerror();
        return fail(LoadOutcome::Result::Failed,
                    QStringLiteral("cannot load: %1").arg(QString::fromLocal8Bit(why ? why : "unknown error")));
    }
    out.result = LoadOutcome::Result::Loaded;
    note(QStringLiteral("loaded %1").arg(QFileInfo(library).fileName()));
    return out;
}

} // namespace rv::substrate

using namespace rv::substrate;

extern "C" void MSHookFunction(void *function, void *replacement, void **saved)
{
    HookSlot *slot = function ? hookSlotForFunction(function) : nullptr;
    // A null replacement is turned away too, because callers jump through whatever the slot holds.
    if (!slot || !replacement) {
        diagnose(QStringLiteral("MSHookFunction: %1 is not hookable here, hook left out")
                     .arg(function ? functionName(function) : QStringLiteral("null")));
        return;
    }
    swapSlot(slot, replacement, saved);
    // Recorded only after the swap, so the list names hooks that took effect; hooking one function
    // twice lists it twice.
    recordHook(functionName(function));
}

extern "C" void MSHookMessageEx(const char *className, const char *methodName, void *replacement, void **saved)
{
    const QString name = QStringLiteral("-[%1 %2]").arg(QString::fromUtf8(className ? className : "(null)"),
                                                         QString::fromUtf8(methodName ? methodName : "(null)"));
    HookSlot *slot = hookSlotForMethod(className, methodName);
    if (!slot || !replacement) {
        diagnose(QStringLiteral("MSHookMessageEx: %1 not found, hook left out").arg(name));
        return;
    }
    swapSlot(slot, replacement, saved);
    recordHook(name);
}
