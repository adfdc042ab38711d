/*
 * Tests GVNoteView, which keeps one text entry per live call and shows a strip with an information
 * button on the in-call display. Entries are added and removed by call key; a display update first
 * runs the phone's own update through a callback and then attaches the note to the display it
 * finds on the controller. Button taps are observed through an AlertCenter and mismatches through
 * the log file. The last test renders the display and checks its pixels. The log is shared by the
 * tests, so they compare counts before and after a step.
 */
#include "GVNoteView.h"
#include "Logger.h"
#include "uikit/AlertCenter.h"

#include <QFile>
#include <QImage>
#include <QLabel>
#include <QTemporaryDir>
#include <QToolButton>
#include <QWidget>

#include <gtest/gtest.h>

namespace {

// The log goes under a device root of our own, switched on for the whole binary.
class LogUnderTempRoot {
public:
    LogUnderTempRoot()
    {
        qputenv("RINGVANE_ROOT", root_.path().toUtf8());
        Logger::sharedInstance().setEnableLogging(true);
    }
    // A file that does not exist yet gives empty text, so a count taken before the first log line
    // is 0.
    QByteArray text() const
    {
        QFile f(root_.filePath(QStringLiteral("var/tmp/com.fernhollow.RingvanePro.log.txt")));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

private:
    QTemporaryDir root_;
};

// Created on the first call and kept until the program ends, so the temporary root outlives the
// individual tests.
LogUnderTempRoot &testLog()
{
    static LogUnderTempRoot log;
    return log;
}

class GVNoteViewTest : public ::testing::Test {
protected:
    GVNoteViewTest()
        : note(&alerts, [this] { return balance; },
               [this](QObject *controller, const char *method) {
                   originalCalls << QString::fromLatin1(method);
                   // The phone's own update runs before the note is put on screen.
                   attachedDuringOriginal = note.gvNoteLabel()->parentWidget() != nullptr;
                   lastController = controller;
               })
    {
        // Makes sure the log root is set up before the test body runs, even in tests that never
        // read the log.
        testLog();
    }

    rv::AlertCenter alerts;
    QString balance = QStringLiteral("$4.20");
    QStringList originalCalls;
    bool attachedDuringOriginal = false;
    QObject *lastController = nullptr;
    // Declared last because its callbacks and its alerts pointer refer to the members above, which
    // must be built before it and destroyed after it.
    GVNoteView note;
};

} // namespace

// Offline access numbers carry a PIN after the first comma, and each of its characters becomes one
// star: 1234 gives four stars and 12 gives two. Missing numbers and balances are shown as Unknown.
TEST_F(GVNoteViewTest, EntryTextsNameTheDialTypeAndHideTheOfflinePin)
{
    struct Case {
        // Modes 1 to 3 have a text of their own; 0, 4 and -2 must leave no entry at all.
        DialMode mode;
        const char *access;
        const char *balance;
        const char *expected; // null: no entry
    } cases[] = {
        {1, "18005551234", "$1.23",
         "Dial Type: GV Direct Dial\nAccess Number: 18005551234\nMost Recent Balance: $1.23"},
        {2, "16465550000", nullptr, "Dial Type: GV Call Back\nAccess Number: 16465550000\nMost Recent Balance: Unknown"},
        {3, "16465550000,1234#,2,12125551212#", "$0.00",
         "Dial Type: GV Offline Dial\nAccess Number: 16465550000,****#,2,12125551212#\nMost Recent Balance: $0.00"},
        // Only up to the first '#' after the first comma.
        {3, "16465550000,12#34#,2,1#", "$0.00",
         "Dial Type: GV Offline Dial\nAccess Number: 16465550000,**#34#,2,1#\nMost Recent Balance: $0.00"},
        // No terminator: everything after the comma stays hidden.
        {3, "16465550000,9876", "$0.00", "Dial Type: GV Offline Dial\nAccess Number: 16465550000,****\nMost Recent Balance: $0.00"},
        // Masking belongs to offline dialling only.
        {1, "1800,555#", "$0.00", "Dial Type: GV Direct Dial\nAccess Number: 1800,555#\nMost Recent Balance: $0.00"},
        {1, nullptr, "$0.00", "Dial Type: GV Direct Dial\nAccess Number: Unknown\nMost Recent Balance: $0.00"},
        {0, "18005551234", "$0.00", nullptr},
        {4, "18005551234", "$0.00", nullptr},
        {-2, "18005551234", "$0.00", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " access " << (c.access ? c.access : "(null)"));
        // A new note for each row keeps earlier entries out of the text. The lambda refers to the
        // row, which outlives the note.
        GVNoteView fresh(&alerts, [&c] { return c.balance ? QString::fromLatin1(c.balance) : QString(); });
        fresh.addGVCallDisplayInfo(c.mode, c.access ? QString::fromLatin1(c.access) : QString(), QStringLiteral("call-1"));
        const QString text = fresh.gvCallDisplayInfo();
        if (c.expected) {
            EXPECT_EQ(text, QString::fromLatin1(c.expected));
            // An entry is three lines with no blank one, so that a blank line can separate two
            // entries.
            EXPECT_EQ(text.count(QLatin1Char('\n')), 2);
        } else {
            EXPECT_TRUE(text.isNull()) << text.toStdString();
        }
    }
}

TEST_F(GVNoteViewTest, TwoLiveCallsAreJoinedByOneBlankLineAndRemovalIsByKey)
{
    note.addGVCallDisplayInfo(1, QStringLiteral("18005551234"), QStringLiteral("call-1"));
    // The balance is read when an entry is added, not when it is shown, so call-1 must keep $4.20
    // while call-2 gets $9.99.
    balance = QStringLiteral("$9.99");
    note.addGVCallDisplayInfo(2, QStringLiteral("16465550000"), QStringLiteral("call-2"));
    const QString first = QStringLiteral("Dial Type: GV Direct Dial\nAccess Number: 18005551234\nMost Recent Balance: $4.20");
    const QString second = QStringLiteral("Dial Type: GV Call Back\nAccess Number: 16465550000\nMost Recent Balance: $9.99");
    EXPECT_EQ(note.gvCallDisplayInfo(), first + QStringLiteral("\n\n") + second);

    note.removeGVCallDisplayInfo(QStringLiteral("call-9")); // unknown key: no change
    EXPECT_EQ(note.gvCallDisplayInfo(), first + QStringLiteral("\n\n") + second);
    note.removeGVCallDisplayInfo(QStringLiteral("call-1"));
    EXPECT_EQ(note.gvCallDisplayInfo(), second);
    // Same key again replaces the entry.
    note.addGVCallDisplayInfo(3, QStringLiteral("1,2#"), QStringLiteral("call-2"));
    EXPECT_EQ(note.gvCallDisplayInfo(),
              QStringLiteral("Dial Type: GV Offline Dial\nAccess Number: 1,*#\nMost Recent Balance: $9.99"));
}

TEST_F(GVNoteViewTest, InfoButtonShowsTheCallsOrLogsTheMismatch)
{
    note.addGVCallDisplayInfo(1, QStringLiteral("18005551234"), QStringLiteral("call-1"));
    note.gvNoteButton()->click();
    ASSERT_EQ(alerts.items().size(), 1u);
    // A copy, because dismissing the alert removes the item from the list.
    const rv::ScreenItem shown = alerts.items().front();
    EXPECT_EQ(shown.title, QStringLiteral("GV Call Info"));
    EXPECT_EQ(shown.message, note.gvCallDisplayInfo());
    EXPECT_EQ(shown.buttons, QStringList{QStringLiteral("Dismiss")});
    ASSERT_TRUE(alerts.tapTitle(QStringLiteral("Dismiss")));

    // The call ended before the tap: no alert, a log line instead.
    note.removeGVCallDisplayInfo(QStringLiteral("call-1"));
    // The log may already hold this line from earlier, so only the increase by one counts.
    const qsizetype before = testLog().text().count(GVNoteView::kMismatchLog);
    note.gvNoteButton()->click();
    EXPECT_TRUE(alerts.items().empty());
    EXPECT_EQ(testLog().text().count(GVNoteView::kMismatchLog), before + 1);
}

TEST_F(GVNoteViewTest, DisplayUpdateRunsTheOriginalFirstThenAttachesTheNoteAboveTheDisplay)
{
    EXPECT_TRUE(note.gvNoteLabel()->isHidden());
    EXPECT_TRUE(note.gvNoteButton()->isHidden());
    EXPECT_EQ(note.gvNoteLabel()->parentWidget(), nullptr);

    // Wide enough for the fixed positions checked below, with room left around the strip.
    QWidget lcd;
    lcd.resize(320, 200);
    QObject controller; // finds its display through the "_lcd" property
    controller.setProperty("_lcd", QVariant::fromValue<QWidget *>(&lcd));

    // Nothing to show: the phone's update runs, the note stays away.
    note.gvViewtobeDisplayed(&controller, "_updateCurrentCallDisplay");
    EXPECT_EQ(originalCalls, QStringList{QStringLiteral("_updateCurrentCallDisplay")});
    EXPECT_EQ(lastController, &controller);
    EXPECT_EQ(note.gvNoteLabel()->parentWidget(), nullptr);

    note.addGVCallDisplayInfo(1, QStringLiteral("18005551234"), QStringLiteral("call-1"));
    note.gvViewtobeDisplayed(&controller, "_updateCurrentCallDisplay");
    EXPECT_EQ(originalCalls.size(), 2);
    // The callback noted whether the label had a parent when it ran; false means the original
    // update came before attachment.
    EXPECT_FALSE(attachedDuringOriginal);
    EXPECT_EQ(note.gvNoteLabel()->parentWidget(), &lcd);
    EXPECT_EQ(note.gvNoteButton()->parentWidget(), &lcd);
    EXPECT_FALSE(note.gvNoteLabel()->isHidden());
    // The strip covers rows 95 to 116 across the full width. The button covers columns 190 to 231
    // and rows 85 to 126, so both have their middle at row 106.
    EXPECT_EQ(note.gvNoteLabel()->geometry(), QRect(0, 95, 320, 22));
    EXPECT_EQ(note.gvNoteButton()->geometry(), QRect(190, 85, 42, 42));
    // Point (211,106) lies in both widgets, and childAt() returns the topmost. Column 100 is clear
    // of the button and gives the strip.
    EXPECT_EQ(lcd.childAt(211, 106), note.gvNoteButton()); // the button lies above the strip
    EXPECT_EQ(lcd.childAt(100, 106), note.gvNoteLabel());

    // Last entry gone: hidden, still attached; an update with the map empty does not show it.
    note.removeGVCallDisplayInfo(QStringLiteral("call-1"));
    // Removing the last entry hides the widgets at once, without waiting for another display
    // update.
    EXPECT_TRUE(note.gvNoteLabel()->isHidden());
    EXPECT_TRUE(note.gvNoteButton()->isHidden());
    EXPECT_EQ(note.gvNoteLabel()->parentWidget(), &lcd);
    note.gvViewtobeDisplayed(&controller, "_updateCurrentCallDisplay");
    EXPECT_TRUE(note.gvNoteLabel()->isHidden());
}

TEST_F(GVNoteViewTest, DisplayFoundAsChildOrMissingWithALogLine)
{
    QWidget controller; // a widget controller holding its display as a child named "_lcd"
    // Owned by the controller through its parent, so it needs no delete here.
    auto *lcd = new QWidget(&controller);
    lcd->setObjectName(QStringLiteral("_lcd"));
    note.addGVCallDisplayInfo(2, QStringLiteral("16465550000"), QStringLiteral("call-1"));
    note.gvViewtobeDisplayed(&controller, "_updateCurrentCallDisplay");
    EXPECT_EQ(note.gvNoteButton()->parentWidget(), lcd);

    GVNoteView other(&alerts, [] { return QString(); }, [](QObject *, const char *) {});
    other.addGVCallDisplayInfo(2, QStringLiteral("16465550000"), QStringLiteral("call-1"));
    // Has neither the property nor a child of that name, so no display can be found. The note must
    // stay unattached and hidden although it has an entry.
    QObject bare;
    const qsizetype before = testLog().text().count(GVNoteView::kNoViewLog);
    other.gvViewtobeDisplayed(&bare, "_updateCurrentCallDisplay");
    EXPECT_EQ(other.gvNoteLabel()->parentWidget(), nullptr);
    EXPECT_TRUE(other.gvNoteLabel()->isHidden());
    EXPECT_EQ(testLog().text().count(GVNoteView::kNoViewLog), before + 1);
}

// The in-call display as a user sees it, rendered offscreen.
TEST_F(GVNoteViewTest, ScreenshotShowsATranslucentStripWithTitleAndInfoButton)
{
    const QColor background(40, 90, 160);
    QWidget lcd;
    lcd.setFixedSize(320, 200);
    // Makes the widget fill itself with the Window colour, so that untouched pixels can be
    // compared with the background.
    lcd.setAutoFillBackground(true);
    QPalette palette = lcd.palette();
    palette.setColor(QPalette::Window, background);
    lcd.setPalette(palette);
    QObject controller;
    controller.setProperty("_lcd", QVariant::fromValue<QWidget *>(&lcd));
    note.addGVCallDisplayInfo(1, QStringLiteral("18005551234"), QStringLiteral("call-1"));
    note.gvViewtobeDisplayed(&controller, "_updateCurrentCallDisplay");

    const QImage shot = lcd.grab().toImage().convertToFormat(QImage::Format_RGB32);
    // The checks below use widget coordinates as pixel coordinates, which holds only at a device
    // pixel ratio of 1. At 2 the image would be 640 wide.
    ASSERT_EQ(shot.width(), 320);

    // Three steps of tolerance per channel absorb rounding in the blending.
    auto near = [](QColor a, QColor b) {
        return std::abs(a.red() - b.red()) <= 3 && std::abs(a.green() - b.green()) <= 3 &&
               std::abs(a.blue() - b.blue()) <= 3;
    };
    // The brightest background channel is 160 and the strip is darker still, so neither can pass
    // as white.
    auto isWhite = [](QColor c) { return c.red() > 200 && c.green() > 200 && c.blue() > 200; };
    // Black at alpha 0.4 over the background keeps 60% of each channel.
    const QColor dimmed(background.red() * 6 / 10, background.green() * 6 / 10, background.blue() * 6 / 10);

    // The columns avoid the title area and the button, so only the dimmed colour should be there:
    // (40,90,160) becomes (24,54,96).
    for (int y = 95; y <= 116; ++y)
        for (int x : {0, 30, 90, 250, 319})
            ASSERT_TRUE(near(shot.pixelColor(x, y), dimmed)) << "strip at " << x << "," << y;

    // The threshold is low against the 22 by 75 pixels searched, so the check does not depend on
    // the exact font.
    int textPixels = 0;
    for (int y = 95; y <= 116; ++y)
        for (int x = 110; x < 185; ++x)
            textPixels += isWhite(shot.pixelColor(x, y));
    EXPECT_GT(textPixels, 40) << "white title near the centre of the strip";

    // Searches a square of 25 by 25 pixels centred on the middle of the button.
    int buttonPixels = 0;
    for (int y = 94; y <= 118; ++y)
        for (int x = 199; x <= 223; ++x)
            buttonPixels += isWhite(shot.pixelColor(x, y));
    EXPECT_GT(buttonPixels, 30) << "information button around (211,106)";

    // The excluded areas match the strip and button geometry, so a note that paints beyond its own
    // widgets is counted here.
    int changedOutside = 0;
    for (int y = 0; y < shot.height(); ++y)
        for (int x = 0; x < shot.width(); ++x) {
            const bool inStrip = y >= 95 && y <= 116;
            const bool inButton = x >= 190 && x < 232 && y >= 85 && y < 127;
            if (!inStrip && !inButton)
                changedOutside += !near(shot.pixelColor(x, y), background);
        }
    EXPECT_EQ(changedOutside, 0);
}
