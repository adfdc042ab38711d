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

// The address book stand-in: read-only, re-read on every call so an edited file shows at once.
// A missing, oversized or unreadable file is an empty book; cards it cannot make sense of are
// skipped, never fatal.
class AddressBook {
public:
    explicit AddressBook(QString vcardPath);
    // The book under the device root.
    static QString defaultPath();

    // Every person, ordered by name (then file order).
    QList<Person> people() const;
    const QString &path() const { return path_; }

    static QList<Person> parseVCards(const QByteArray &bytes);

private:
    QString path_;
};

} // namespace rv
