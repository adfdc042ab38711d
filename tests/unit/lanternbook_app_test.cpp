// The editor driven as a user would: taps on what is on screen, typing into the field.
#include "AlertOverlay.h"
#include "DialRuleViewController.h"
#include "Fakes.h"
#include "LanternbookAppDelegate.h"
#include "LanternbookLaunch.h"
#include "NavigationController.h"
#include "RootViewController.h"
#include "RuleListModel.h"
#include "Tmpfs.h"
#include "addressbook/AddressBook.h"
#include "foundation/PropertyList.h"
#include "uikit/AlertCenter.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFontInfo>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

using namespace lanternbook;

namespace {

// The name posts() counts; a notification posted under another name leaves that count at 0.
constexpr auto kNotification = "com.fernhollow.RingvaneProRulesChangedNotification";

// Runs the whole app on a temporary folder with an in-memory notification center. A test first
// starts the app, through launch() or by building the delegate itself, because the accessors and
// taps below all go through `app`. Taps are aimed at window positions, and results are read from
// the drawn rows, the file on disk and the posted notifications.
class LanternbookApp : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The book is created before its file exists, since it supplies the path that the fixture
        // is copied to.
        book = std::make_unique<rv::AddressBook>(root.filePath("contacts.vcf"));
        QFile::copy(QStringLiteral(RINGVANE_FIXTURES_DIR "/lanternbook-contacts.vcf"), book->path());
    }

    // Launches on the given rules file content (nothing: no file) and dismisses the launch alert.
    void launch(std::optional<QVariantMap> rules)
    {
        // The fatal checks in here end only launch(), not the test that called it, so a failed
        // start is followed by further failures in the test body.
        if (rules) {
            ASSERT_TRUE(rv::plist::writeFile(rulesPath(), *rules));
        }
        app = std::make_unique<LanternbookAppDelegate>(rulesPath(), &center, &alerts, book.get());
        ASSERT_TRUE(app->applicationDidFinishLaunching());
        // The window has to be on screen before the first tap: tap() insists on visible widgets
        // and finds its target by position.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(app->window()));
        settle();
        // Exactly one alert is expected, so a test whose rules file cannot be read, which brings
        // up a second one, starts the app on its own.
        ASSERT_EQ(alerts.items().size(), 1u);
        tap(button(app->window(), "alertButton0"));
        ASSERT_TRUE(alerts.items().empty());
    }

    QString rulesPath() const { return root.filePath("Preferences/rules.plist"); }
    // Reads the file anew at each call, so it tells what was saved, which can differ from what the
    // list shows. An empty optional is not the same as an empty dictionary, the result of deleting
    // the last rule.
    std::optional<QVariantMap> onDisk() const { return rv::plist::readDictionary(rulesPath()); }
    int posts() const { return center.count(QLatin1String(kNotification)); }
    RootViewController *list() const { return app->rootViewController(); }
    DialRuleViewController *editor() const { return list()->dialRuleViewController(); }
    NavigationController *nav() const { return app->navigationController(); }

    // Handling one event can post others, such as a repaint after a click, so the queue is worked
    // through three times before a test looks at the result.
    static void settle()
    {
        for (int i = 0; i < 3; ++i)
            QApplication::processEvents();
    }

    // A missing button is reported here and comes back as null, which tap() then refuses, so the
    // test goes on without a crash.
    static QAbstractButton *button(QWidget *in, const char *name)
    {
        auto *b = in->findChild<QAbstractButton *>(QLatin1String(name));
        EXPECT_NE(b, nullptr) << name;
        return b;
    }

    // A tap at `pos` of the window reaches whatever is on top there, as on a touch screen.
    void tapWindowAt(QPoint pos)
    {
        QWidget *window = app->window();
        QWidget *target = window->childAt(pos);
        ASSERT_NE(target, nullptr);
        // The click is sent to the widget found at that place, with the position converted to that
        // widget's own coordinates.
        QTest::mouseClick(target, Qt::LeftButton, {}, target->mapFrom(window, pos));
        settle();
    }
    // Clicks the window at the widget's centre instead of the widget itself, so anything lying
    // over it gets the tap.
    void tap(QWidget *w)
    {
        ASSERT_NE(w, nullptr);
        ASSERT_TRUE(w->isVisible()) << w->objectName().toStdString();
        tapWindowAt(w->mapTo(app->window(), w->rect().center()));
    }
    // Item rectangles are relative to the viewport, not to the list widget, so the mapping starts
    // there. Nothing is scrolled: the row has to be in view already.
    void tapItem(QListWidget *view, int row)
    {
        ASSERT_LT(row, view->count());
        const QRect r = view->visualItemRect(view->item(row));
        tapWindowAt(view->viewport()->mapTo(app->window(), r.center()));
    }
    // Where the pieces of a row are drawn, in the list's viewport.
    RuleCellDelegate::Layout cell(int row) const
    {
        // Asks the delegate afresh with the row's current rectangle, so a call after a tap sees
        // the new state, for example a Delete button that has just appeared. Keep no result across
        // taps.
        const QModelIndex index = list()->model()->index(row);
        return list()->cellDelegate()->layout(list()->tableView()->visualRect(index), index);
    }
    void tapInRow(QPoint viewportPos)
    {
        tapWindowAt(list()->tableView()->viewport()->mapTo(app->window(), viewportPos));
    }
    // Hits the middle of the row, away from the delete control. As with tapItem(), the row must be
    // in view.
    void tapRow(int row)
    {
        ASSERT_LT(row, list()->model()->rowCount());
        tapInRow(list()->tableView()->visualRect(list()->model()->index(row)).center());
    }
    void tapDeleteControl(int row) { tapInRow(cell(row).control.center()); }
    // Call this only while the row shows its Delete button: a null rectangle has its centre at (0,
    // 0), so the tap would land in the list's top left corner.
    void tapDeleteConfirmation(int row) { tapInRow(cell(row).confirm.center()); }
    void tapBack() { tap(nav()->backButton()); }

    // Each row as "prefix|mode name" in screen order, as drawn.
    QStringList rows() const
    {
        // The prefix is the text as drawn, so a long one would appear here shortened; the mode
        // name is taken from the model.
        QStringList shown;
        for (int i = 0; i < list()->model()->rowCount(); ++i)
            shown << cell(i).shownText + QLatin1Char('|') +
                         list()->model()->index(i).data(RuleListModel::ModeNameRole).toString();
        return shown;
    }

    // Members are destroyed in reverse order, so the app goes first, ahead of the book, alerts and
    // notification center it holds pointers to, and the folder goes last. Keep `app` at the end.
    QTemporaryDir root;
    testing_support::InMemoryNotificationCenter center;
    rv::AlertCenter alerts;
    std::unique_ptr<rv::AddressBook> book;
    std::unique_ptr<LanternbookAppDelegate> app;
};

TEST_F(LanternbookApp, LaunchAlertCoversTheListUntilDismissed)
{
    // Built by hand because launch() would dismiss the alert this test is about. No rules file
    // exists at this point.
    app = std::make_unique<LanternbookAppDelegate>(rulesPath(), &center, &alerts, book.get());
    ASSERT_TRUE(app->applicationDidFinishLaunching());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(app->window()));
    settle();
    EXPECT_EQ(app->window()->size(), QSize(320, 568));
    const auto items = alerts.items();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].title, QStringLiteral("Ringvane Pro Rules"));
    EXPECT_EQ(items[0].message, QStringLiteral("Rules set in this app override Settings | Ringvane Pro | Dialing Mode."));
    EXPECT_EQ(items[0].buttons, QStringList{"Dismiss"});

    // The alert takes the tap meant for Add.
    tapWindowAt(nav()->rightButton()->mapTo(app->window(), nav()->rightButton()->rect().center()));
    // An Add that had gone through would have put the "+" placeholder in the table.
    EXPECT_EQ(list()->table().count(), 0);

    QAbstractButton *dismiss = button(app->window(), "alertButton0");
    EXPECT_EQ(dismiss->text(), QStringLiteral("Dismiss"));
    tap(dismiss);
    EXPECT_TRUE(alerts.items().empty());
    EXPECT_FALSE(dismiss->isVisible());
    EXPECT_EQ(nav()->titleLabel()->text(), QStringLiteral("Rules"));
    EXPECT_EQ(nav()->leftButton()->text(), QStringLiteral("Edit"));
    EXPECT_EQ(nav()->rightButton()->defaultAction(), list()->addButton());
    EXPECT_FALSE(QFile::exists(rulesPath())); // nothing written at start
    EXPECT_EQ(posts(), 0);
}

TEST_F(LanternbookApp, RowsAreOrderedAsTextWithModeNames)
{
    // Keys sort as text, not as numbers: "13" follows "1212" because 3 is greater than 2 at the
    // second character, and "2" comes last, behind "1999". The modes 0 to 4 each have a name, and
    // -1 shows as (Unknown).
    launch(QVariantMap{{"2", qint64(3)}, {"13", qint64(0)}, {"1999", qint64(2)}, {"1212", qint64(1)},
                       {"1800", qint64(-1)}, {"011", qint64(4)}});
    EXPECT_EQ(rows(), (QStringList{"011|Ask Before Dialing", "1212|GV Direct Dial", "13|Carrier", "1800|(Unknown)",
                                   "1999|GV Call Back", "2|GV Offline Dial"}));
    EXPECT_FALSE(cell(0).chevron.isNull());
}

TEST_F(LanternbookApp, AddOpenEditAndGoBackStoresTheCanonicalKey)
{
    launch(QVariantMap{{"1800", qint64(0)}});
    tap(nav()->rightButton());
    // The placeholder has mode 0, and "+" sorts ahead of every digit, so it is row 0 and "1800"
    // moves to row 1.
    EXPECT_EQ(rows(), (QStringList{"+|Carrier", "1800|Carrier"}));
    EXPECT_EQ(onDisk(), (QVariantMap{{"1800", qint64(0)}})); // Add alone saves nothing
    tap(nav()->rightButton());
    EXPECT_EQ(rows().size(), 2); // a second Add resets the same placeholder

    tapRow(0);
    ASSERT_EQ(nav()->topViewController(), editor());
    EXPECT_EQ(nav()->titleLabel()->text(), QStringLiteral("Edit Rule"));
    EXPECT_EQ(nav()->backButton()->text(), QStringLiteral("\u2039 Rules"));
    EXPECT_FALSE(nav()->rightButton()->isVisible());
    EXPECT_EQ(editor()->txtPrefix()->text(), QStringLiteral("+"));
    // The two controls act as one choice: the first covers modes 0 to 2, the second modes 3 and 4,
    // and -1 means no selection. Mode 0 is therefore segment 0 of the first and nothing in the
    // second.
    EXPECT_EQ(editor()->segMode()->selectedSegmentIndex(), 0);
    EXPECT_EQ(editor()->segMode2()->selectedSegmentIndex(), -1);
    EXPECT_EQ(QApplication::focusWidget(), editor()->txtPrefix());

    editor()->txtPrefix()->clear();
    QTest::keyClicks(editor()->txtPrefix(), QStringLiteral("(212) 555"));
    // Segment 1 of the second control is mode 3 + 1 = 4, and choosing it clears the first control.
    tap(editor()->segMode2()->segment(1));
    EXPECT_EQ(editor()->segMode()->selectedSegmentIndex(), -1);
    EXPECT_EQ(editor()->mode(), 4);
    EXPECT_EQ(posts(), 0);

    // Going back is what stores the rule. "(212) 555" loses its punctuation and gains a leading 1,
    // giving the key "1212555", which takes the place of the "+" placeholder. One save makes one
    // notification.
    tapBack();
    EXPECT_EQ(nav()->topViewController(), list());
    EXPECT_EQ(rows(), (QStringList{"1212555|Ask Before Dialing", "1800|Carrier"}));
    EXPECT_EQ(onDisk(), (QVariantMap{{"1212555", qint64(4)}, {"1800", qint64(0)}}));
    EXPECT_EQ(posts(), 1);
}

TEST_F(LanternbookApp, TakingBackOntoAnExistingKeyReplacesThatRule)
{
    launch(QVariantMap{{"1212", qint64(1)}, {"1800", qint64(0)}});
    // Row 1 is "1800". Its prefix becomes "+1 212", stored as "1212", a key that row 0 already
    // has. One rule remains, with the mode 2 just chosen instead of the earlier 1, and "1800" is
    // gone from the file too.
    tapRow(1);
    editor()->txtPrefix()->clear();
    QTest::keyClicks(editor()->txtPrefix(), QStringLiteral("+1 212"));
    tap(editor()->segMode()->segment(2));
    tapBack();
    EXPECT_EQ(rows(), QStringList{"1212|GV Call Back"});
    EXPECT_EQ(onDisk(), (QVariantMap{{"1212", qint64(2)}}));
}

// A prefix no call can ever start with is said while it is typed and once more when it is saved
// (it is saved all the same); the + form of the same number is not.
TEST_F(LanternbookApp, APrefixThatNeverMatchesIsSaidBeforeAndAfterItIsSaved)
{
    launch(QVariantMap{});
    auto *warning = editor()->findChild<QLabel *>(QStringLiteral("prefixWarning"));
    ASSERT_NE(warning, nullptr);
    for (const char *typed : {"0207 946", "+44 207 946"}) {
        SCOPED_TRACE(typed);
        tap(nav()->rightButton());
        tapRow(0);
        editor()->txtPrefix()->clear();
        QTest::keyClicks(editor()->txtPrefix(), QLatin1String(typed));
        const bool never = typed[0] == '0';
        EXPECT_EQ(warning->isVisible(), never);
        if (never)
            EXPECT_TRUE(warning->text().contains(QLatin1String("leading 0"))) << warning->text().toStdString();
        tapBack();
        const auto items = alerts.items();
        ASSERT_EQ(items.size(), never ? 1u : 0u);
        if (never) {
            EXPECT_EQ(items[0].title, QStringLiteral("Ringvane Pro Rules"));
            EXPECT_TRUE(items[0].message.startsWith(QLatin1String("The rule 0207946 is saved, but it never matches a call:")))
                << items[0].message.toStdString();
            tap(button(app->window(), "alertButton0"));
        }
    }
    EXPECT_EQ(onDisk(), (QVariantMap{{"0207946", qint64(0)}, {"01144207946", qint64(0)}}));
}

TEST_F(LanternbookApp, NoModeChosenIsStoredAsUnknown)
{
    // No segment stands for mode 7, so the editor shows no selection and reads back -1. Opening
    // the rule and going back is enough to replace the 7 in the file.
    launch(QVariantMap{{"1212", qint64(7)}});
    tapRow(0);
    EXPECT_EQ(editor()->segMode()->selectedSegmentIndex(), -1);
    EXPECT_EQ(editor()->segMode2()->selectedSegmentIndex(), -1);
    tapBack();
    EXPECT_EQ(rows(), QStringList{"1212|(Unknown)"});
    EXPECT_EQ(onDisk(), (QVariantMap{{"1212", qint64(-1)}}));
}

TEST_F(LanternbookApp, DeletingTheLastRuleSavesAnEmptyFileAndAnnounces)
{
    launch(QVariantMap{{"1212", qint64(1)}});
    // The left button serves as both Edit and Done, so the same tap enters editing here and leaves
    // it at the end of the test; its default action tells which one it is now.
    tap(nav()->leftButton());
    EXPECT_EQ(nav()->leftButton()->defaultAction(), list()->doneButton());
    EXPECT_FALSE(nav()->rightButton()->isVisible());

    tapRow(0); // rows do not open while the delete controls show
    EXPECT_EQ(nav()->topViewController(), list());

    EXPECT_TRUE(cell(0).confirm.isNull());
    // The first tap only uncovers the Delete button; the rule goes when that button is tapped as
    // well.
    tapDeleteControl(0);
    ASSERT_FALSE(cell(0).confirm.isNull());
    EXPECT_TRUE(cell(0).detail.isNull()); // Delete takes the mode name's place
    tapDeleteControl(0);                  // and a second tap takes it back
    EXPECT_TRUE(cell(0).confirm.isNull());
    EXPECT_EQ(rows().size(), 1);
    tapDeleteControl(0);
    tapDeleteConfirmation(0);
    EXPECT_TRUE(rows().isEmpty());
    const auto saved = onDisk();
    // An empty dictionary must be on disk. A removed or unreadable file would give no value at
    // all.
    ASSERT_TRUE(saved.has_value());
    EXPECT_TRUE(saved->isEmpty());
    EXPECT_EQ(posts(), 1);

    tap(nav()->leftButton());
    EXPECT_EQ(nav()->leftButton()->defaultAction(), list()->editButton());
    EXPECT_EQ(nav()->rightButton()->defaultAction(), list()->addButton());
}

// The rows of a list of every mode name, drawn as the list of row widgets drew them (the
// reference images were taken from it); in editing mode the chevron keeps its place instead of
// running to the screen's edge, and the long prefix is shortened rather than cut.
TEST_F(LanternbookApp, RowsAreDrawnAsBefore)
{
    // Seven rows of 44 pixels make the 308 pixel high picture that drawn() takes. Sorted as text,
    // "1212" is row 1, directly ahead of "12125551212999", and row 1 is the one whose Delete
    // button is opened below.
    launch(QVariantMap{{"2", qint64(3)}, {"13", qint64(0)}, {"1999", qint64(2)}, {"1212", qint64(1)},
                       {"1800", qint64(-1)}, {"011", qint64(4)}, {"12125551212999", qint64(2)}});
    // Reference pixels hold only for the font they were drawn with.
    if (QFontInfo(list()->tableView()->font()).family() != QLatin1String("DejaVu Sans"))
        GTEST_SKIP() << "reference rows are drawn in DejaVu Sans";
    // Both pictures are converted to the same format without transparency, so that pixel values
    // can be compared directly.
    const auto drawn = [&] {
        return list()->tableView()->viewport()->grab(QRect(0, 0, 320, 7 * 44)).toImage().convertToFormat(QImage::Format_RGB32);
    };
    const auto expectSame = [](const QImage &now, const char *reference) {
        const QImage want = QImage(QStringLiteral(RINGVANE_FIXTURES_DIR "/") + QLatin1String(reference))
                                .convertToFormat(QImage::Format_RGB32);
        // Must come before the loop, which reads both pictures at the same coordinates. A
        // reference that cannot be loaded has size 0 by 0 and stops here as well.
        ASSERT_EQ(now.size(), want.size()) << reference;
        int differing = 0;
        for (int y = 0; y < want.height(); ++y)
            for (int x = 0; x < want.width(); ++x)
                differing += now.pixel(x, y) != want.pixel(x, y);
        // The message is put together only when the check fails, so a picture is saved for a
        // mismatch and not for a match.
        EXPECT_EQ(differing, 0) << reference << ": "
                                << (now.save(QDir::temp().filePath(QLatin1String(reference)))
                                        ? "drawn rows saved in " + QDir::tempPath().toStdString()
                                        : std::string());
    };
    expectSame(drawn(), "lanternbook-rows.png");
    tap(nav()->leftButton());
    tapDeleteControl(1);
    expectSame(drawn(), "lanternbook-rows-editing.png");
}

// At 320 points a long prefix is drawn a little smaller when that shows it whole, else
// shortened in the middle; it never runs into the mode name or the Delete button. The mode name
// always shows whole, and the chevron keeps 5 points from the edge.
TEST_F(LanternbookApp, LongPrefixesShrinkOrAreShortenedModeNamesShowWhole)
{
    const QString longKey = QStringLiteral("01144207946000012345678");
    const QString fullNumber = QStringLiteral("12125551212");
    // The keys sort with the 23 digit one as row 0, the 11 digit number as row 1 and "2" as row 2;
    // the loops below address them by these positions.
    launch(QVariantMap{{longKey, qint64(4)}, {fullNumber, qint64(4)}, {"2", qint64(4)}});
    const int width = list()->tableView()->viewport()->width();
    ASSERT_EQ(width, 320);
    // The list's own font at 17 pixels, the full size of a prefix, used further down to measure
    // how wide the mode name has to be.
    QFont font = list()->tableView()->font();
    font.setPixelSize(17);
    enum Shown { Whole, Smaller, Shortened };
    // Expected outcome for the 11 digit number. Beside the mode name it fits once drawn smaller;
    // in editing mode there is less room and it is shortened; with Delete in place of the mode
    // name it fits at full size. The order matters, as the loop carries the list from one state to
    // the next.
    const struct {
        const char *name;
        bool editing, confirming;
        Shown fullNumber; // the long key is shortened in every state
    } states[] = {{"list", false, false, Smaller}, {"editing", true, false, Shortened}, {"Delete shown", true, true, Whole}};
    for (const auto &state : states) {
        // The left button toggles editing, so it is tapped just when the state changes: once, on
        // the way from "list" to "editing".
        if (state.editing != list()->isEditing())
            tap(nav()->leftButton());
        for (int row : {0, 1}) {
            if (state.confirming)
                tapDeleteControl(row);
            const RuleCellDelegate::Layout l = cell(row);
            const QString key = row == 0 ? longKey : fullNumber;
            const QRect right = state.confirming ? l.confirm : l.detail;
            ASSERT_FALSE(right.isNull()) << state.name;
            // right() is the last column inside a rectangle, so this keeps at least 9 free columns
            // between the text and what follows it.
            EXPECT_LE(l.text.right() + 10, right.left()) << state.name << " row " << row;
            const Shown shown = row == 0 ? Shortened : state.fullNumber;
            if (shown == Whole || shown == Smaller) {
                EXPECT_EQ(l.shownText, key) << state.name;
                if (shown == Whole)
                    EXPECT_EQ(l.textPixels, 17) << state.name;
                else
                    EXPECT_TRUE(l.textPixels >= 15 && l.textPixels < 17) << state.name << " " << l.textPixels;
            } else {
                // A shortened prefix goes back to 17 pixels and keeps both ends: the long key
                // still starts with "011" and ends with "78", with an ellipsis somewhere between.
                EXPECT_EQ(l.textPixels, 17) << state.name;
                EXPECT_TRUE(l.shownText.startsWith(key.left(3))) << state.name << " " << l.shownText.toStdString();
                EXPECT_TRUE(l.shownText.endsWith(key.right(2))) << state.name << " " << l.shownText.toStdString();
                EXPECT_TRUE(l.shownText.contains(QChar(0x2026))) << state.name;
            }
            if (!state.confirming) {
                // The viewport's last column is 319, so 5 points of margin put the chevron's last
                // column at 314.
                EXPECT_EQ(l.chevron.right(), width - 1 - 5) << state.name;
                // Not checked while Delete shows, since the mode name then has no rectangle.
                EXPECT_GE(l.detail.width(), QFontMetrics(font).horizontalAdvance(QStringLiteral("Ask Before Dialing")))
                    << state.name;
            }
        }
        EXPECT_EQ(cell(2).shownText, QStringLiteral("2")) << state.name; // a short one as ever
        EXPECT_EQ(cell(2).textPixels, 17) << state.name;
    }
}

// With ten thousand rules, opening a rule takes one row out and taking it back puts one row in
// or changes one: the list is never rebuilt.
TEST_F(LanternbookApp, AnEditTouchesOneRowOfTenThousand)
{
    QVariantMap many;
    for (int i = 0; i < 10000; ++i)
        many.insert(QString::number(1200000 + i * 7), qint64(i % 5)); // prefixes of US numbers
    launch(many);
    RuleListModel *model = list()->model();
    ASSERT_EQ(model->rowCount(), 10000);
    QSignalSpy resets(model, &QAbstractItemModel::modelReset), inserted(model, &QAbstractItemModel::rowsInserted),
        removed(model, &QAbstractItemModel::rowsRemoved), changed(model, &QAbstractItemModel::dataChanged);

    tapRow(3); // "1200021"
    ASSERT_EQ(nav()->topViewController(), editor());
    ASSERT_EQ(removed.size(), 1);
    EXPECT_EQ(removed.at(0).at(1).toInt(), 3);
    EXPECT_EQ(removed.at(0).at(2).toInt(), 3);
    editor()->txtPrefix()->setText(QStringLiteral("1200000")); // the key of row 0
    tapBack();
    ASSERT_EQ(changed.size(), 1);
    EXPECT_EQ(changed.at(0).at(0).toModelIndex().row(), 0);
    EXPECT_EQ(changed.at(0).at(1).toModelIndex().row(), 0);
    EXPECT_TRUE(inserted.isEmpty());
    EXPECT_EQ(model->rowCount(), 9999);

    tap(nav()->rightButton());
    ASSERT_EQ(inserted.size(), 1);
    EXPECT_EQ(inserted.at(0).at(1).toInt(), 0); // "+" sorts first
    EXPECT_TRUE(resets.isEmpty());
    EXPECT_EQ(rows().at(0), QStringLiteral("+|Carrier"));
    EXPECT_EQ(onDisk()->size(), 9999);
}

// A rules file that is there but cannot be read: the app says so over the launch alert, shows
// an empty list and writes nothing; the first save keeps the file, as it was, under a name that
// says what it is and when it was found, and only then writes the new rules.
TEST_F(LanternbookApp, UnreadableRulesFileIsNamedAtStartAndKeptAtTheFirstSave)
{
    const QByteArray truncated = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>1212</key><integer>1</int";
    QDir().mkpath(QFileInfo(rulesPath()).absolutePath());
    {
        QFile f(rulesPath());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(truncated);
    }
    const QDateTime found(QDate(2026, 12, 15), QTime(9, 30, 5));
    app = std::make_unique<LanternbookAppDelegate>(rulesPath(), &center, &alerts, book.get(), [&] { return found; });
    ASSERT_TRUE(app->applicationDidFinishLaunching());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(app->window()));
    settle();
    const QString copy = QFileInfo(rulesPath()).dir().filePath(QStringLiteral("rules.unreadable-20261215-093005.plist"));
    const auto items = alerts.items();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].message, QStringLiteral("Rules set in this app override Settings | Ringvane Pro | Dialing Mode."));
    EXPECT_EQ(items[1].title, QStringLiteral("Ringvane Pro Rules"));
    EXPECT_EQ(items[1].message,
              QStringLiteral("The rules file cannot be read: it is not a property list (damaged or cut short), "
                             "so the list starts empty. Before the first save, the file is kept as "
                             "rules.unreadable-20261215-093005.plist in %1.")
                  .arg(QFileInfo(rulesPath()).absolutePath()));
    EXPECT_EQ(items[1].buttons, QStringList{"Dismiss"});
    tap(button(app->window(), "alertButton0")); // the newest alert is on top
    tap(button(app->window(), "alertButton0"));
    ASSERT_TRUE(alerts.items().empty());
    EXPECT_TRUE(rows().isEmpty());
    EXPECT_FALSE(QFile::exists(copy)); // nothing is written at start

    tap(nav()->rightButton());
    tapRow(0);
    editor()->txtPrefix()->setText(QStringLiteral("1800"));
    tapBack();
    QFile kept(copy);
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), truncated);
    EXPECT_EQ(onDisk(), (QVariantMap{{"1800", qint64(0)}}));
    EXPECT_EQ(posts(), 1);
    EXPECT_TRUE(alerts.items().empty());

    // Kept once: later saves replace the readable file as usual.
    tap(nav()->leftButton());
    tapDeleteControl(0);
    tapDeleteConfirmation(0);
    EXPECT_EQ(onDisk(), QVariantMap());
    EXPECT_EQ(QFileInfo(rulesPath()).dir().entryList(QDir::Files).size(), 2);
    EXPECT_EQ(posts(), 2);
}

// When the unreadable file cannot be kept aside (here its copy's name would be too long for the
// file system), nothing is written or announced, the user is told, and the list keeps the change.
TEST_F(LanternbookApp, ASaveThatCannotKeepTheUnreadableFileWritesNothing)
{
    // The name has 246 characters, which common file systems with a limit of 255 bytes accept. The
    // copy's name adds ".unreadable-", a date and a time, 27 more, and at 273 exceeds it.
    const QString path = root.filePath(QString(240, QLatin1Char('r')) + QStringLiteral(".plist"));
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("bplist00 cut short");
    }
    app = std::make_unique<LanternbookAppDelegate>(path, &center, &alerts, book.get());
    ASSERT_TRUE(app->applicationDidFinishLaunching());
    settle();
    tap(button(app->window(), "alertButton0"));
    tap(button(app->window(), "alertButton0"));
    // The rule is opened and taken back without typing, so its prefix is still "+", which is
    // stored as "1". That is the row expected at the end.
    tap(nav()->rightButton());
    tapRow(0);
    tapBack();

    const auto items = alerts.items();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].title, QStringLiteral("Ringvane Pro Rules"));
    // The name of the copy contains the current time, as no fixed clock is passed here, so only
    // the text around it is compared.
    EXPECT_TRUE(items[0].message.startsWith(
        QStringLiteral("Your rules were not saved: the unreadable rules file could not be kept as ")))
        << items[0].message.toStdString();
    EXPECT_TRUE(items[0].message.contains(QStringLiteral("(File name too long)"))) << items[0].message.toStdString();
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), QByteArray("bplist00 cut short"));
    // The folder holds the address book and the rules file and nothing else: no copy and no
    // half-written file.
    EXPECT_EQ(QDir(root.path()).entryList(QDir::Files), (QStringList{"contacts.vcf", QFileInfo(path).fileName()}));
    EXPECT_EQ(posts(), 0);
    EXPECT_EQ(rows(), QStringList{"1|Carrier"});
}

// A save that cannot write (the disk is full) writes and announces nothing and says why, for
// an edit taken back and for a deleted row alike; the list keeps the change and the file stays as
// it was, to the byte, with nothing left beside it: an unreadable file is still at its name, its
// copy gone again. The first save once there is room writes it (and keeps the unreadable file).
struct FullDiskCase {
    const char *name;
    QByteArray bytes;   // the rules file at start
    QVariantMap rules;  // what the list shows of it
    const char *keptAs; // where the first save that writes keeps it; nullptr: nowhere
};

class LanternbookFullDisk : public LanternbookApp, public ::testing::WithParamInterface<FullDiskCase> {
protected:
    static QByteArray bytesOf(const QString &path)
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    }
    QStringList filesBeside() const
    {
        return QDir(QFileInfo(rulesPath()).absolutePath()).entryList(QDir::Files | QDir::Hidden | QDir::System);
    }
};

TEST_P(LanternbookFullDisk, ASaveThatCannotWriteSaysWhyAndTheNextOneWrites)
{
    const FullDiskCase &c = GetParam();
    const QString folder = QFileInfo(rulesPath()).absolutePath();
    ASSERT_TRUE(QDir().mkpath(folder));
    testing_support::Tmpfs disk(folder);
    if (!disk.mounted())
        GTEST_SKIP() << "a 128 KB tmpfs cannot be mounted here (" << disk.why().toStdString()
                     << "); mounting needs root and a mount namespace that allows it";
    {
        QFile f(rulesPath());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_EQ(f.write(c.bytes), c.bytes.size());
    }
    ASSERT_TRUE(disk.fill());
    const QDateTime found(QDate(2026, 12, 15), QTime(9, 30, 5));
    app = std::make_unique<LanternbookAppDelegate>(rulesPath(), &center, &alerts, book.get(), [&] { return found; });
    ASSERT_TRUE(app->applicationDidFinishLaunching());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(app->window()));
    settle();
    for (size_t shown = alerts.items().size(); shown > 0; --shown)
        tap(button(app->window(), "alertButton0"));
    ASSERT_TRUE(alerts.items().empty());

    QVariantMap edited = c.rules;
    edited.insert(QStringLiteral("1800"), qint64(0));
    const auto notSaved = [&](const char *step) {
        SCOPED_TRACE(step);
        const auto items = alerts.items();
        ASSERT_EQ(items.size(), 1u);
        EXPECT_EQ(items[0].title, QStringLiteral("Ringvane Pro Rules"));
        EXPECT_EQ(items[0].message, QStringLiteral("Your rules were not saved: cannot write %1: No space left on device. "
                                                   "Your changes stay in the list and are saved with the next change.")
                                        .arg(rulesPath()));
        EXPECT_EQ(items[0].buttons, QStringList{"Dismiss"});
        EXPECT_EQ(list()->table().rules(), edited);
        EXPECT_EQ(bytesOf(rulesPath()), c.bytes);
        EXPECT_EQ(filesBeside(), (QStringList{"filler", "rules.plist"}));
        EXPECT_EQ(posts(), 0);
        tap(button(app->window(), "alertButton0"));
    };

    tap(nav()->rightButton());
    tapRow(list()->table().rowOf(QStringLiteral("+")));
    editor()->txtPrefix()->setText(QStringLiteral("1800"));
    tapBack();
    notSaved("an edit taken back");

    tap(nav()->rightButton());
    tap(nav()->leftButton());
    tapDeleteControl(0);
    tapDeleteConfirmation(0);
    notSaved("a row deleted");
    tap(nav()->leftButton());

    ASSERT_TRUE(disk.makeRoom());
    tapRow(list()->table().rowOf(QStringLiteral("1800")));
    tapBack();
    EXPECT_TRUE(alerts.items().empty());
    EXPECT_EQ(onDisk(), edited);
    EXPECT_EQ(posts(), 1);
    QStringList files{"rules.plist"};
    if (c.keptAs) {
        files << QLatin1String(c.keptAs);
        EXPECT_EQ(bytesOf(QDir(folder).filePath(QLatin1String(c.keptAs))), c.bytes);
    }
    EXPECT_EQ(filesBeside(), files);
}

INSTANTIATE_TEST_SUITE_P(
    Files, LanternbookFullDisk,
    ::testing::Values(FullDiskCase{"Readable", rv::plist::toXml(QVariantMap{{"1212", qint64(1)}}),
                                   QVariantMap{{"1212", qint64(1)}}, nullptr},
                      FullDiskCase{"Unreadable", "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>1212",
                                   QVariantMap(), "rules.unreadable-20261215-093005.plist"}),
    [](const auto &info) { return std::string(info.param.name); });

// The unreadable file's name is too long for a line of the alert: it breaks after a '.' or a
// '-' in it, never inside a part of it ("…rules.u" / "nreadable-…"), and the box stays on the
// screen.
TEST_F(LanternbookApp, ALongFileNameInAnAlertBreaksAfterADotOrADash)
{
    const QString path = root.filePath(QStringLiteral("Preferences/com.fernhollow.RingvanePro.rules.plist"));
    ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("bplist00 cut short");
    }
    app = std::make_unique<LanternbookAppDelegate>(path, &center, &alerts, book.get(),
                                                   [] { return QDateTime(QDate(2026, 12, 15), QTime(9, 30, 5)); });
    ASSERT_TRUE(app->applicationDidFinishLaunching());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(app->window()));
    settle();
    auto *overlay = app->window()->findChild<AlertOverlay *>();
    ASSERT_NE(overlay, nullptr);
    const QStringList lines = overlay->messageLines();
    const QString name = QStringLiteral("com.fernhollow.RingvanePro.rules.unreadable-20261215-093005.plist");
    ASSERT_EQ(lines.join(QString()), alerts.items().back().message);
    int inName = 0;
    for (qsizetype i = 0; i + 1 < lines.size(); ++i) {
        if (lines[i].endsWith(QLatin1Char(' ')))
            continue;
        SCOPED_TRACE(lines[i].toStdString() + " / " + lines[i + 1].toStdString());
        EXPECT_TRUE(QStringLiteral(".-/").contains(lines[i].back())); // a folder's path breaks after '/' anyway
        inName += name.contains(lines[i].section(QLatin1Char(' '), -1) + lines[i + 1].section(QLatin1Char(' '), 0, 0));
    }
    EXPECT_GE(inName, 1); // the name did not fit on one line
    auto *box = app->window()->findChild<QWidget *>(QStringLiteral("alertBox"));
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(app->window()->rect().contains(QRect(box->mapTo(app->window(), QPoint()), box->size())));
}

TEST_F(LanternbookApp, SegmentsShowTheModeAndNeverBothHoldASelection)
{
    launch(std::nullopt);
    DialRuleViewController *e = editor();
    // Modes 0 to 2 select that segment of the first control, modes 3 and 4 segment mode - 3 of the
    // second. Other values select nothing and read back as -1, so 5 and -2 are not kept.
    const struct {
        qint32 mode;
        int seg, seg2;
        qint32 readBack;
    } table[] = {{0, 0, -1, 0},   {1, 1, -1, 1},   {2, 2, -1, 2},   {3, -1, 0, 3},
                 {4, -1, 1, 4},   {-1, -1, -1, -1}, {5, -1, -1, -1}, {-2, -1, -1, -1}};
    for (const auto &row : table) {
        e->setPrefix(QStringLiteral("1"), row.mode);
        EXPECT_EQ(e->segMode()->selectedSegmentIndex(), row.seg) << row.mode;
        EXPECT_EQ(e->segMode2()->selectedSegmentIndex(), row.seg2) << row.mode;
        EXPECT_EQ(e->mode(), row.readBack) << row.mode;
    }

    tap(nav()->rightButton());
    tapRow(0);
    // Each tap builds on the state the one before it left, moving between the controls in both
    // directions. The repeated tap on segment 0 shows that a selected segment stays selected.
    const struct {
        SegmentedControl *control;
        int segment;
        qint32 mode;
    } taps[] = {{e->segMode(), 1, 1}, {e->segMode2(), 0, 3}, {e->segMode2(), 1, 4},
                {e->segMode(), 0, 0}, {e->segMode(), 0, 0},  {e->segMode2(), 0, 3}};
    for (const auto &t : taps) {
        tap(t.control->segment(t.segment));
        EXPECT_EQ(e->mode(), t.mode);
        // At least one control is without a selection after every tap; two selections would make
        // the mode ambiguous.
        EXPECT_TRUE(e->segMode()->selectedSegmentIndex() < 0 || e->segMode2()->selectedSegmentIndex() < 0);
    }
}

struct PickCase {
    const char *name;
    const char *person;      // nullptr: the user cancels
    int phone;               // the number tapped in the details, -1 none
    bool detailsShown;       // the picker goes on to the person's numbers
    const char *prefix;      // the field afterwards
    const char *storedKey;   // the key after going back
};

// LanternbookApp is already a test class, so the parameter comes in through WithParamInterface,
// which adds no second test base.
class LanternbookContactPick : public LanternbookApp, public ::testing::WithParamInterface<PickCase> {};

TEST_P(LanternbookContactPick, FillsThePrefixFromTheChosenNumber)
{
    const PickCase &c = GetParam();
    // The rule starts with mode 2, and the final comparison expects it still there: picking a
    // contact changes only the prefix.
    launch(QVariantMap{{"1800", qint64(2)}});
    tapRow(0);
    tap(editor()->addContactButton());
    rv::PeoplePicker *picker = editor()->abContactPicker();
    ASSERT_TRUE(picker->isVisible());
    EXPECT_EQ(picker->geometry(), app->window()->rect()); // over the navigation bar too

    if (!c.person) {
        tap(button(picker, "cancel"));
    } else {
        // The row is looked up by name, so the cases do not depend on the order of the picker's
        // list. An unknown name leaves -1 and fails the check below.
        int row = -1;
        for (int i = 0; i < picker->people().size(); ++i)
            if (picker->people().at(i).name == QString::fromUtf8(c.person))
                row = i;
        ASSERT_GE(row, 0) << c.person;
        tapItem(picker->findChild<QListWidget *>("people"), row);
        // Somebody with exactly one number is taken at once and the picker closes; with none or
        // several it stays open and shows the details.
        EXPECT_EQ(picker->isVisible() && picker->isShowingDetails(), c.detailsShown);
        if (c.phone >= 0)
            tapItem(picker->findChild<QListWidget *>("phones"), c.phone);
        // Still open when the person has no number to tap; cancelling then leaves the prefix as it
        // was.
        if (picker->isVisible())
            tap(button(picker, "cancel"));
    }
    EXPECT_FALSE(picker->isVisible());
    EXPECT_EQ(editor()->txtPrefix()->text(), QLatin1String(c.prefix));
    tapBack();
    EXPECT_EQ(onDisk(), (QVariantMap{{QLatin1String(c.storedKey), qint64(2)}}));
}

// The field gets the international form and the file the dialed form. "(212) 555-1212" becomes
// "+12125551212" and is stored without the plus. "0049 30 1234567" loses its 00, becomes
// "+49301234567" and is stored with 011 in front. Phone 1 is the second number, the one labelled
// work.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, LanternbookContactPick,
    ::testing::Values(PickCase{"Cancel", nullptr, -1, false, "1800", "1800"},
                      PickCase{"OneNumber", "Jane Appleseed", -1, false, "+12125551212", "12125551212"},
                      PickCase{"NoNumberShowsDetails", "Bob Nonumber", -1, true, "1800", "1800"},
                      PickCase{"SeveralNumbersPickOne", "Carol Multiple", 1, true, "+442079460000", "011442079460000"},
                      PickCase{"ExitPrefixDropped", "Dieter M\u00fcller", -1, false, "+49301234567", "01149301234567"}),
    [](const auto &info) { return std::string(info.param.name); });

// A root that is not there is refused with its reason, which the program also shows in a box
// when a desktop started it; a typing mistake is only a usage error.
TEST(LanternbookLaunch, AMissingRootIsRefusedWithAReasonADesktopCanShow)
{
    QString refusal;
    const auto missing = lanternbook::launch({QStringLiteral("--root"), QStringLiteral("/nonexistent/ringvane-root")}, &refusal);
    ASSERT_TRUE(std::holds_alternative<int>(missing));
    EXPECT_EQ(std::get<int>(missing), 2);
    EXPECT_TRUE(refusal.contains(QLatin1String("/nonexistent/ringvane-root (from --root) does not exist"))) << refusal.toStdString();
    EXPECT_TRUE(refusal.contains(QLatin1String("ringvane --root /nonexistent/ringvane-root device start"))) << refusal.toStdString();

    QString none;
    const auto mistyped = lanternbook::launch({QStringLiteral("--no-such-option")}, &none);
    ASSERT_TRUE(std::holds_alternative<int>(mistyped));
    EXPECT_EQ(std::get<int>(mistyped), 2);
    EXPECT_TRUE(none.isEmpty());
}

} // namespace
