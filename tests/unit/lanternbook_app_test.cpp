// The editor driven as a user would: taps on what is on screen, typing into the field.
#include "DialRuleViewController.h"
#include "Fakes.h"
#include "LanternbookAppDelegate.h"
#include "NavigationController.h"
#include "RootViewController.h"
#include "addressbook/AddressBook.h"
#include "foundation/PropertyList.h"
#include "uikit/AlertCenter.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

using namespace lanternbook;

namespace {

constexpr auto kNotification = "com.fernhollow.RingvaneProRulesChangedNotification";

class LanternbookApp : public ::testing::Test {
protected:
    void SetUp() override
    {
        book = std::make_unique<rv::AddressBook>(root.filePath("contacts.vcf"));
        QFile::copy(QStringLiteral(RINGVANE_FIXTURES_DIR "/lanternbook-contacts.vcf"), book->path());
    }

    // Launches on the given rules file content (nothing: no file) and dismisses the launch alert.
    void launch(std::optional<QVariantMap> rules)
    {
        if (rules) {
            ASSERT_TRUE(rv::plist::writeFile(rulesPath(), *rules));
        }
        app = std::make_unique<LanternbookAppDelegate>(rulesPath(), &center, &alerts, book.get());
        ASSERT_TRUE(app->applicationDidFinishLaunching());
        ASSERT_TRUE(QTest::qWaitForWindowExposed(app->window()));
        settle();
        ASSERT_EQ(alerts.items().size(), 1u);
        tap(button(app->window(), "alertButton0"));
        ASSERT_TRUE(alerts.items().empty());
    }

    QString rulesPath() const { return root.filePath("Preferences/rules.plist"); }
    std::optional<QVariantMap> onDisk() const { return rv::plist::readDictionary(rulesPath()); }
    int posts() const { return center.count(QLatin1String(kNotification)); }
    RootViewController *list() const { return app->rootViewController(); }
    DialRuleViewController *editor() const { return list()->dialRuleViewController(); }
    NavigationController *nav() const { return app->navigationController(); }

    static void settle()
    {
        for (int i = 0; i < 3; ++i)
            QApplication::processEvents();
    }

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
        QTest::mouseClick(target, Qt::LeftButton, {}, target->mapFrom(window, pos));
        settle();
    }
    void tap(QWidget *w)
    {
        ASSERT_NE(w, nullptr);
        ASSERT_TRUE(w->isVisible()) << w->objectName().toStdString();
        tapWindowAt(w->mapTo(app->window(), w->rect().center()));
    }
    void tapItem(QListWidget *view, int row)
    {
        ASSERT_LT(row, view->count());
        const QRect r = view->visualItemRect(view->item(row));
        tapWindowAt(view->viewport()->mapTo(app->window(), r.center()));
    }
    void tapRow(int row) { tapItem(list()->tableView(), row); }
    void tapBack() { tap(nav()->backButton()); }

    // Each row as "prefix|mode name" in screen order.
    QStringList rows() const
    {
        QStringList shown;
        QListWidget *view = list()->tableView();
        for (int i = 0; i < view->count(); ++i) {
            QWidget *cell = view->itemWidget(view->item(i));
            shown << cell->findChild<QLabel *>("textLabel")->text() + QLatin1Char('|') +
                         cell->findChild<QLabel *>("detailTextLabel")->text();
        }
        return shown;
    }
    QWidget *cell(int row) const { return list()->tableView()->itemWidget(list()->tableView()->item(row)); }

    QTemporaryDir root;
    testing_support::InMemoryNotificationCenter center;
    rv::AlertCenter alerts;
    std::unique_ptr<rv::AddressBook> book;
    std::unique_ptr<LanternbookAppDelegate> app;
};

TEST_F(LanternbookApp, LaunchAlertCoversTheListUntilDismissed)
{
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
    launch(QVariantMap{{"2", qint64(3)}, {"13", qint64(0)}, {"1999", qint64(2)}, {"1212", qint64(1)},
                       {"1800", qint64(-1)}, {"011", qint64(4)}});
    EXPECT_EQ(rows(), (QStringList{"011|Ask Before Dialing", "1212|GV Direct Dial", "13|Carrier", "1800|(Unknown)",
                                   "1999|GV Call Back", "2|GV Offline Dial"}));
    EXPECT_NE(cell(0)->findChild<QLabel *>("chevron"), nullptr);
}

TEST_F(LanternbookApp, AddOpenEditAndGoBackStoresTheCanonicalKey)
{
    launch(QVariantMap{{"1800", qint64(0)}});
    tap(nav()->rightButton());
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
    EXPECT_EQ(editor()->segMode()->selectedSegmentIndex(), 0);
    EXPECT_EQ(editor()->segMode2()->selectedSegmentIndex(), -1);
    EXPECT_EQ(QApplication::focusWidget(), editor()->txtPrefix());

    editor()->txtPrefix()->clear();
    QTest::keyClicks(editor()->txtPrefix(), QStringLiteral("(212) 555"));
    tap(editor()->segMode2()->segment(1));
    EXPECT_EQ(editor()->segMode()->selectedSegmentIndex(), -1);
    EXPECT_EQ(editor()->mode(), 4);
    EXPECT_EQ(posts(), 0);

    tapBack();
    EXPECT_EQ(nav()->topViewController(), list());
    EXPECT_EQ(rows(), (QStringList{"1212555|Ask Before Dialing", "1800|Carrier"}));
    EXPECT_EQ(onDisk(), (QVariantMap{{"1212555", qint64(4)}, {"1800", qint64(0)}}));
    EXPECT_EQ(posts(), 1);
}

TEST_F(LanternbookApp, TakingBackOntoAnExistingKeyReplacesThatRule)
{
    launch(QVariantMap{{"1212", qint64(1)}, {"1800", qint64(0)}});
    tapRow(1);
    editor()->txtPrefix()->clear();
    QTest::keyClicks(editor()->txtPrefix(), QStringLiteral("+1 212"));
    tap(editor()->segMode()->segment(2));
    tapBack();
    EXPECT_EQ(rows(), QStringList{"1212|GV Call Back"});
    EXPECT_EQ(onDisk(), (QVariantMap{{"1212", qint64(2)}}));
}

TEST_F(LanternbookApp, NoModeChosenIsStoredAsUnknown)
{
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
    tap(nav()->leftButton());
    EXPECT_EQ(nav()->leftButton()->defaultAction(), list()->doneButton());
    EXPECT_FALSE(nav()->rightButton()->isVisible());

    tapRow(0); // rows do not open while the delete controls show
    EXPECT_EQ(nav()->topViewController(), list());

    tap(cell(0)->findChild<QAbstractButton *>("deleteControl"));
    tap(cell(0)->findChild<QAbstractButton *>("deleteConfirmation"));
    EXPECT_TRUE(rows().isEmpty());
    const auto saved = onDisk();
    ASSERT_TRUE(saved.has_value());
    EXPECT_TRUE(saved->isEmpty());
    EXPECT_EQ(posts(), 1);

    tap(nav()->leftButton());
    EXPECT_EQ(nav()->leftButton()->defaultAction(), list()->editButton());
    EXPECT_EQ(nav()->rightButton()->defaultAction(), list()->addButton());
}

TEST_F(LanternbookApp, SegmentsShowTheModeAndNeverBothHoldASelection)
{
    launch(std::nullopt);
    DialRuleViewController *e = editor();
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
    const struct {
        SegmentedControl *control;
        int segment;
        qint32 mode;
    } taps[] = {{e->segMode(), 1, 1}, {e->segMode2(), 0, 3}, {e->segMode2(), 1, 4},
                {e->segMode(), 0, 0}, {e->segMode(), 0, 0},  {e->segMode2(), 0, 3}};
    for (const auto &t : taps) {
        tap(t.control->segment(t.segment));
        EXPECT_EQ(e->mode(), t.mode);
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

class LanternbookContactPick : public LanternbookApp, public ::testing::WithParamInterface<PickCase> {};

TEST_P(LanternbookContactPick, FillsThePrefixFromTheChosenNumber)
{
    const PickCase &c = GetParam();
    launch(QVariantMap{{"1800", qint64(2)}});
    tapRow(0);
    tap(editor()->addContactButton());
    rv::PeoplePicker *picker = editor()->abContactPicker();
    ASSERT_TRUE(picker->isVisible());
    EXPECT_EQ(picker->geometry(), app->window()->rect()); // over the navigation bar too

    if (!c.person) {
        tap(button(picker, "cancel"));
    } else {
        int row = -1;
        for (int i = 0; i < picker->people().size(); ++i)
            if (picker->people().at(i).name == QString::fromUtf8(c.person))
                row = i;
        ASSERT_GE(row, 0) << c.person;
        tapItem(picker->findChild<QListWidget *>("people"), row);
        EXPECT_EQ(picker->isVisible() && picker->isShowingDetails(), c.detailsShown);
        if (c.phone >= 0)
            tapItem(picker->findChild<QListWidget *>("phones"), c.phone);
        if (picker->isVisible())
            tap(button(picker, "cancel"));
    }
    EXPECT_FALSE(picker->isVisible());
    EXPECT_EQ(editor()->txtPrefix()->text(), QLatin1String(c.prefix));
    tapBack();
    EXPECT_EQ(onDisk(), (QVariantMap{{QLatin1String(c.storedKey), qint64(2)}}));
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, LanternbookContactPick,
    ::testing::Values(PickCase{"Cancel", nullptr, -1, false, "1800", "1800"},
                      PickCase{"OneNumber", "Jane Appleseed", -1, false, "+12125551212", "12125551212"},
                      PickCase{"NoNumberShowsDetails", "Bob Nonumber", -1, true, "1800", "1800"},
                      PickCase{"SeveralNumbersPickOne", "Carol Multiple", 1, true, "+442079460000", "011442079460000"},
                      PickCase{"ExitPrefixDropped", "Dieter M\u00fcller", -1, false, "+49301234567", "01149301234567"}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
