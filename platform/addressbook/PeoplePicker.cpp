/*
 * Shows the address book as two stacked pages, the people list and one person's phones. Each show
 * reloads the book into people_, and list rows index straight into it, so list and data must be
 * rebuilt together. A tap goes through selectPerson or selectPhone to the delegate, which receives
 * a copy of the person and decides whether the details open. showPeople and showDetails keep the
 * page, title, back button and detailsRow_ in step.
 */
#include "addressbook/PeoplePicker.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "foundation/DeviceRoot.h"

namespace rv {
namespace {

// Where the book is and how to fill it, for a user who sees no contacts.
QString hintFor(const AddressBook &book, BookState state, const QString &problem)
{
    const QString import = QStringLiteral("ringvane --root %1 contacts import FILE.vcf").arg(deviceRoot());
    switch (state) {
    case BookState::Missing:
        // Both values go into one arg call, so a "%1" or "%2" inside the path is not taken for a
        // placeholder, as it could be with chained calls.
        return QStringLiteral("Contacts come from %1, which is not there yet. Export your contacts as a vCard (.vcf) "
                              "file and import them:\n%2")
            .arg(book.path(), import);
    case BookState::Unreadable:
        return QStringLiteral("The contacts cannot be read: %1. Move it aside, then import your contacts from a vCard "
                              "(.vcf) file:\n%2")
            .arg(problem, import);
    // The file was read but gave nobody. The text after the switch uses the stated problem, or
    // says the book lists nobody when there is none.
    case BookState::Readable:
        break;
    }
    return QStringLiteral("%1. Import your contacts from a vCard (.vcf) file:\n%2")
        .arg(problem.isEmpty() ? QStringLiteral("%1 lists nobody").arg(book.path()) : problem, import);
}

// Long paths break after each '/' and '.', so the hint keeps to the phone's width.
QString breakable(QString text)
{
    // A zero-width space shows nothing but lets the label wrap after each slash; without it a long
    // path is one unbreakable word.
    text.replace(QLatin1Char('/'), QStringLiteral("/\u200b"));
    return text;
}

// "rv--PeoplePicker" is how a Qt style sheet spells rv::PeoplePicker. The names after '#' match
// the object names set in the constructor, so renaming one means renaming the other.
constexpr auto kStyle = R"(
rv--PeoplePicker { background: white; }
QWidget#pickerBar { background: #f7f7f7; border-bottom: 1px solid #c8c7cc; }
QLabel#pickerTitle { font-size: 17px; font-weight: bold; color: black; }
QPushButton#cancel, QPushButton#back { border: none; background: transparent; color: #007aff;
    font-size: 17px; padding: 0 8px; }
QListWidget { border: none; background: white; font-size: 17px; outline: none; }
QListWidget::item { border-bottom: 1px solid #e0e0e4; padding-left: 15px; }
QListWidget::item:selected { background: #d9d9d9; color: black; }
QLabel#personName { font-size: 22px; font-weight: bold; padding: 18px 15px 10px 15px; }
QLabel#emptyBook, QLabel#noPhones { color: #8e8e93; font-size: 17px; }
QLabel#emptyHint { color: #8e8e93; font-size: 13px; padding: 0 20px; }
)";

} // namespace

// Builds both pages once; later calls only refill and show or hide their widgets. The book is not
// read here but at the first show event, and it may be null.
PeoplePicker::PeoplePicker(const AddressBook *book, QWidget *parent) : QWidget(parent), book_(book)
{
    // A QWidget subclass does not paint a style sheet background unless this attribute is set.
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(QLatin1String(kStyle));

    auto *bar = new QWidget(this);
    bar->setObjectName(QStringLiteral("pickerBar"));
    bar->setAttribute(Qt::WA_StyledBackground);
    bar->setFixedHeight(44);
    back_ = new QPushButton(QStringLiteral("\u2039 Contacts"), bar);
    back_->setObjectName(QStringLiteral("back"));
    title_ = new QLabel(QStringLiteral("Contacts"), bar);
    title_->setObjectName(QStringLiteral("pickerTitle"));
    title_->setAlignment(Qt::AlignCenter);
    auto *cancel = new QPushButton(QStringLiteral("Cancel"), bar);
    cancel->setObjectName(QStringLiteral("cancel"));
    // Equal side columns keep the title centred whichever buttons show.
    auto *barLayout = new QHBoxLayout(bar);
    barLayout->setContentsMargins(0, 0, 0, 0);
    auto *left = new QWidget(bar);
    auto *leftLayout = new QHBoxLayout(left);
    leftLayout->setContentsMargins(0, 0, 0, 0);
    leftLayout->addWidget(back_);
    leftLayout->addStretch();
    left->setFixedWidth(110);
    auto *right = new QWidget(bar);
    auto *rightLayout = new QHBoxLayout(right);
    rightLayout->setContentsMargins(0, 0, 0, 0);
    rightLayout->addStretch();
    rightLayout->addWidget(cancel);
    right->setFixedWidth(110);
    barLayout->addWidget(left);
    barLayout->addWidget(title_, 1);
    barLayout->addWidget(right);

    pages_ = new QStackedWidget(this);

    auto *peoplePage = new QWidget(pages_);
    auto *peopleLayout = new QVBoxLayout(peoplePage);
    peopleLayout->setContentsMargins(0, 0, 0, 0);
    peopleList_ = new QListWidget(peoplePage);
    peopleList_->setObjectName(QStringLiteral("people"));
    emptyBook_ = new QLabel(QStringLiteral("No Contacts"), peoplePage);
    emptyBook_->setObjectName(QStringLiteral("emptyBook"));
    // This text sits at the bottom of its half and the hint at the top of the other. With equal
    // stretch, the two meet near the middle of an empty page.
    emptyBook_->setAlignment(Qt::AlignHCenter | Qt::AlignBottom);
    emptyHintLabel_ = new QLabel(peoplePage);
    emptyHintLabel_->setObjectName(QStringLiteral("emptyHint"));
    emptyHintLabel_->setTextFormat(Qt::PlainText); // a path is never markup
    emptyHintLabel_->setWordWrap(true);
    emptyHintLabel_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    emptyHintLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse); // the command can be copied
    peopleLayout->addWidget(peopleList_);
    peopleLayout->addWidget(emptyBook_, 1);
    peopleLayout->addSpacing(8);
    peopleLayout->addWidget(emptyHintLabel_, 1);
    // Added first, so this page is index 0 and the details page index 1. isShowingDetails,
    // showPeople and showDetails rely on that order.
    pages_->addWidget(peoplePage);

    auto *detailsPage = new QWidget(pages_);
    auto *detailsLayout = new QVBoxLayout(detailsPage);
    detailsLayout->setContentsMargins(0, 0, 0, 0);
    detailsLayout->setSpacing(0);
    personName_ = new QLabel(detailsPage);
    personName_->setObjectName(QStringLiteral("personName"));
    personName_->setTextFormat(Qt::PlainText); // a name is never markup
    phoneList_ = new QListWidget(detailsPage);
    phoneList_->setObjectName(QStringLiteral("phones"));
    noPhones_ = new QLabel(QStringLiteral("No phone numbers"), detailsPage);
    noPhones_->setObjectName(QStringLiteral("noPhones"));
    noPhones_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    detailsLayout->addWidget(personName_);
    // The list and the "No phone numbers" label take the same room; showDetails makes just one of
    // them visible.
    detailsLayout->addWidget(phoneList_, 1);
    detailsLayout->addWidget(noPhones_, 1);
    pages_->addWidget(detailsPage);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(bar);
    layout->addWidget(pages_, 1);

    connect(cancel, &QPushButton::clicked, this, &PeoplePicker::cancel);
    connect(back_, &QPushButton::clicked, this, &PeoplePicker::showPeople);
    connect(peopleList_, &QListWidget::itemClicked, this,
            [this](QListWidgetItem *item) { selectPerson(peopleList_->row(item)); });
    connect(phoneList_, &QListWidget::itemClicked, this,
            [this](QListWidgetItem *item) { selectPhone(phoneList_->row(item)); });
    // Needs pages_, title_ and back_, so it comes after they are built.
    showPeople();
}

void PeoplePicker::showEvent(QShowEvent *event)
{
    // Every presentation starts afresh from the book on disk, at the people list.
    reloadData();
    QWidget::showEvent(event);
}

void PeoplePicker::reloadData()
{
    BookState state = BookState::Readable;
    QString problem;
    // With no book the list is empty and no hint is given, only the "No Contacts" label.
    people_ = book_ ? book_->people(&state, &problem) : QList<Person>();
    emptyHint_ = people_.isEmpty() && book_ ? hintFor(*book_, state, problem) : QString();
    // Only the label gets the break marks; emptyHint_ keeps the plain text for its callers.
    emptyHintLabel_->setText(breakable(emptyHint_));
    peopleList_->clear();
    for (const Person &p : people_) {
        // Passing the list as parent appends the item and gives the list ownership, so clear()
        // above deletes the items of the previous load.
        auto *item = new QListWidgetItem(p.name, peopleList_);
        item->setSizeHint(QSize(0, 44));
    }
    peopleList_->setVisible(!people_.isEmpty());
    emptyBook_->setVisible(people_.isEmpty());
    emptyHintLabel_->setVisible(!emptyHint_.isEmpty());
    // A row chosen before the reload may now be another person or lie past the end, so the details
    // are left and detailsRow_ is reset.
    showPeople();
}

bool PeoplePicker::isShowingDetails() const
{
    return pages_->currentIndex() == 1;
}

// The pointer leads into people_ and holds only until the next reload. Code that calls out to the
// delegate therefore copies the person first.
const Person *PeoplePicker::detailsPerson() const
{
    return isShowingDetails() && detailsRow_ >= 0 && detailsRow_ < people_.size() ? &people_.at(detailsRow_)
                                                                                 : nullptr;
}

void PeoplePicker::cancel()
{
    if (delegate_)
        delegate_->peoplePickerNavigationControllerDidCancel(*this);
}

void PeoplePicker::selectPerson(int row)
{
    if (row < 0 || row >= people_.size())
        return;
    // A copy: the delegate may dismiss the picker, and a later reload must not pull it away.
    const Person person = people_.at(row);
    // With no delegate the picker opens the details by itself; a delegate that answers false keeps
    // it on the list.
    if (!delegate_ || delegate_->shouldContinueAfterSelectingPerson(*this, person))
        showDetails(row);
}

void PeoplePicker::selectPhone(int identifier)
{
    const Person *shown = detailsPerson();
    // Covers a call made while the people list is showing as well as an index outside the person's
    // phones.
    if (!shown || identifier < 0 || identifier >= shown->phones.size())
        return;
    const Person person = *shown;
    // The answer is ignored because the picker has no further step after a number is chosen.
    if (delegate_)
        delegate_->shouldContinueAfterSelectingPerson(*this, person, identifier);
}

void PeoplePicker::showPeople()
{
    detailsRow_ = -1;
    pages_->setCurrentIndex(0);
    title_->setText(QStringLiteral("Contacts"));
    back_->setVisible(false);
}

// The row must be a valid index into people_, since at() is not guarded here; selectPerson checks
// it beforehand.
void PeoplePicker::showDetails(int row)
{
    detailsRow_ = row;
    const Person &person = people_.at(row);
    personName_->setText(person.name);
    phoneList_->clear();
    for (const PhoneValue &phone : person.phones) {
        auto *item = new QListWidgetItem(phoneList_);
        item->setSizeHint(QSize(0, 56));
        // The label is rich text, so the card's own text is escaped: a phone label such as "<b>"
        // appears as typed instead of changing the markup.
        auto *text = new QLabel(QStringLiteral("<span style='color:#007aff;font-size:13px'>%1</span><br>"
                                               "<span style='font-size:17px'>%2</span>")
                                    .arg(phone.label.toHtmlEscaped(), phone.number.toHtmlEscaped()),
                                phoneList_);
        text->setTextFormat(Qt::RichText);
        // The text widget covers its row. Without this it would be the target of the click, and
        // the list's itemClicked, which leads to selectPhone, could be missed.
        text->setAttribute(Qt::WA_TransparentForMouseEvents);
        // The list takes ownership of the text widget, so the clear() at the next showDetails
        // disposes of it along with its row.
        phoneList_->setItemWidget(item, text);
    }
    phoneList_->setVisible(!person.phones.isEmpty());
    noPhones_->setVisible(person.phones.isEmpty());
    // The page turns once its contents are ready. From here detailsPerson returns this person,
    // which selectPhone depends on.
    pages_->setCurrentIndex(1);
    title_->setText(QStringLiteral("Info"));
    back_->setVisible(true);
}

} // namespace rv
