#pragma once
#include "addressbook/AddressBook.h"

#include <QWidget>

class QLabel;
class QListWidget;
class QListWidgetItem;
class QPushButton;
class QStackedWidget;

namespace rv {

class PeoplePicker;

// What the picker asks its owner, as the phone's people picker does. Calls arrive on the UI
// thread; the owner usually dismisses the picker from inside them.
class PeoplePickerDelegate {
public:
    virtual ~PeoplePickerDelegate() = default;
    virtual void peoplePickerNavigationControllerDidCancel(PeoplePicker &picker) = 0;
    // True lets the picker go on to the person's details, where one number is picked.
    virtual bool shouldContinueAfterSelectingPerson(PeoplePicker &picker, const Person &person) = 0;
    // `identifier` indexes person.phones. True lets the picker carry on (it then does nothing).
    virtual bool shouldContinueAfterSelectingPerson(PeoplePicker &picker, const Person &person,
                                                    int identifier) = 0;
};

// A full-screen contact chooser: the people list, then one person's phone numbers.
// Child widgets a test or automation may address by object name: "people", "phones", "cancel",
// "back".
class PeoplePicker final : public QWidget {
    Q_OBJECT
public:
    // `book` is not owned and must outlive the picker.
    explicit PeoplePicker(const AddressBook *book, QWidget *parent = nullptr);

    void setPeoplePickerDelegate(PeoplePickerDelegate *delegate) { delegate_ = delegate; }

    // Re-reads the address book and shows the people list.
    void reloadData();
    const QList<Person> &people() const { return people_; }
    // Why the list is empty and how to fill it, in plain text; empty while it lists anyone.
    const QString &emptyHint() const { return emptyHint_; }
    bool isShowingDetails() const;
    const Person *detailsPerson() const; // the person whose numbers are shown, or null

    // What the user's taps do.
    void cancel();
    void selectPerson(int row);
    void selectPhone(int identifier);
    void showPeople();

protected:
    void showEvent(QShowEvent *event) override;

private:
    void showDetails(int row);

    const AddressBook *book_;
    PeoplePickerDelegate *delegate_ = nullptr;
    QList<Person> people_;
    int detailsRow_ = -1;

    QLabel *title_;
    QPushButton *back_;
    QStackedWidget *pages_;
    QListWidget *peopleList_;
    QLabel *emptyBook_;
    QLabel *emptyHintLabel_;
    QString emptyHint_;
    QLabel *personName_;
    QListWidget *phoneList_;
    QLabel *noPhones_;
};

} // namespace rv
