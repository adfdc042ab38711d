/*
 * Lets other programs on the session bus read and operate the app through its own widgets.
 * publish() exports the object and then claims the service name. Screen() describes the current
 * state as JSON, and Tap() looks for a title from the top layer down: alerts, the contact picker,
 * the navigation bar, then the edit screen or the rule list. Both use barName() and shownPicker(),
 * so the bar buttons that Screen() lists go by the names Tap() compares. No screen state is kept
 * between calls; each one reads the live widgets.
 */
#include "LanternbookAutomation.h"

#include "DialRuleViewController.h"
#include "LanternbookAppDelegate.h"
#include "NavigationController.h"
#include "RootViewController.h"
#include "RuleListModel.h"
#include "appautomation1adaptor.h"
#include "uikit/AlertCenter.h"

#include <QAbstractButton>
#include <QAction>
#include <QBuffer>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QToolButton>

namespace lanternbook {
namespace {

// A bar button by what a user calls it: the + is "Add" (its tool tip), the back button the
// title it leads to.
QString barName(const QToolButton *button, const QAction *action)
{
    // An action's tool tip takes precedence over the button's text. Callers pass a null action for
    // the back button, which is then named by its text.
    if (action)
        return action->toolTip();
    QString text = button->text();
    // Drops a leading "‹" (U+2039) and the space after it, so "‹ Rules" becomes "Rules".
    if (text.startsWith(QChar(0x2039)))
        text = text.mid(1).trimmed();
    return text;
}

// Compares whole strings and ignores case only. Where several candidates match, the callers' loops
// mostly take the first.
bool same(const QString &a, const QString &b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

QJsonArray phonesJson(const rv::Person &person)
{
    QJsonArray phones;
    for (const rv::PhoneValue &phone : person.phones)
        phones.append(QJsonObject{{QStringLiteral("label"), phone.label}, {QStringLiteral("number"), phone.number}});
    return phones;
}

// The contact picker over the edit screen, when it is up.
rv::PeoplePicker *shownPicker(LanternbookAppDelegate &app)
{
    DialRuleViewController *edit = app.rootViewController()->dialRuleViewController();
    rv::PeoplePicker *picker = edit ? edit->abContactPicker() : nullptr;
    // isVisible() also depends on the ancestors, so a picker in a hidden window does not count as
    // shown.
    return picker && picker->isVisible() ? picker : nullptr;
}

QJsonObject pickerJson(const rv::PeoplePicker &picker)
{
    QJsonObject o{{QStringLiteral("screen"), picker.isShowingDetails() ? QStringLiteral("Info") : QStringLiteral("Contacts")}};
    // The result has one of two shapes: "person" while details are shown, otherwise "people" with
    // an "emptyHint" when there is one.
    if (const rv::Person *person = picker.detailsPerson()) {
        o.insert(QStringLiteral("person"), QJsonObject{{QStringLiteral("name"), person->name}, {QStringLiteral("phones"), phonesJson(*person)}});
        return o;
    }
    QJsonArray people;
    for (const rv::Person &person : picker.people())
        people.append(QJsonObject{{QStringLiteral("name"), person.name}, {QStringLiteral("phones"), phonesJson(person)}});
    o.insert(QStringLiteral("people"), people);
    if (!picker.emptyHint().isEmpty())
        o.insert(QStringLiteral("emptyHint"), picker.emptyHint());
    return o;
}

// A tap on the picker: Cancel, the back button by the title it leads to ("Contacts"), a person
// by name, or on a person's details one number as written or by its label.
bool tapPicker(rv::PeoplePicker &picker, const QString &title)
{
    // The buttons are found by object name but matched by their visible text. They come before
    // contacts and numbers, so a button's title wins over an equal contact name.
    for (const char *name : {"cancel", "back"})
        if (auto *button = picker.findChild<QPushButton *>(QLatin1String(name)); button && button->isVisible()) {
            QString text = button->text();
            if (text.startsWith(QChar(0x2039)))
                text = text.mid(1).trimmed();
            if (same(text, title)) {
                button->click();
                return true;
            }
        }
    if (const rv::Person *person = picker.detailsPerson()) {
        const QList<rv::PhoneValue> phones = person->phones;
        // Numbers are tried before labels, so a title that equals a number never counts as a
        // label.
        for (int i = 0; i < phones.size(); ++i)
            if (same(phones.at(i).number, title)) {
                picker.selectPhone(i);
                return true;
            }
        // A label only when it names one number.
        int found = -1;
        // found is -1 for no match, an index for one match and -2 for several. With the labels
        // home, work, work, the title "work" takes it from -1 to 1 to -2, and nothing is selected.
        for (int i = 0; i < phones.size(); ++i)
            if (same(phones.at(i).label, title))
                found = found == -1 ? i : -2;
        if (found >= 0) {
            picker.selectPhone(found);
            return true;
        }
        return false;
    }
    const QList<rv::Person> people = picker.people();
    // The row is the position in people(). Of several contacts with the same name, the first is
    // selected.
    for (int row = 0; row < people.size(); ++row)
        if (same(people.at(row).name, title)) {
            picker.selectPerson(row);
            return true;
        }
    return false;
}

} // namespace

LanternbookAutomation::LanternbookAutomation(LanternbookAppDelegate &app, rv::AlertCenter &alerts, QObject *parent)
    : QObject(parent), app_(app), alerts_(alerts)
{
    new AppAutomation1Adaptor(this); // owned by this object, found by QtDBus when it is exported
}

// `error` is written without a null test on each failure, so callers must pass a valid pointer. It
// is left untouched on success.
bool LanternbookAutomation::publish(QString *error)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        *error = QStringLiteral("no session bus");
        return false;
    }
    // The object is exported before the name is claimed, so a client that sees the name appear
    // finds the object already there.
    if (!bus.registerObject(QLatin1String(kPath), this, QDBusConnection::ExportAdaptors)) {
        *error = QStringLiteral("cannot export %1").arg(QLatin1String(kPath));
        return false;
    }
    // Without queueing, a name that is already taken fails at once instead of being granted some
    // time later, and no later process can take the name over.
    const auto reply = bus.interface()->registerService(QLatin1String(kService), QDBusConnectionInterface::DontQueueService,
                                                        QDBusConnectionInterface::DontAllowReplacement);
    if (!reply.isValid() || reply.value() != QDBusConnectionInterface::ServiceRegistered) {
        *error = QStringLiteral("the name %1 is already owned on this bus").arg(QLatin1String(kService));
        // Undoes the export, so a failed publish() leaves nothing on the bus.
        bus.unregisterObject(QLatin1String(kPath));
        return false;
    }
    return true;
}

QString LanternbookAutomation::Screen()
{
    NavigationController *nav = app_.navigationController();
    RootViewController *root = app_.rootViewController();
    QJsonArray buttons;
    // The cast gives all three pairs the same type, which a braced list in a range-based for
    // requires.
    for (const auto &[button, action] : {std::pair{nav->backButton(), static_cast<QAction *>(nullptr)},
                                         std::pair{nav->leftButton(), nav->topViewController()->leftBarButtonItem()},
                                         std::pair{nav->rightButton(), nav->topViewController()->rightBarButtonItem()}})
        if (!button->isHidden())
            buttons.append(barName(button, action));
    QJsonArray alerts;
    for (const rv::ScreenItem &item : alerts_.items())
        if (item.kind == rv::ScreenItem::Kind::Alert)
            alerts.append(QJsonObject{{QStringLiteral("id"), static_cast<qint64>(item.id)},
                                      {QStringLiteral("title"), item.title},
                                      {QStringLiteral("message"), item.message},
                                      {QStringLiteral("buttons"), QJsonArray::fromStringList(item.buttons)},
                                      {QStringLiteral("cancelButtonIndex"), item.cancelButtonIndex}});
    rv::PeoplePicker *picker = shownPicker(app_);
    if (picker) {
        // The picker covers the whole window, the bar's buttons included.
        buttons = QJsonArray();
        if (picker->isShowingDetails())
            buttons.append(QStringLiteral("Contacts"));
        buttons.append(QStringLiteral("Cancel"));
    }
    QJsonObject screen{{QStringLiteral("app"), QStringLiteral("Lanternbook")},
                       {QStringLiteral("screen"), picker ? (picker->isShowingDetails() ? QStringLiteral("Info") : QStringLiteral("Contacts"))
                                                         : nav->titleLabel()->text()},
                       {QStringLiteral("buttons"), buttons},
                       {QStringLiteral("alerts"), alerts},
                       {QStringLiteral("editing"), root->isEditing()}};
    QJsonArray rules;
    const RuleTable &table = root->table();
    // The rules are listed whichever screen is on top, in table order.
    for (int row = 0; row < table.count(); ++row)
        rules.append(QJsonObject{{QStringLiteral("key"), table.keyAt(row)},
                                 {QStringLiteral("mode"), table.modeAt(row)},
                                 {QStringLiteral("modeName"), RuleTable::modeName(table.modeAt(row))}});
    screen.insert(QStringLiteral("rules"), rules);
    // The top screen is never null here, as it was used above, so an edit screen that does not
    // exist fails this comparison and is not dereferenced.
    if (nav->topViewController() == root->dialRuleViewController()) {
        const DialRuleViewController *edit = root->dialRuleViewController();
        screen.insert(QStringLiteral("prefix"), edit->prefix());
        screen.insert(QStringLiteral("mode"), edit->mode());
        screen.insert(QStringLiteral("modeName"), RuleTable::modeName(edit->mode()));
        // The key is left out when there is no warning, so its presence alone tells a client that
        // the prefix never matches.
        if (const QString warning = edit->prefixWarning(); !warning.isEmpty())
            screen.insert(QStringLiteral("prefixWarning"), warning);
    }
    if (picker)
        screen.insert(QStringLiteral("picker"), pickerJson(*picker));
    return QString::fromUtf8(QJsonDocument(screen).toJson(QJsonDocument::Compact));
}

bool LanternbookAutomation::Tap(const QString &title)
{
    if (alerts_.tapTitle(title))
        return true;
    // While the picker is up its answer is final: the bar and the screens it covers are not tried.
    if (rv::PeoplePicker *picker = shownPicker(app_))
        return tapPicker(*picker, title);
    NavigationController *nav = app_.navigationController();
    RootViewController *root = app_.rootViewController();
    ViewController *top = nav->topViewController();
    for (const auto &[button, action] : {std::pair{nav->backButton(), static_cast<QAction *>(nullptr)},
                                         std::pair{nav->leftButton(), top->leftBarButtonItem()},
                                         std::pair{nav->rightButton(), top->rightBarButtonItem()}})
        if (!button->isHidden() && same(barName(button, action), title)) {
            button->click();
            return true;
        }
    if (DialRuleViewController *edit = root->dialRuleViewController(); top == edit) {
        // click() takes the same path as a user's tap, so the edit screen's handlers clear the
        // other control.
        for (SegmentedControl *control : {edit->segMode(), edit->segMode2()})
            for (int i = 0; i < control->numberOfSegments(); ++i)
                if (same(control->segment(i)->text(), title)) {
                    control->segment(i)->click();
                    return true;
                }
        if (same(edit->addContactButton()->text(), title)) {
            edit->addContactButton()->click();
            return true;
        }
        // Ends the search here, so a title unknown to the edit screen is not looked up among the
        // rules of the list beneath.
        return false;
    }
    // The list: a row by its key; while editing, its delete control, then "Delete".
    RuleCellDelegate *cells = root->cellDelegate();
    // Deleting takes two calls while editing: the rule's key first, then "Delete". Without a row
    // waiting for confirmation, "Delete" is looked up as a key like any other title.
    if (root->isEditing() && same(title, QStringLiteral("Delete")) && cells->confirming().isValid()) {
        root->commitDeleteRow(cells->confirming().row());
        return true;
    }
    const int row = root->table().rowOf(title);
    if (row < 0)
        return false;
    if (root->isEditing()) {
        const QModelIndex index = root->model()->index(row, 0);
        // The key of the waiting row takes its confirmation back; another key moves the
        // confirmation to that row.
        cells->setConfirming(cells->confirming() == index ? QModelIndex() : index);
        // The waiting row is kept in the delegate and not in the model, so the view is asked to
        // repaint here.
        root->tableView()->viewport()->update();
    } else {
        root->openRow(row);
    }
    return true;
}

bool LanternbookAutomation::Set(const QString &field, const QString &text)
{
    RootViewController *root = app_.rootViewController();
    DialRuleViewController *edit = root->dialRuleViewController();
    // Refuses unless the edit screen is on top and uncovered, since a user could not reach the
    // field otherwise.
    if (app_.navigationController()->topViewController() != edit || shownPicker(app_))
        return false;
    QLineEdit *prefix = edit->txtPrefix();
    // The field answers to its placeholder, "Number prefix", and to the shorter "Prefix".
    if (!same(field, prefix->placeholderText()) && !same(field, QStringLiteral("Prefix")))
        return false;
    // Typed over what the field holds, as the user does.
    prefix->setFocus(Qt::OtherFocusReason);
    prefix->selectAll();
    // insert() replaces the selection, so an empty text clears the field. It keeps the undo
    // history, which setText() would reset, and textChanged still updates the warning.
    prefix->insert(text);
    return true;
}

bool LanternbookAutomation::Activate()
{
    QWidget *window = app_.window();
    if (!window)
        return false;
    window->show();
    window->raise();
    window->activateWindow();
    // Says that the requests were made; the window system may still decline to give the window
    // focus.
    return true;
}

QByteArray LanternbookAutomation::Screenshot()
{
    // Stays empty when there is no window, so an empty reply means that no picture was taken.
    QByteArray png;
    if (QWidget *window = app_.window()) {
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        // grab() renders the window and its children directly, so other programs' windows lying
        // over it do not appear in the picture.
        window->grab().save(&buffer, "PNG");
    }
    return png;
}

} // namespace lanternbook
