/*
 * Edits one dial rule: a number prefix, typed or taken from a contact, and a mode from 0 to 4
 * spread over two segmented controls. The controls act as one choice, as a selection in either
 * clears the other and mode() reads the one that has a selection. Every change of the prefix text,
 * whether from typing, setPrefix() or the picker, reaches the warning label through textChanged.
 * The picker lies over the whole window and reports back through the delegate methods, which write
 * the chosen number into the field and hide the picker.
 */
#include "DialRuleViewController.h"

#include "NumberForms.h"
#include "RuleTable.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace lanternbook {
namespace {

// Style sheets write the "::" of a namespaced class as "--", so the first selector must follow any
// change of namespace or class name.
constexpr auto kStyle = R"(
lanternbook--DialRuleViewController { background: #efeff4; }
QLabel[section="true"] { color: #6d6d72; font-size: 13px; padding: 0 15px; }
QLabel#prefixWarning { color: #c0392b; font-size: 13px; padding: 0 15px; }
QWidget[group="true"] { background: white; border-top: 1px solid #c8c7cc; border-bottom: 1px solid #c8c7cc; }
QLineEdit#txtPrefix { border: none; background: white; font-size: 17px; min-height: 44px; padding: 0 15px; }
QPushButton#addContact { border: none; background: white; color: #007aff; font-size: 17px;
    min-height: 44px; text-align: left; padding: 0 15px; }
QPushButton#addContact:pressed { background: #d9d9d9; }
)";

QLabel *sectionHeader(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setProperty("section", true);
    return label;
}

// Moves the rows into a new box, which becomes their parent. The margin is also the spacing
// between rows: 0 lets a row reach the box's edges, 10 sets the segmented controls apart.
QWidget *group(QWidget *parent, std::initializer_list<QWidget *> rows, int margin)
{
    auto *box = new QWidget(parent);
    box->setProperty("group", true);
    box->setAttribute(Qt::WA_StyledBackground);
    auto *layout = new QVBoxLayout(box);
    layout->setContentsMargins(margin, margin, margin, margin);
    layout->setSpacing(margin);
    for (QWidget *w : rows) {
        w->setParent(box);
        layout->addWidget(w);
    }
    return box;
}

} // namespace

DialRuleViewController::DialRuleViewController(const rv::AddressBook *addressBook, QWidget *parent)
    : ViewController(parent)
{
    // A QWidget subclass paints its style sheet background only with this attribute.
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(QLatin1String(kStyle));
    setTitle(QStringLiteral("Edit Rule"));

    txtPrefix_ = new QLineEdit(this);
    txtPrefix_->setObjectName(QStringLiteral("txtPrefix"));
    txtPrefix_->setPlaceholderText(QStringLiteral("Number prefix"));
    txtPrefix_->setInputMethodHints(Qt::ImhDialableCharactersOnly);
    txtPrefix_->setClearButtonEnabled(true);

    // The titles are the mode names the list shows.
    segMode_ = new SegmentedControl({RuleTable::modeName(0), RuleTable::modeName(1), RuleTable::modeName(2)}, this);
    segMode_->setObjectName(QStringLiteral("segMode"));
    segMode2_ = new SegmentedControl({RuleTable::modeName(3), RuleTable::modeName(4)}, this);
    segMode2_->setObjectName(QStringLiteral("segMode2"));

    addContact_ = new QPushButton(QStringLiteral("Choose from Contacts"), this);
    addContact_->setObjectName(QStringLiteral("addContact"));
    addContact_->setFocusPolicy(Qt::NoFocus);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 22, 0, 0);
    layout->setSpacing(6);
    layout->addWidget(sectionHeader(QStringLiteral("PREFIX"), this));
    layout->addWidget(group(this, {txtPrefix_}, 0));
    prefixWarning_ = new QLabel(this);
    prefixWarning_->setObjectName(QStringLiteral("prefixWarning"));
    prefixWarning_->setTextFormat(Qt::PlainText);
    prefixWarning_->setWordWrap(true);
    prefixWarning_->hide();
    layout->addWidget(prefixWarning_);
    layout->addSpacing(6);
    layout->addWidget(group(this, {addContact_}, 0));
    layout->addSpacing(22);
    layout->addWidget(sectionHeader(QStringLiteral("DIAL MODE"), this));
    layout->addWidget(group(this, {segMode_, segMode2_}, 10));
    layout->addStretch(1);

    connect(segMode_, &SegmentedControl::valueChanged, this, &DialRuleViewController::segMode_changed);
    connect(segMode2_, &SegmentedControl::valueChanged, this, &DialRuleViewController::segMode2_changed);
    connect(addContact_, &QPushButton::clicked, this, &DialRuleViewController::btnClicked_AddContact);
    // Said while the user types, before the rule is saved under a key no call ever has.
    connect(txtPrefix_, &QLineEdit::textChanged, this, &DialRuleViewController::updatePrefixWarning);

    // Starts as a hidden child of this screen, which may not be in its final window yet.
    // btnClicked_AddContact() moves it to the window when it is opened.
    abContactPicker_ = new rv::PeoplePicker(addressBook, this);
    abContactPicker_->setObjectName(QStringLiteral("abContactPicker"));
    abContactPicker_->setPeoplePickerDelegate(this);
    abContactPicker_->hide();
}

DialRuleViewController::~DialRuleViewController()
{
    // Once moved to the window, the picker is no longer deleted along with this screen and would
    // keep a delegate that is gone. If the window deleted it first, the QPointer is null and this
    // does nothing.
    delete abContactPicker_.data();
}

void DialRuleViewController::setPrefix(const QString &prefix, qint32 mode)
{
    txtPrefix_->setText(prefix);
    // Mode 4 gives -1 here and 4 - 3 = 1 in the second control. A mode outside 0 to 4 gives -1 in
    // both, and mode() then returns -1.
    segMode_->setSelectedSegmentIndex(mode >= 0 && mode <= 2 ? mode : -1);
    segMode2_->setSelectedSegmentIndex(mode == 3 || mode == 4 ? mode - 3 : -1);
}

QString DialRuleViewController::prefix() const
{
    return txtPrefix_->text();
}

qint32 DialRuleViewController::mode() const
{
    if (const int i = segMode_->selectedSegmentIndex(); i >= 0)
        return i;
    // The second control's indexes start again at 0, so its second segment reads back as 3 + 1 =
    // 4.
    if (const int i = segMode2_->selectedSegmentIndex(); i >= 0)
        return 3 + i;
    return -1;
}

QString DialRuleViewController::prefixWarning() const
{
    // The test is made on the canonical form of the number and not on the text as typed.
    const QString why = whyRuleNeverMatches(toCanonicalPhoneNumber(txtPrefix_->text()));
    return why.isEmpty() ? QString() : QStringLiteral("Never matches a call: %1.").arg(why);
}

void DialRuleViewController::updatePrefixWarning()
{
    const QString warning = prefixWarning();
    prefixWarning_->setText(warning);
    prefixWarning_->setVisible(!warning.isEmpty());
}

void DialRuleViewController::segMode_changed()
{
    // Clearing a control may itself report a change. The handler then sees -1 and stops; without
    // this test the two handlers would wipe out each other's selection.
    if (segMode_->selectedSegmentIndex() >= 0)
        segMode2_->setSelectedSegmentIndex(-1);
}

void DialRuleViewController::segMode2_changed()
{
    if (segMode2_->selectedSegmentIndex() >= 0)
        segMode_->setSelectedSegmentIndex(-1);
}

void DialRuleViewController::btnClicked_AddContact()
{
    // Modal over the whole window, navigation bar included.
    QWidget *cover = window();
    // Reparenting is needed only when the window has changed, and a widget cannot be its own
    // parent. setParent() hides the picker, so show() has to come after it.
    if (abContactPicker_->parentWidget() != cover && cover != abContactPicker_)
        abContactPicker_->setParent(cover);
    // No layout manages the picker, so it is fitted to the window's current size at each opening.
    abContactPicker_->setGeometry(cover->rect());
    abContactPicker_->show();
    abContactPicker_->raise();
}

void DialRuleViewController::dismissPicker()
{
    abContactPicker_->hide();
}

void DialRuleViewController::peoplePickerNavigationControllerDidCancel(rv::PeoplePicker &)
{
    dismissPicker();
}

// Returning true lets the picker go on to the person's details. With exactly one number there is
// nothing to choose, so it is taken at once; a person without numbers also goes on to the details.
bool DialRuleViewController::shouldContinueAfterSelectingPerson(rv::PeoplePicker &, const rv::Person &person)
{
    if (person.phones.size() != 1)
        return true; // the user picks one number from the details
    txtPrefix_->setText(toInternationalPhoneNumber(person.phones.first().number));
    dismissPicker();
    return false;
}

bool DialRuleViewController::shouldContinueAfterSelectingPerson(rv::PeoplePicker &, const rv::Person &person,
                                                                int identifier)
{
    // The identifier is an index into person.phones: with two numbers, 0 and 1 are accepted. For
    // any other value the prefix stays as it was and the picker stays open.
    if (identifier < 0 || identifier >= person.phones.size())
        return false;
    txtPrefix_->setText(toInternationalPhoneNumber(person.phones.at(identifier).number));
    dismissPicker();
    return false;
}

} // namespace lanternbook
