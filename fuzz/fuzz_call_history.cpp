// The phone application's call-history side over arbitrary bytes, which reach it two ways: as
// the history file it loads at start, and as the "PendingCallInfo" message's property list from
// the home-screen process. A message taken is then followed by its call on an in-memory
// telephony (dialled to its access number, or ringing from it for a call back), looked at while
// live or not, connected or hung up unconnected, at a start time that may be one the history
// already holds: so the number substitution and the history write run on what the bytes hold.
// No crash; the history holds at most its limit after the load and one entry more after the
// call; a message is either taken whole (a GV mode recorded, its balance passed on) or changes
// nothing at all; a call matched live shows its target and is filed under its start time; what
// is filed is on disk, reads back equal, and a restarted phone shows the target from it; the
// same entries as "PendingCallVoid" free the record again.
#include "CallHandOver.h"
#include "CallHistoryHandler.h"
#include "GVNoteView.h"
#include "OutgoingCallDistributedMessageHandler.h"
#include "coretelephony/TelephonyBackend.h"
#include "coretelephony/TelephonyCenter.h"
#include "foundation/MainLoop.h"
#include "foundation/PropertyList.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>

namespace {

QTemporaryDir &root()
{
    static QTemporaryDir d;
    return d;
}

// The host's main loop, run by hand: the telephony's notifications wait in it until drained.
class Loop final : public rv::MainLoop {
public:
    void post(std::function<void()> work) override { queue_.push_back(std::move(work)); }
    void drain()
    {
        while (!queue_.empty()) {
            auto work = std::move(queue_.front());
            queue_.pop_front();
            work();
        }
    }

private:
    std::deque<std::function<void()>> queue_;
};

// Reaching the history write and the substitution is what the target is for: counted, and told
// at the end of a run (FUZZ_CALL_HISTORY_COUNTS set) so a corpus can be checked for it.
struct Reached {
    quint64 messages = 0, calls = 0, substituted = 0, filed = 0;
    ~Reached()
    {
        if (qEnvironmentVariableIsSet("FUZZ_CALL_HISTORY_COUNTS"))
            fprintf(stderr, "call history: %llu messages taken, %llu calls, %llu substituted live, %llu filed\n",
                    static_cast<unsigned long long>(messages), static_cast<unsigned long long>(calls),
                    static_cast<unsigned long long>(substituted), static_cast<unsigned long long>(filed));
    }
};
Reached reached;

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

    Loop loop;
    double now = 0;
    auto phone = std::make_shared<rv::InMemoryTelephonyBackend>([&now] { return now; });
    rv::TelephonyCenter center(&loop);
    rv::connectTelephony(*phone, center);

    GVNoteView note(nullptr, [] { return QString(); });
    int balances = 0;
    CallHistoryCollaborators with;
    with.telephony = phone;
    with.note = &note;
    with.dismissCurrentAlert = [] {};
    with.setGVBalance = [&balances](const QString &) { ++balances; };
    CallHistoryHandler history(services, with); // loads the history file
    center.addObserver(QLatin1String(kCTCallStatusChangeNotification),
                       [&history](const QString &, const QVariantMap &info) { history.answerGVCallback(info); });
    center.addObserver(QLatin1String(kCTCallHistoryRecordAddNotification), [&history](const QString &, const QVariantMap &info) {
        history.addHistorySubstitutionRecord(info);
    });
    const QVariantMap loaded = history.historyCacheSaved();
    if (loaded.size() > CallHistoryHandler::kHistoryLimit)
        abort();

    const auto message = rv::plist::fromData(bytes);
    if (!message || message->typeId() != QMetaType::QVariantMap)
        return 0;
    const QVariantMap entries = message->toMap();
    const bool taken = history.handlePendingCallforMessage(
        QLatin1String(OutgoingCallDistributedMessageHandler::kPendingCallInfo), entries);
    const DialMode mode = history.pendingDialMode();
    if (taken && (balances != 1 || mode < kDialModeGVDirect || mode > kDialModeGVOffline))
        abort();
    if (!taken && (balances != 0 || mode != kDialModeNone || !history.pendingAccessNumber().isNull()))
        abort();
    if (!taken)
        return 0;
    ++reached.messages;

    // Every other input voids what it was handed, as the home screen does for a call that will
    // not come.
    if (bytes.isEmpty() || (static_cast<uchar>(bytes.back()) & 0x10)) {
        if (!history.handlePendingCallVoidMessage(QLatin1String(OutgoingCallDistributedMessageHandler::kPendingCallVoid),
                                                  entries) ||
            history.pendingDialMode() != kDialModeNone || history.handedOverCalls() > 1)
            abort();
        return 0;
    }

    // Its call: how it goes is chosen by the last byte, its start time by the history's first
    // entry (so a filed call may land on a time already held) or the byte itself.
    const uchar how = static_cast<uchar>(bytes.back());
    const bool lookWhileLive = how & 0x01, connects = how & 0x02, atAHeldTime = how & 0x04;
    const QString target = history.pendingTargetNumber();
    const QString access = history.pendingAccessNumber();
    now = 1.0e9 + how + 0.75;
    if (atAHeldTime && !loaded.isEmpty()) {
        bool number = false;
        const qint64 held = loaded.firstKey().toLongLong(&number);
        if (number && held > 0 && held < (qint64{1} << 40))
            now = static_cast<double>(held) + 0.25;
    }
    ++reached.calls;
    const CTCallRef call = mode == kDialModeGVCallback ? phone->receiveCall(access) : phone->dial(access);
    loop.drain();
    QString shown;
    if (lookWhileLive)
        shown = history.CTCallCopyAddressWithCallInfo(nullptr, call);
    const bool substituted = lookWhileLive && history.displayCache().contains(call->callID());
    if (substituted) {
        ++reached.substituted;
        // Matched live: it shows the target (its own number when it was handed over without
        // one) and holds the record no longer.
        const QString expected = target.isEmpty() ? origCTCallCopyAddress(nullptr, call) : target;
        if (shown != expected || history.pendingDialMode() != kDialModeNone)
            abort();
    }
    if (connects) {
        if (call->state() == CTCallStateIncoming)
            phone->answer(call);
        phone->connect(call);
    }
    phone->hangUp(call);
    loop.drain();

    const QVariantMap saved = history.historyCacheSaved();
    if (saved.size() > loaded.size() + 1)
        abort();
    const qint64 startTime = CallHistoryHandler::getCallTime(call);
    if (substituted && startTime != 0 && saved.value(QString::number(startTime)) != QVariant(target))
        abort();
    if (saved == loaded)
        return 0;
    ++reached.filed;
    // Whatever was filed is on disk whole, and a restarted phone shows the target from it.
    if (rv::plist::readDictionary(services.historyPath) != std::optional<QVariantMap>(saved))
        abort();
    if (startTime != 0 && !saved.value(QString::number(startTime)).toString().isEmpty() && saved.size() <= CallHistoryHandler::kHistoryLimit) {
        CallHistoryCollaborators again;
        again.telephony = phone;
        CallHistoryHandler restarted(services, again);
        if (restarted.CTCallCopyAddressWithCallInfo(nullptr, call) != saved.value(QString::number(startTime)).toString())
            abort();
    }
    return 0;
}
