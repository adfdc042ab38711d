// Dial requests, settings changes and resets from several threads at once: every request is
// either placed or refused, and none is accepted while the pending flag is taken.
#include "AutoRuleHandler.h"
#include "CallHistoryHandler.h"
#include "Fakes.h"
#include "GVInterface.h"
#include "OutgoingCallHandler.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {
constexpr int kDiallers = 3;
constexpr int kDialsEach = 400;
constexpr int kSettingChanges = 1500;
const QString kFlagTaken = QStringLiteral("Unrecoverable Error - Please use the activator action to reset");
} // namespace

TEST(DialStress, NoRequestIsAcceptedWhileTheFlagIsTaken)
{
    testing_support::FakePlatform p;
    std::atomic<int> placed{0};
    p.services.dial = [&placed](const QString &) { placed.fetch_add(1); };
    GVInterface gv(p.services, {QStringLiteral("https://gv.test"), QStringLiteral("example.com")});
    // Direct dial finds its number in the cache: workers run without a network.
    gv.accessNumberCache().setEnableAccessNumberCache(true);
    gv.accessNumberCache().addAccessNumber(QStringLiteral("16465550100"), QStringLiteral("12125551212"));
    AutoRuleHandler autoRules(p.services.autoRulesPath);
    OutgoingCallHandler h(p.services, gv, autoRules);
    h.setOfflineGVNumber(QStringLiteral("2125550000"));
    h.setOfflinePinCode(QStringLiteral("1234"));
    h.setDefaultDialMode(kDialModeCarrier);
    CallHistoryHandler &record = h.callHistoryHandler();

    // Only the resetter frees the flag: every mode used keeps it once accepted. It frees only
    // what it saw taken, so each release undoes at most one acceptance.
    std::atomic<int> diallersLeft{kDiallers};
    std::atomic<int> releases{0};
    std::thread resetter([&] {
        for (int guard = 0; diallersLeft.load() > 0 && guard < 50'000'000; ++guard) {
            if (record.isPendingGVCall()) {
                record.removePendingGVCall();
                releases.fetch_add(1);
            } else {
                std::this_thread::yield();
            }
        }
    });

    std::thread settings([&] {
        static constexpr DialMode kKeepingModes[] = {kDialModeCarrier, kDialModeGVOffline, kDialModeGVDirect};
        for (int i = 0; i < kSettingChanges; ++i) {
            h.setDefaultDialMode(kKeepingModes[i % 3]);
            h.setAutoDialMode(kKeepingModes[(i + 1) % 3]);
            h.setDirectDialBackupMode(kDialModeCarrier);
            h.setEnableDialRules(i % 2 == 0);
            h.setDisableInfoMessages(i % 3 != 0);
            h.setCustomCarrier(i % 2 == 1);
            h.setCustomGVDirect(i % 2 == 0);
            h.setOfflineGVNumber(i % 2 ? QStringLiteral("(212) 555-0000") : QStringLiteral("1-646-555-0000"));
            h.setOfflinePinCode(i % 2 ? QStringLiteral("1234") : QStringLiteral("98 76"));
            (void)h.offlineGVNumber();
            (void)h.originalPhoneNumber();
        }
    });

    std::vector<std::thread> diallers;
    for (int d = 0; d < kDiallers; ++d) {
        diallers.emplace_back([&, d] {
            for (int i = 0; i < kDialsEach; ++i) {
                h.CTCallDial(d % 2 ? QStringLiteral("(212) 555-1212") : QStringLiteral("+1 212 555 1212"));
                std::this_thread::yield(); // let the resetter in between requests
            }
            diallersLeft.fetch_sub(1);
        });
    }
    for (std::thread &t : diallers)
        t.join();
    settings.join();
    resetter.join();
    h.waitForWorkers();

    int refused = 0;
    for (const rv::ScreenItem &item : p.alerts.items()) {
        // With info messages on, direct dials leave their setting-up alert; nothing else shows.
        if (item.message == kFlagTaken)
            ++refused;
        else
            ASSERT_EQ(item.message, QStringLiteral("Setting up GV Call ...")) << qPrintable(item.message);
    }
    const int held = record.isPendingGVCall() ? 1 : 0;
    // Every request was either placed or refused, exactly once.
    EXPECT_EQ(placed.load() + refused, kDiallers * kDialsEach);
    // Both outcomes happened, or the test proved nothing.
    EXPECT_GT(placed.load(), 0);
    EXPECT_GT(refused, 0);
    // An acceptance while taken would outnumber the releases that made room for it.
    EXPECT_LE(placed.load(), releases.load() + held);
    EXPECT_EQ(h.runningWorkers(), 0);
}
