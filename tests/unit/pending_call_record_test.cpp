#include "CallHistoryHandler.h"
#include "Fakes.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

using testing_support::FakePlatform;

TEST(PendingCallRecord, TestAndSetReservesOnceAndRemoveFrees)
{
    FakePlatform p;
    CallHistoryHandler record(p.services);
    EXPECT_FALSE(record.isPendingGVCall());
    EXPECT_EQ(record.pendingDialMode(), -1);
    EXPECT_FALSE(record.testAndSetPendingGVCall());
    EXPECT_TRUE(record.isPendingGVCall());
    EXPECT_EQ(record.pendingDialMode(), -2);
    EXPECT_TRUE(record.testAndSetPendingGVCall());
    EXPECT_EQ(record.pendingDialMode(), -2);
    record.removePendingGVCall();
    record.removePendingGVCall(); // idle stays idle
    EXPECT_EQ(record.pendingDialMode(), -1);
}

TEST(PendingCallRecord, NumbersStoredOnlyInThePhoneApplicationAndKeptAfterClear)
{
    struct Case {
        const char *bundle;
        bool storesNumbers;
        bool forwards;
    } cases[] = {
        {"com.apple.mobilephone", true, false},
        {"com.apple.springboard", false, true},
    };
    for (const Case &c : cases) {
        FakePlatform p;
        p.services.bundleIdentifier = QLatin1String(c.bundle);
        CallHistoryHandler record(p.services);
        int forwarded = 0;
        record.setPendingCallForwarder([&](DialMode mode, const QString &target, const QString &access) {
            EXPECT_EQ(mode, 2);
            EXPECT_EQ(target, QStringLiteral("12125551212"));
            EXPECT_EQ(access, QStringLiteral("16465550000"));
            ++forwarded;
        });
        ASSERT_FALSE(record.testAndSetPendingGVCall());
        record.setPendingCallType(2, QStringLiteral("12125551212"), QStringLiteral("16465550000"));
        EXPECT_EQ(record.pendingDialMode(), 2) << c.bundle;
        EXPECT_EQ(record.pendingTargetNumber().isNull(), !c.storesNumbers) << c.bundle;
        EXPECT_EQ(record.pendingAccessNumber().isNull(), !c.storesNumbers) << c.bundle;
        EXPECT_EQ(forwarded, c.forwards ? 1 : 0) << c.bundle;
        record.removePendingGVCall();
        if (c.storesNumbers) {
            EXPECT_EQ(record.pendingTargetNumber(), QStringLiteral("12125551212"));
        }
    }
}

TEST(PendingCallRecord, ExactlyOneOfManyThreadsWinsTheReservation)
{
    FakePlatform p;
    CallHistoryHandler record(p.services);
    for (int round = 0; round < 50; ++round) {
        std::atomic<int> winners{0};
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&] {
                while (!go.load()) {
                }
                if (!record.testAndSetPendingGVCall())
                    winners.fetch_add(1);
            });
        go.store(true);
        for (auto &t : threads)
            t.join();
        ASSERT_EQ(winners.load(), 1) << "round " << round;
        record.removePendingGVCall();
    }
}
