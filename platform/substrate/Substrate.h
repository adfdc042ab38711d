#pragma once
#include "substrate/Hookable.h"

#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <functional>
#include <vector>

// The hooking platform: replaces hookable platform functions and host methods for the whole
// process. A target that is not hookable is left alone (one diagnostic line); the saved entry
// is then not touched.
extern "C" {
void MSHookFunction(void *function, void *replacement, void **saved);
void MSHookMessageEx(const char *className, const char *methodName, void *replacement, void **saved);
}

namespace rv::substrate {

// Where substrate diagnostics go. Hosts bind their log; the default writes to stderr.
using LogSink = std::function<void(const QString &line)>;
void setLogSink(LogSink sink);

// Hooks installed in this process, oldest first: "CTCallDial", "-[InCallController _updateCurrentCallDisplay]".
QStringList installedHooks();

// Whether a library's filter dictionary (the "Filter" value of its plist) selects this host.
// Bundles and Executables are arrays of names; Mode "All" needs every listed kind to match,
// anything else needs one. A filter that lists nothing selects nothing.
bool filterMatches(const QVariantMap &filter, const QString &bundleId, const QString &executable);

// What the loader did with one plist.
struct LoadOutcome {
    enum class Result { Loaded, NotSelected, Skipped, Refused, Failed };
    QString plistPath;
    QString libraryPath; // empty when none was found
    Result result = Result::Skipped;
    QString reason;      // for everything but Loaded
};

// Reads the filter plists of a folder (DynamicLibraries) and opens each selected library,
// whose load-time constructors then run. Libraries load in name order, each in its own symbol
// scope, so two libraries carrying the same static code keep separate copies.
class Loader {
public:
    Loader(QString folder, QString bundleId, QString executable, LogSink log = {});

    std::vector<LoadOutcome> loadAll();

    // The host's default folder under the device root.
    static QString defaultFolder();

private:
    LoadOutcome loadOne(const QString &plistPath);
    void note(const QString &line) const;

    QString folder_;
    QString bundleId_;
    QString executable_;
    LogSink log_;
};

} // namespace rv::substrate
