#pragma once
#include <QByteArray>
#include <QList>
#include <QString>

namespace rv {

namespace paths {
// The phone's contacts, one vCard file (versions 2.1, 3.0 and 4.0 are read).
inline constexpr auto kAddressBook = "/var/mobile/Library/AddressBook/contacts.vcf";
} // namespace paths

// A phone value of a person: its label as the phone shows it ("mobile", "home", ...) and the
// number as written in the card.
struct PhoneValue {
    QString label;
    QString number;
};

struct Person {
    int recordId = -1; // position of the card in the file
    QString name;      // never empty: "No Name" stands in
    QList<PhoneValue> phones;
};

// What a read of vCard text counted besides the people it gave.
struct VCardReport {
    int cards = 0;      // "BEGIN:VCARD" lines: every card, finished or not
    int unfinished = 0; // cards cut short by the next BEGIN or the end of the text
};

// Why a book reads as empty.
enum class BookState { Readable, Missing, Unreadable };

// The address book stand-in: re-read on every call so an edited file shows at once. A
// missing, oversized or unreadable file is an empty book; cards it cannot make sense of are
// skipped, never fatal.
class AddressBook {
public:
    // Far above any real address book; a hostile file must not cost unbounded memory. A larger
    // book reads as empty, so a writer must stay below it.
    static constexpr qint64 kMaxFileSize = 8 * 1024 * 1024;

    explicit AddressBook(QString vcardPath);
    // The book under the device root.
    static QString defaultPath();

    // Every person, ordered by name (then file order). *state and *problem (a sentence naming
    // the file) say why a book with nobody in it is empty.
    QList<Person> people(BookState *state = nullptr, QString *problem = nullptr) const;
    const QString &path() const { return path_; }

    static QList<Person> parseVCards(const QByteArray &bytes, VCardReport *report = nullptr);
    // One vCard 3.0 card that parseVCards reads back as the same name and phone values.
    static QByteArray toVCard(const Person &person);

private:
    QString path_;
};

} // namespace rv
