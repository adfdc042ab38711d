// The phone's windows as a person meets them on a desktop with a window manager: titled by role
// and device, a window closed (Alt+F4, as the title bar's X does) only hides, the launcher and
// the desktop entry bring it back; the keypad takes the keyboard, and during a call typed
// digits go out as tones.
#include "EmulatedPhone.h"
#include "XServer.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace {

using e2e::EmulatedPhone;
using e2e::waitUntil;

bool shown(const QJsonObject &screen)
{
    return screen.value(QStringLiteral("window")).toObject().value(QStringLiteral("shown")).toBool();
}

class Desktop : public ::testing::Test {
protected:
    void SetUp() override
    {
#if defined(__SANITIZE_THREAD__)
        // Xlib locks through hooks ThreadSanitizer cannot follow; the other presets run this.
        GTEST_SKIP() << "the X client libraries are not instrumented for ThreadSanitizer";
#endif
        const QString missing = e2e::missingDesktopTools();
        if (!missing.isEmpty())
            GTEST_SKIP() << missing.toStdString();
        QString why;
        ASSERT_TRUE(server.start(QStandardPaths::findExecutable(QStringLiteral("Xvfb")), &why)) << why.toStdString();
        ASSERT_TRUE(wm.start(server.display(), &why)) << why.toStdString();
        device.useDisplay(server.display());
        ASSERT_TRUE(device.start(&why)) << why.toStdString();
    }
    void TearDown() override { device.stop(); }

    // The visible window of a role, by its title; empty when none shows.
    QString window(const QString &role) const
    {
        const e2e::Run found = wm.xdotool({QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"),
                                           QStringLiteral("^Ringvane %1 ").arg(role)});
        return found.status == 0 ? found.out.section(QLatin1Char('\n'), 0, 0) : QString();
    }
    // Keys typed into a window, as the keyboard gives them to the window in front.
    void typeInto(const QString &id, const QStringList &xdotoolArgs) const
    {
        ASSERT_EQ(wm.xdotool({QStringLiteral("windowactivate"), QStringLiteral("--sync"), id}).status, 0);
        ASSERT_TRUE(wm.settle()) << "the window manager did not answer";
        const e2e::Run typed = wm.xdotool(xdotoolArgs);
        ASSERT_EQ(typed.status, 0) << typed.err.toStdString();
    }

    // Alt+F4 into a role's window, as a person closes it, until its host says it hides. On two
    // loaded cores openbox now and then never sees a synthetic key press (about once in forty
    // whole-suite runs); pressing again is what the person does, and the checks after it still
    // say whether the close hid the window or ended the program.
    bool closeByKeyboard(const QString &role, const std::function<bool()> &hidden) const
    {
        for (int press = 0; press < 3; ++press) {
            const QString id = window(role);
            if (id.isEmpty())
                return waitUntil(hidden);
            typeInto(id, {QStringLiteral("key"), QStringLiteral("alt+F4")});
            if (::testing::Test::HasFatalFailure())
                return false;
            if (waitUntil(hidden, 10000))
                return true;
            std::fprintf(stderr, "%s: Alt+F4 had no effect in 10 s, pressing it again\n", qPrintable(role));
        }
        return false;
    }

    e2e::Xvfb server;
    e2e::WindowManager wm;
    EmulatedPhone device;
};

TEST_F(Desktop, AClosedWindowOnlyHidesAndTheLauncherBringsItBack)
{
    // Both windows carry the desktop entry's class and name the device in their titles.
    const e2e::Run ofClass = wm.xdotool({QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--class"),
                                         QStringLiteral("^com\\.fernhollow\\.Ringvane$")});
    EXPECT_EQ(ofClass.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts).size(), 2) << ofClass.out.toStdString();
    ASSERT_TRUE(waitUntil([&] { return !window(e2e::kPhone).isEmpty(); }));
    const QString phone = window(e2e::kPhone);
    EXPECT_EQ(wm.xdotool({QStringLiteral("getwindowname"), phone}).out,
              QStringLiteral("Ringvane MobilePhone \u2014 ") + device.root());
    const qint64 phonePid = device.state().value(QStringLiteral("processes")).toArray().last()[QStringLiteral("pid")].toInteger();

    // Alt+F4: the window manager asks the window to close, as its title bar's X does.
    ASSERT_TRUE(closeByKeyboard(e2e::kPhone, [&] { return !shown(device.phoneScreen()); }))
        << "the phone's window closed; in front: "
        << wm.xdotool({QStringLiteral("getactivewindow"), QStringLiteral("getwindowname")}).out.toStdString()
        << "; the home screen shows: " << shown(device.homeScreen());
    EXPECT_TRUE(window(e2e::kPhone).isEmpty());
    EXPECT_EQ(::kill(static_cast<pid_t>(phonePid), 0), 0) << "the phone application runs on";
    EXPECT_EQ(device.ringvane({QStringLiteral("device"), QStringLiteral("status")}).status, 0);

    // The home screen's Phone icon brings it back.
    const e2e::Run open = device.ringvane({QStringLiteral("phone"), QStringLiteral("open"), QStringLiteral("phone")});
    EXPECT_EQ(open.status, 0) << open.err.toStdString();
    EXPECT_TRUE(waitUntil([&] { return shown(device.phoneScreen()) && !window(e2e::kPhone).isEmpty(); }));

    // The home screen closed too: the desktop entry's start shows it again, starting nothing.
    ASSERT_TRUE(closeByKeyboard(e2e::kHome, [&] { return !shown(device.homeScreen()); }));
    const e2e::Run launcher =
        device.ringvane({QStringLiteral("device"), QStringLiteral("start"), QStringLiteral("--root"), device.root(), QStringLiteral("--if-stopped")});
    EXPECT_EQ(launcher.status, 0) << launcher.err.toStdString();
    EXPECT_TRUE(launcher.out.startsWith(QLatin1String("device already running"))) << launcher.out.toStdString();
    EXPECT_TRUE(waitUntil([&] { return shown(device.homeScreen()) && !window(e2e::kHome).isEmpty(); }));
}

TEST_F(Desktop, TheKeypadTakesTheKeyboardAndACallTakesTypedDigitsAsTones)
{
    ASSERT_EQ(device.ringvane({QStringLiteral("settings"), QStringLiteral("set"), QStringLiteral("defaultmode"), QStringLiteral("carrier")}).status, 0);
    ASSERT_EQ(device.ringvane({QStringLiteral("phone"), QStringLiteral("open"), QStringLiteral("phone")}).status, 0);
    ASSERT_TRUE(waitUntil([&] { return !window(e2e::kPhone).isEmpty(); }));
    const QString phone = window(e2e::kPhone);
    // Typed, a slip mended with Backspace; a letter is its key's digit (c is 2).
    typeInto(phone, {QStringLiteral("type"), QStringLiteral("21255512139")});
    typeInto(phone, {QStringLiteral("key"), QStringLiteral("BackSpace"), QStringLiteral("BackSpace")});
    typeInto(phone, {QStringLiteral("type"), QStringLiteral("c")});
    ASSERT_TRUE(waitUntil([&] { return device.phoneScreen().value(QStringLiteral("numberField")).toString() == QLatin1String("2125551212"); }))
        << device.phoneScreen().value(QStringLiteral("numberField")).toString().toStdString();
    const QString shot = device.root() + QStringLiteral("/var/mobile/Media/Screenshots/keypad-typed.png");
    device.host(e2e::kPhone, QStringLiteral("SaveScreenshot"), {shot});

    // Return dials; once the far end answers, typed digits are tones on the line.
    typeInto(phone, {QStringLiteral("key"), QStringLiteral("Return")});
    ASSERT_TRUE(waitUntil([&] {
        const QJsonObject inCall = device.phoneScreen().value(QStringLiteral("inCall")).toObject();
        return inCall.value(QStringLiteral("state")).toInt() == 1; // connected
    })) << QJsonDocument(device.phoneScreen()).toJson().toStdString();
    typeInto(phone, {QStringLiteral("type"), QStringLiteral("4#")});
    EXPECT_TRUE(waitUntil([&] {
        const QList<QVariantMap> calls = device.modemHistory();
        // Its log writes a ',' for each pause it heard between keys.
        return !calls.isEmpty() && calls.last().value(QStringLiteral("tones")).toString().remove(QLatin1Char(',')) == QLatin1String("4#");
    })) << "the far end heard " << device.modemHistory().value(0).value(QStringLiteral("tones")).toString().toStdString();
    EXPECT_EQ(device.modemHistory().last().value(QStringLiteral("number")).toString(), QStringLiteral("2125551212"));
    const QJsonObject keypad = device.phoneScreen()[QStringLiteral("inCall")][QStringLiteral("keypad")].toObject();
    EXPECT_TRUE(keypad[QStringLiteral("shown")].toBool());
    EXPECT_EQ(keypad[QStringLiteral("keyed")].toString(), QStringLiteral("4#"));
    device.hangupAll();
}

} // namespace
