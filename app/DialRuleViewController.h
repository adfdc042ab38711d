#pragma once
#include "NavigationController.h"
#include "SegmentedControl.h"
#include "addressbook/PeoplePicker.h"

#include <QPointer>

class QLabel;
class QLineEdit;
class QPushButton;

namespace lanternbook {

// The edit screen of one rule: the prefix field and two segmented controls that together
// choose one of the five dial modes. It never touches the rules file: the list screen fills it
// and reads prefix() and mode() back.
class DialRuleViewController final : public ViewController, public rv::PeoplePickerDelegate {
    Q_OBJECT
public:
    // `addressBook` is not owned and must outlive the screen.
    explicit DialRuleViewController(const rv::AddressBook *addressBook, QWidget *parent = nullptr);
    ~DialRuleViewController() override;

    void setPrefix(const QString &prefix, qint32 mode);
    QString prefix() const;
    qint32 mode() const;

    QLineEdit *txtPrefix() const { return txtPrefix_; }
    SegmentedControl *segMode() const { return segMode_; }
    SegmentedControl *segMode2() const { return segMode2_; }
    QPushButton *addContactButton() const { return addContact_; }
    // Why a rule under the field's prefix would never match a call; empty while it can.
    QString prefixWarning() const;
    rv::PeoplePicker *abContactPicker() const { return abContactPicker_; }

public Q_SLOTS:
    void segMode_changed();
    void segMode2_changed();
    void btnClicked_AddContact();

public:
    void peoplePickerNavigationControllerDidCancel(rv::PeoplePicker &picker) override;
    bool shouldContinueAfterSelectingPerson(rv::PeoplePicker &picker, const rv::Person &person) override;
    bool shouldContinueAfterSelectingPerson(rv::PeoplePicker &picker, const rv::Person &person,
                                            int identifier) override;

private:
    void dismissPicker();
    void updatePrefixWarning();

    QLineEdit *txtPrefix_;
    SegmentedControl *segMode_;
    SegmentedControl *segMode2_;
    QPushButton *addContact_;
    QLabel *prefixWarning_;
    // Shown over the whole window, so its Qt parent changes: owned here explicitly.
    QPointer<rv::PeoplePicker> abContactPicker_;
};

} // namespace lanternbook
