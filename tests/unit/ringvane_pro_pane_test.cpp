// The Settings app's Ringvane Pro pane driven in-process as a user would: its rows come from the
// settings table, each change goes to the file whole (keeping what the pane does not know) with
// the notifications the tweak's readers observe, secrets never reach a widget, and the pane is
// drawn as a phone's grouped settings.
#include "Fakes.h"
#include "NotificationRedirect.h"
#include "RingvaneProPane.h"
#include "SettingsApp.h"
#include "SettingsSchema.h"
#include "Switch.h"
#include "foundation/PropertyList.h"
#include "uikit/AlertCenter.h"

#include <QComboBox>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QTemporaryDir>
#include <QJsonDocument>
#include <QTest>

#include <gtest/gtest.h>

namespace {

using host::RingvaneProPane;
using SetResult = RingvaneProPane::SetResult;

const QString kSettingsName = QLatin1String(notifications::kSettings);
const QString kOmni = QLatin1String(notifications::kOmniChange);
const QString kAuth = QLatin1String(notifications::kAuthCheck);

class Pane : public ::testing::Test {
protected:
    QString path() const { return dir.filePath(QStringLiteral("Preferences/com.fernhollow.Ringvane.plist")); }
    void write(const QVariantMap &file) { ASSERT_TRUE(rv::plist::writeFile(path(), file)); }
    QVariantMap stored() const { return rv::plist::readDictionary(path()).value_or(QVariantMap{{"unreadable", true}}); }
    void open()
    {
        pane = std::make_unique<RingvaneProPane>(path(), &center, &alerts);
        pane->resize(RingvaneProPane::kWidth, 568);
    }
    QString shown(const QString &key) const
    {
        for (const QJsonValue &r : pane->rows())
            if (r[QStringLiteral("key")].toString() == key)
                return r[QStringLiteral("value")].toString();
        return QStringLiteral("(no row)");
    }

    QTemporaryDir dir;
    testing_support::InMemoryNotificationCenter center;
    rv::AlertCenter alerts;
    std::unique_ptr<RingvaneProPane> pane;
};

TEST_F(Pane, EveryKeyOfTheTableHasTheControlItsTypeCallsFor)
{
    open();
    const QJsonArray rows = pane->rows();
    ASSERT_EQ(rows.size(), qsizetype(settings::keys().size()));
    // Grouped as a phone's settings, each group once, in this order.
    QStringList groups;
    for (const QJsonValue &r : rows)
        if (groups.isEmpty() || groups.last() != r[QStringLiteral("group")].toString())
            groups << r[QStringLiteral("group")].toString();
    EXPECT_EQ(groups, (QStringList{"Account", "Dialing", "Ask Menu", "Callback", "Offline", "Advanced"}));

    for (const settings::Key &key : settings::keys()) {
        SCOPED_TRACE(key.name);
        QWidget *control = pane->control(QLatin1String(key.name));
        ASSERT_NE(control, nullptr);
        if (key.type == settings::KeyType::Boolean) {
            EXPECT_NE(qobject_cast<host::Switch *>(control), nullptr);
        } else if (key.type == settings::KeyType::Integer) {
            auto *picker = qobject_cast<QComboBox *>(control);
            ASSERT_NE(picker, nullptr);
            QStringList offered;
            for (int i = 0; i < picker->count(); ++i)
                offered << picker->itemText(i);
            QStringList expected;
            for (const settings::Choice &c : settings::choices(key))
                expected << QLatin1String(c.title);
            EXPECT_EQ(offered, expected);
        } else {
            EXPECT_NE(qobject_cast<QLineEdit *>(control), nullptr);
        }
    }
    EXPECT_TRUE(qobject_cast<QComboBox *>(pane->control("automode"))->findText("Off") >= 0);
    EXPECT_EQ(qobject_cast<QComboBox *>(pane->control("dirdialbackup"))->count(), 3);

    // The keyboard each text asks for; secrets in secure fields.
    const struct {
        const char *key;
        Qt::InputMethodHints hints;
        QLineEdit::EchoMode echo;
    } fields[] = {
        {"username", Qt::ImhEmailCharactersOnly | Qt::ImhNoAutoUppercase, QLineEdit::Normal},
        {"password", Qt::ImhSensitiveData | Qt::ImhHiddenText | Qt::ImhNoPredictiveText, QLineEdit::Password},
        {"phoneNumber", Qt::ImhDialableCharactersOnly, QLineEdit::Normal},
        {"callbackNumber", Qt::ImhDialableCharactersOnly, QLineEdit::Normal},
        {"offlineGVNumber", Qt::ImhDialableCharactersOnly, QLineEdit::Normal},
        {"offlinePinCode", Qt::ImhDigitsOnly | Qt::ImhSensitiveData | Qt::ImhHiddenText, QLineEdit::Password},
    };
    for (const auto &f : fields) {
        SCOPED_TRACE(f.key);
        auto *field = qobject_cast<QLineEdit *>(pane->control(QLatin1String(f.key)));
        ASSERT_NE(field, nullptr);
        EXPECT_EQ(field->inputMethodHints() & f.hints, f.hints);
        EXPECT_EQ(field->echoMode(), f.echo);
    }
}

TEST_F(Pane, EachChangeRewritesTheWholeFileKeepingUnknownKeysAndPostsWhatItCallsFor)
{
    write({{"futureKey", "kept"}, {"defaultmode", 4}, {"automode", 2}, {"offlineGVNumber", "(646) 555-0000"},
           {"username", "old@example.com"}});
    open();
    const struct {
        const char *title;
        const char *value;
        const char *key;
        QVariant stored; // invalid: removed
        QStringList posted;
    } cases[] = {
        {"Dialing Mode", "GV Call Back", "defaultmode", qint64(2), {kSettingsName}},
        {"Auto-Dial Mode", "Off", "automode", qint64(-1), {kSettingsName}},
        {"Direct Dial Backup", "No Fallback", "dirdialbackup", qint64(-1), {kSettingsName}},
        {"Dial Everywhere", "off", "omnigv", false, {kSettingsName, kOmni}},
        {"Check Account", "on", "authcheck", true, {kSettingsName, kAuth}},
        {"Check Account", "off", "authcheck", false, {kSettingsName, kAuth}},
        {"Offer Carrier", "no", "custom_carrier", false, {kSettingsName}},
        {"User Name", "demo@example.com", "username", QStringLiteral("demo@example.com"), {kSettingsName}},
        // Stored as typed: the tweak's own alert tells the user it cannot work.
        {"iPhone Number", "555", "phoneNumber", QStringLiteral("555"), {kSettingsName}},
        {"GV Number", "", "offlineGVNumber", QVariant(), {kSettingsName}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.title) + " = " + c.value);
        const QStringList before = center.posted();
        ASSERT_EQ(pane->set(QLatin1String(c.title), QLatin1String(c.value), nullptr), SetResult::Done);
        const QVariantMap file = stored();
        EXPECT_EQ(file.value(QLatin1String(c.key)), c.stored);
        EXPECT_EQ(file.value("futureKey"), QVariant("kept"));
        EXPECT_EQ(center.posted().mid(before.size()), c.posted);
        EXPECT_EQ(QFile(path()).permissions() & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());
    }
    // Setting a switch to what it shows changes nothing and tells no one.
    const qsizetype posts = center.posted().size();
    ASSERT_EQ(pane->set("Dial Everywhere", "off", nullptr), SetResult::Done);
    EXPECT_EQ(center.posted().size(), posts);
    // A tap toggles.
    ASSERT_TRUE(pane->tap("Dial Everywhere"));
    EXPECT_EQ(stored().value("omnigv"), QVariant(true));
    EXPECT_EQ(shown("omnigv"), "on");
}

TEST_F(Pane, WrongValuesAndTitlesAreRefusedWithTheReasonAndNothingIsWritten)
{
    write({{"defaultmode", 9}});
    open();
    // A value no choice stands for shows as it is and stays until the user picks one.
    EXPECT_EQ(shown("defaultmode"), "Unknown (9)");
    QString why;
    EXPECT_EQ(pane->set("Dialing Mode", "Fax", &why), SetResult::BadValue);
    EXPECT_TRUE(why.contains("Ask Before Dialing")) << why.toStdString();
    EXPECT_EQ(pane->set("Enabled", "maybe", &why), SetResult::BadValue);
    EXPECT_EQ(pane->set("No Such Row", "on", &why), SetResult::NoSuchRow);
    EXPECT_FALSE(pane->tap("Dialing Mode")) << "only switches toggle on a tap";
    EXPECT_EQ(stored(), (QVariantMap{{"defaultmode", 9}}));
    EXPECT_TRUE(center.posted().isEmpty());

    // A file that is there but cannot be read is never replaced; the user is told.
    QFile broken(path());
    ASSERT_TRUE(broken.open(QIODevice::WriteOnly | QIODevice::Truncate));
    broken.write("<plist><dict><key>defaultmode");
    broken.close();
    pane->reload();
    // Not done: the one who set it hears so too (`phone set` exits 1 with the reason).
    QString notSaved;
    ASSERT_EQ(pane->set("Enabled", "off", &notSaved), SetResult::NotSaved);
    EXPECT_TRUE(notSaved.contains("not saved")) << notSaved.toStdString();
    ASSERT_EQ(alerts.items().size(), 1u);
    EXPECT_EQ(alerts.items()[0].title, "Settings");
    EXPECT_TRUE(alerts.items()[0].message.contains("not saved")) << alerts.items()[0].message.toStdString();
    ASSERT_TRUE(broken.open(QIODevice::ReadOnly));
    EXPECT_EQ(broken.readAll(), QByteArray("<plist><dict><key>defaultmode"));
    EXPECT_TRUE(center.posted().isEmpty());
}

TEST_F(Pane, SecretsNeverReachAWidgetAndOnlyTheirPresenceIsShown)
{
    const QString password = QStringLiteral("hunter2-secret");
    write({{"password", password}, {"offlinePinCode", "9876"}});
    open();
    EXPECT_EQ(shown("password"), "set");
    EXPECT_EQ(shown("offlinePinCode"), QLatin1String(settings::kMask));
    const auto nowhere = [&](const QString &secret) {
        for (const QLineEdit *e : pane->findChildren<QLineEdit *>())
            if (e->text().contains(secret) || e->placeholderText().contains(secret) || e->displayText().contains(secret))
                return false;
        for (const QLabel *l : pane->findChildren<QLabel *>())
            if (l->text().contains(secret))
                return false;
        return !QString::fromUtf8(QJsonDocument(pane->rows()).toJson()).contains(secret);
    };
    EXPECT_TRUE(nowhere(password));
    EXPECT_TRUE(nowhere(QStringLiteral("9876")));

    // What the user types replaces it; the field is emptied again.
    ASSERT_EQ(pane->set("Password", "n3w-pass", nullptr), SetResult::Done);
    EXPECT_EQ(stored().value("password"), QVariant("n3w-pass"));
    EXPECT_TRUE(nowhere(QStringLiteral("n3w-pass")));
    // Emptied, it is removed.
    ASSERT_EQ(pane->set("PIN", "", nullptr), SetResult::Done);
    EXPECT_FALSE(stored().contains("offlinePinCode"));
    EXPECT_EQ(shown("offlinePinCode"), "");
    ASSERT_EQ(pane->set("Password", "", nullptr), SetResult::Done);
    EXPECT_EQ(shown("password"), "unset");
}

TEST_F(Pane, AChangeByAnotherWriterShowsWhileThePaneIsOpen)
{
    write({{"defaultmode", 4}});
    open();
    EXPECT_EQ(shown("defaultmode"), "Ask Before Dialing");
    settings::SettingsWriter other(path());
    ASSERT_EQ(other.apply({{"defaultmode", qint64(0)}, {"useGoogleTalk", true}}).status, settings::WriteOutcome::Status::Written);
    QTRY_COMPARE_WITH_TIMEOUT(shown("defaultmode"), QStringLiteral("Carrier"), 5000);
    EXPECT_EQ(shown("useGoogleTalk"), "on");
    EXPECT_TRUE(center.posted().isEmpty()) << "showing the file writes nothing";
}

// Pixels of the pane as the user sees it: grouped rows on the grey of a phone's settings.
QColor at(const QImage &image, QPoint p)
{
    return image.pixelColor(p);
}

TEST_F(Pane, IsDrawnAsGroupedRowsWithSwitchesAgainstTheRightEdge)
{
    write({{"thisTweak", true}, {"authcheck", false}});
    open();
    pane->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(pane.get()));
    const QImage shot = pane->grab().toImage();
    ASSERT_EQ(shot.width(), RingvaneProPane::kWidth);
    const auto inPane = [&](QWidget *w) { return QRect(w->mapTo(pane.get(), QPoint(0, 0)), w->size()); };
    const auto control = [&](const char *key) { return inPane(pane->control(QLatin1String(key))); };
    const QColor grey(0xf2, 0xf2, 0xf7);
    const QColor white(Qt::white);
    const QColor hairline(0xc8, 0xc7, 0xcc);

    // The first group's header on grey, then its first row in white across the whole width.
    QWidget *userRow = pane->control("username")->parentWidget();
    const QRect userName = inPane(userRow);
    EXPECT_EQ(userName.height(), RingvaneProPane::kRowHeight);
    EXPECT_EQ(userName.width(), RingvaneProPane::kWidth);
    EXPECT_EQ(at(shot, QPoint(4, userName.top() - 4)), grey);
    EXPECT_EQ(at(shot, QPoint(4, userName.center().y())), white);
    // Its hairline starts at the inset, except under a group's last row.
    EXPECT_EQ(at(shot, QPoint(40, userName.bottom())), hairline);
    EXPECT_EQ(at(shot, QPoint(4, userName.bottom())), white);

    // Switches sit 16 points from the right edge: green when on, grey when off.
    for (const auto &[key, colour] : {std::pair{"thisTweak", QColor(0x34, 0xc7, 0x59)}, std::pair{"authcheck", QColor(0xe5, 0xe5, 0xea)}}) {
        SCOPED_TRACE(key);
        const QRect s = control(key);
        ASSERT_TRUE(shot.rect().contains(s)) << "in the first screenful";
        EXPECT_EQ(s.right(), RingvaneProPane::kWidth - 16 - 1);
        EXPECT_EQ(s.size(), QSize(host::Switch::kWidth, host::Switch::kHeight));
        // The track's middle, on the side the knob has left.
        const QPoint track = key == std::string("thisTweak") ? QPoint(s.left() + 8, s.center().y())
                                                             : QPoint(s.right() - 8, s.center().y());
        EXPECT_EQ(at(shot, track), colour);
    }
    // The title is drawn in dark text on the row's left.
    const QRect title = inPane(userRow->findChild<QLabel *>());
    EXPECT_EQ(title.left(), 16);
    bool dark = false;
    for (int x = title.left(); x < title.right() && !dark; ++x)
        dark = at(shot, QPoint(x, title.center().y())).lightness() < 80;
    EXPECT_TRUE(dark);
}

TEST_F(Pane, TheSettingsAppOpensThePaneFromItsListAndGoesBack)
{
    host::SettingsApp app(path(), &center, &alerts);
    EXPECT_EQ(app.page(), "Settings");
    EXPECT_EQ(app.set("Enabled", "off", nullptr), SetResult::NoSuchRow) << "the pane is not open";
    EXPECT_FALSE(app.tap("Enabled"));
    ASSERT_TRUE(app.tap("Ringvane Pro"));
    EXPECT_EQ(app.page(), "Ringvane Pro");
    EXPECT_EQ(app.describe().value("rows").toArray().size(), qsizetype(settings::keys().size()));
    ASSERT_EQ(app.set("Enabled", "off", nullptr), SetResult::Done);
    EXPECT_EQ(stored().value("thisTweak"), QVariant(false));
    ASSERT_TRUE(app.tap("Settings"));
    EXPECT_EQ(app.page(), "Settings");
    // The list's one row, the entry that leads to the pane.
    const QJsonArray listRows = app.describe().value("rows").toArray();
    ASSERT_EQ(listRows.size(), 1);
    EXPECT_EQ(listRows[0]["title"].toString(), QStringLiteral("Ringvane Pro"));
    EXPECT_EQ(listRows[0]["control"].toString(), QStringLiteral("link"));
}

// The bar's title is centred, and never nearer the back label than a gap (the pane's long title
// moves right of it instead of touching it).
TEST_F(Pane, TheSettingsTitleKeepsClearOfTheBackLabel)
{
    host::SettingsApp app(path(), &center, &alerts);
    app.resize(RingvaneProPane::kWidth, 568);
    app.show();
    QCoreApplication::processEvents();
    auto *title = app.findChild<QLabel *>(QStringLiteral("settingsTitle"));
    auto *back = app.findChild<QWidget *>(QStringLiteral("settingsBack"));
    ASSERT_TRUE(title && back);
    const int centre = RingvaneProPane::kWidth / 2;
    EXPECT_LE(std::abs(title->geometry().center().x() - centre), 2) << "the list's title is centred";
    ASSERT_TRUE(app.tap("Ringvane Pro"));
    QCoreApplication::processEvents();
    const int textLeft = title->geometry().left() +
                         (title->width() - title->fontMetrics().horizontalAdvance(title->text())) / 2;
    const int labelRight = back->geometry().left() +
                           (back->width() + back->fontMetrics().horizontalAdvance(QStringLiteral("\u2039 Settings"))) / 2;
    EXPECT_GE(textLeft - labelRight, 12) << "title text at " << textLeft << ", back label ends at " << labelRight;
    EXPECT_GE(title->width(), title->fontMetrics().horizontalAdvance(title->text())) << "the title shows whole";
}

// With every Offer switch off the ask menu holds only Cancel: the pane says so under the
// switches, and no longer once one is back on.
TEST_F(Pane, AnAskMenuWithNoRouteIsSaidUnderItsSwitches)
{
    open();
    auto *warning = pane->findChild<QLabel *>(QStringLiteral("askMenuWarning"));
    ASSERT_NE(warning, nullptr);
    EXPECT_TRUE(pane->warnings().isEmpty());
    const QStringList offers{"Offer GV Direct Dial", "Offer GV Call Back", "Offer GV Offline Dial", "Offer Carrier"};
    for (const QString &offer : offers) {
        EXPECT_TRUE(pane->warnings().isEmpty()) << "still offered before " << offer.toStdString();
        ASSERT_EQ(pane->set(offer, QStringLiteral("off"), nullptr), SetResult::Done);
    }
    ASSERT_EQ(pane->warnings().size(), 1);
    EXPECT_TRUE(pane->warnings().first().contains(QLatin1String("shows only Cancel"))) << pane->warnings().first().toStdString();
    EXPECT_FALSE(warning->isHidden());
    // Another writer turning one back on clears it too.
    write(QVariantMap{{"custom_carrier", true}});
    pane->reload();
    EXPECT_TRUE(pane->warnings().isEmpty());
    EXPECT_TRUE(warning->isHidden());
}

} // namespace

// A value no choice stands for, as long as it gets, shows elided within its row: no row grows
// past the pane, so every control stays on it (visible and tappable).
TEST_F(Pane, AHugeValueStaysWithinItsRow)
{
    QVariantMap file;
    for (const settings::Key &key : settings::keys())
        if (!settings::choices(key).empty())
            file.insert(QLatin1String(key.name), qint64(2147483647));
    ASSERT_FALSE(file.isEmpty());
    write(file);
    open();
    pane->show();
    QCoreApplication::processEvents();
    for (const settings::Key &key : settings::keys()) {
        SCOPED_TRACE(key.name);
        QWidget *control = pane->control(QLatin1String(key.name));
        ASSERT_TRUE(control);
        const QRect onPane(control->mapTo(pane.get(), QPoint(0, 0)), control->size());
        EXPECT_GE(onPane.left(), 0);
        EXPECT_LE(onPane.right(), RingvaneProPane::kWidth) << "the control lies off the pane";
    }
    EXPECT_TRUE(shown(QStringLiteral("dirdialbackup")).startsWith(QStringLiteral("Unknown (")));
}


// Enabled and Dial Everywhere are read when the phone starts: the pane says so under their
// group, and its rows mark exactly those two.
TEST_F(Pane, SaysWhichChangesTakeEffectOnlyWhenThePhoneRestarts)
{
    open();
    auto *footer = pane->findChild<QLabel *>(QStringLiteral("footer:Dialing"));
    ASSERT_NE(footer, nullptr);
    EXPECT_EQ(footer->text(), QStringLiteral("Enabled and Dial Everywhere take effect when the phone restarts."));
    QStringList marked;
    for (const QJsonValue &r : pane->rows())
        if (r[QStringLiteral("atRestart")].toBool())
            marked << r[QStringLiteral("key")].toString();
    EXPECT_EQ(marked, (QStringList{"thisTweak", "omnigv"}));
}

// A file the pane cannot read shows as the defaults: opening the pane says why, once.
TEST_F(Pane, AnUnreadableFileIsNamedWhenThePaneOpens)
{
    QDir().mkpath(QFileInfo(path()).absolutePath());
    QFile file(path());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("<plist><dict><key>defaultmode");
    file.close();
    open();
    pane->show();
    QCoreApplication::processEvents();
    ASSERT_EQ(alerts.items().size(), 1u);
    EXPECT_TRUE(alerts.items()[0].message.startsWith(QLatin1String("The settings cannot be read: "))) << alerts.items()[0].message.toStdString();
    pane->hide();
    pane->show();
    QCoreApplication::processEvents();
    EXPECT_EQ(alerts.items().size(), 1u) << "said once";
}
