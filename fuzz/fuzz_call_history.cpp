// The phone application's call-history side over arbitrary bytes, which reach it two ways: as
// the history file it loads at start, and as the "PendingCallInfo" message's property list from
// the home-screen process. No crash; the history never holds more than its limit; a message is
// either taken whole (a GV mode recorded, its balance passed on) or changes nothing at all; the
// same entries as "PendingCallVoid" free the record again.
#include "CallHistoryHandler.h"
#include "GVNoteView.h"
#include "OutgoingCallDistributedMessageHandler.h"
#include "foundation/PropertyList.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdlib>
#include <memory>

namespace {

QTemporaryDir &root()
{
    static QTemporaryDir d;
    return d;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    // The in-call note is a widget.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static QApplication app(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    TweakServices services = TweakServices::withRoot(root().path());
    services.bundleIdentifier = QStringLiteral("com.apple.mobilephone");
    {
        QDir().mkpath(QFileInfo(services.historyPath).absolutePath());
        QFile f(services.historyPath);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return 0;
        f.write(bytes);
    }

    GVNoteView note(nullptr, [] { return QString(); });
    int balances = 0;
    CallHistoryCollaborators with;
    with.note = &note;
    with.dismissCurrentAlert = [] {};
    with.setGVBalance = [&balances](const QString &) { ++balances; };
    CallHistoryHandler history(services, with); // loads the history file
    if (history.historyCacheSaved().size() > CallHistoryHandler::kHistoryLimit)
        abort();

    const auto message = rv::plist::fromData(bytes);
    if (!message || message->typeId() != QMetaType::QVariantMap)
        return 0;
    const bool taken = history.handlePendingCallforMessage(
        QLatin1String(OutgoingCallDistributedMessageHandler::kPendingCallInfo), message->toMap());
    const DialMode mode = history.pendingDialMode();
    if (taken && (balances != 1 || mode < kDialModeGVDirect || mode > kDialModeGVOffline))
        abort();
    if (!taken && (balances != 0 || mode != kDialModeNone || !history.pendingAccessNumber().isNull()))
        abort();
    if (taken && (!history.handlePendingCallVoidMessage(
                      QLatin1String(OutgoingCallDistributedMessageHandler::kPendingCallVoid), message->toMap()) ||
                  history.pendingDialMode() != kDialModeNone || history.handedOverCalls() > 1))
        abort();
    return 0;
}
