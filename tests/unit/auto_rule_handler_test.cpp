/*
 * Checks AutoRuleHandler against a property list that the fixture rewrites in a temporary
 * directory of its own. The tests write numbers, then enable or reload the handler, and read the
 * outcome through recipientFound. The last two tests bring in threads: one races the first use of
 * the shared instance, the other toggles and reloads while lookups run.
 */
#include "AutoRuleHandler.h"

#include "foundation/DeviceRoot.h"
#include "foundation/PropertyList.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

class AutoRules : public ::testing::Test {
protected:
    QString path() const { return dir.filePath("auto-rules.plist"); }
    // A failed ASSERT here returns from write() only, so the calling test goes on with whatever
    // file is there.
    void write(const QVariantList &numbers) { ASSERT_TRUE(rv::plist::writeFile(path(), numbers)); }
    QTemporaryDir dir;
};

TEST_F(AutoRules, DisabledUntilEnabledThenFollowsTheFile)
{
    write({QStringLiteral("12125551212")});
    AutoRuleHandler handler(path());
    EXPECT_FALSE(handler.enableAutoRules());
    EXPECT_FALSE(handler.recipientFound("12125551212"));

    handler.setEnableAutoDialRules(true);
    EXPECT_TRUE(handler.recipientFound("12125551212"));
    EXPECT_FALSE(handler.recipientFound("13105551234"));
    EXPECT_FALSE(handler.recipientFound("(212) 555-1212")); // compared as given: the caller canonicalises

    write({QStringLiteral("13105551234")});
    handler.readRuleFile();
    EXPECT_FALSE(handler.recipientFound("12125551212"));
    EXPECT_TRUE(handler.recipientFound("13105551234"));

    // Disabling answers no and stops reloads; enabling again reads the file afresh.
    handler.setEnableAutoDialRules(false);
    EXPECT_FALSE(handler.recipientFound("13105551234"));
    write({QStringLiteral("12125551212")});
    handler.readRuleFile();
    handler.setEnableAutoDialRules(true);
    EXPECT_TRUE(handler.recipientFound("12125551212"));
    EXPECT_FALSE(handler.recipientFound("13105551234"));
}

TEST_F(AutoRules, OnlyTextElementsMatch)
{
    // Three elements must be passed over or matched exactly: an integer with the digits of a
    // wanted number, a nested array and an empty text. The repeated 13105551234 shows that
    // duplicates do no harm.
    write({qint64(12125551212LL), QStringLiteral("13105551234"), QVariantList{QStringLiteral("14155550000")},
           QStringLiteral(""), QStringLiteral("13105551234")});
    AutoRuleHandler handler(path());
    handler.setEnableAutoDialRules(true);
    EXPECT_FALSE(handler.recipientFound("12125551212"));
    EXPECT_FALSE(handler.recipientFound("14155550000"));
    EXPECT_TRUE(handler.recipientFound("13105551234"));
    EXPECT_TRUE(handler.recipientFound(""));
    // Qt compares a null QString equal to an empty one, so with "" in the rules this holds only if
    // null is told apart explicitly.
    EXPECT_FALSE(handler.recipientFound(QString()));
}

TEST_F(AutoRules, BrokenFilesReadAsEmpty)
{
    AutoRuleHandler handler(path());
    handler.setEnableAutoDialRules(true);
    EXPECT_FALSE(handler.recipientFound("12125551212")); // missing

    // The second document parses, but its root is a dictionary with the number as a key instead of
    // an array.
    for (const QByteArray &junk : {QByteArray("junk"), rv::plist::toXml(QVariantMap{{"12125551212", true}})}) {
        write({QStringLiteral("12125551212")});
        handler.readRuleFile();
        // Proves the number was loaded, so the later false means the reload dropped the old rules.
        ASSERT_TRUE(handler.recipientFound("12125551212"));
        QFile f(path());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(junk);
        f.close();
        handler.readRuleFile();
        EXPECT_FALSE(handler.recipientFound("12125551212")) << junk.constData();
    }
}

TEST(AutoRulesShared, OneInstanceAtTheDevicePath)
{
    AutoRuleHandler *first = nullptr;
    AutoRuleHandler *second = nullptr;
    std::thread a([&] { first = &AutoRuleHandler::sharedInstance(); });
    std::thread b([&] { second = &AutoRuleHandler::sharedInstance(); });
    a.join();
    b.join();
    EXPECT_EQ(first, second);
    EXPECT_FALSE(first->enableAutoRules());
}

// Settings and notifications toggle and reload on the main thread while a dial asks.
TEST_F(AutoRules, ConcurrentToggleReloadAndLookup)
{
    write({QStringLiteral("12125551212")});
    AutoRuleHandler handler(path());
    std::atomic<bool> stop{false};
    std::thread main([&] {
        for (int i = 0; i < 50; ++i) {
            handler.setEnableAutoDialRules(i % 3 != 0);
            handler.readRuleFile();
        }
        stop = true;
    });
    // The answer is ignored because it may rightly be either one while the other thread toggles.
    while (!stop.load())
        handler.recipientFound("12125551212");
    main.join();
    handler.setEnableAutoDialRules(true);
    EXPECT_TRUE(handler.recipientFound("12125551212"));
}

} // namespace
