// `ringvane contacts`: the phone's address book (one vCard file under the device root), which
// Lanternbook's contact picker reads each time it opens. Import reads cards with the address
// book's own reader, so what it reports as imported is what the picker will show.
#include "Command.h"
#include "DeviceAccess.h"
#include "Output.h"

#include "addressbook/AddressBook.h"
#include "foundation/FileAccess.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QSet>

#include <algorithm>

namespace {

// Has to stay above the command registrars at the end: objects at namespace scope in one source
// file are initialised from top to bottom, and both command specs read this one while they are
// built.
const OptionSpec kJson{{{QStringLiteral("json")}, QString(), QStringLiteral("one JSON document")}};

// Another writer holds the book's lock only while it reads, adds and writes.
constexpr int kLockTimeoutMs = 10000;

// Two cards are the same contact when name and numbers agree; numbers are compared by their
// digits (and '+', '*', '#'), so "(212) 555-1212" and "212.555.1212" are one number.
QString identity(const rv::Person &person)
{
    // Labels are left out, so the same number filed as home in one card and work in another still
    // matches. A country prefix is not reconciled: "+1 212 555 1212" gives "+12125551212", which
    // differs from "2125551212".
    QStringList numbers;
    for (const rv::PhoneValue &phone : person.phones) {
        QString kept;
        for (const QChar c : phone.number)
            if (c.isDigit() || c == QLatin1Char('+') || c == QLatin1Char('*') || c == QLatin1Char('#'))
                kept.append(c);
        numbers << kept;
    }
    // Makes the order of numbers within a card irrelevant. Repeats stay, so a card that lists one
    // number twice is not the same contact as a card that lists it once.
    numbers.sort();
    return person.name + QLatin1Char('\n') + numbers.join(QLatin1Char(','));
}

// Shared by the import report and the list, so a contact has the same JSON shape in both. A person
// without numbers gets an empty "phones" array.
QJsonObject personJson(const rv::Person &person)
{
    QJsonArray phones;
    for (const rv::PhoneValue &phone : person.phones)
        phones.append(QJsonObject{{QStringLiteral("label"), phone.label}, {QStringLiteral("number"), phone.number}});
    return QJsonObject{{QStringLiteral("name"), person.name}, {QStringLiteral("phones"), phones}};
}

// Hands the given status back so that a caller can report and leave in one return statement. The
// message goes to stderr, which keeps it out of a --json document on stdout.
int failed(CommandIo &io, const QString &message, int status)
{
    io.err << "ringvane: " << message << '\n';
    io.err.flush();
    return status;
}

// A complete card that was read but not added. Cards cut short never become one of these; they are
// known only as a count in the parser's report.
struct Skipped {
    int card; // 1-based position in the imported file
    QString name;
    QString reason;
};

// Parses the given file before it takes the lock, then reads the book, picks the new cards and
// writes the result under that lock. Each failure returns before the book is replaced, so an
// import adds all its accepted cards or none.
int importContacts(Invocation &run)
{
    const QString file = run.args[0];
    const QString bookPath = rv::AddressBook::defaultPath();

    // The same bound the book has: a file the phone could not hold as its book is refused whole.
    QString error;
    const std::optional<QByteArray> bytes = rv::files::readRegularFile(file, rv::AddressBook::kMaxFileSize, &error);
    if (!bytes)
        return failed(run.io, QStringLiteral("cannot import: %1").arg(error), kExitUsage);
    rv::VCardReport report;
    const QList<rv::Person> cards = rv::AddressBook::parseVCards(*bytes, &report);
    if (report.cards == 0)
        return failed(run.io,
                      QStringLiteral("%1 holds no vCard: a contacts file has cards from BEGIN:VCARD to END:VCARD (export "
                                     "them as .vcf from your address book)")
                          .arg(file),
                      kExitUsage);

    if (!QFileInfo(run.device.root()).isDir())
        return failed(run.io,
                      QStringLiteral("the device root %1 does not exist; start the phone there ('%2 device start') or "
                                     "name another root with --root DIR")
                          .arg(run.device.device().rootDescription(), run.device.tool()),
                      kExitUsage);

    // Held from the read of the book to its write: two imports at once both land.
    rv::files::FileLock lock(bookPath);
    if (!lock.lock(kLockTimeoutMs, &error))
        return failed(run.io, error + QStringLiteral("; not changed"), kExitRefused);
    // Stays empty when there is no book yet, so the first import creates one. Any other read
    // failure has to stop here: going on with an empty book would replace contacts that exist but
    // could not be read.
    QByteArray book;
    rv::files::ReadFailure failure;
    if (const std::optional<QByteArray> existing =
            rv::files::readRegularFile(bookPath, rv::AddressBook::kMaxFileSize, &error, &failure)) {
        book = *existing;
    } else if (failure.kind != rv::files::ReadFailure::Kind::Missing) {
        return failed(run.io, QStringLiteral("the phone's contacts are unreadable: %1; not changed").arg(error), kExitUsage);
    }

    QSet<QString> known;
    for (const rv::Person &person : rv::AddressBook::parseVCards(book))
        known.insert(identity(person));
    QList<rv::Person> added;
    QList<Skipped> skipped;
    for (const rv::Person &person : cards) {
        // recordId counts from 0. If the second card of a file is cut short, the third has
        // recordId 2 and is reported as card 3, its real place in the file.
        const int card = person.recordId + 1; // cards cut short keep their place in the count
        QString reason;
        // The first test that matches gives the reason, so a card with neither numbers nor
        // readable text is reported as having no phone number. The replacement character is what
        // Unicode decoders put where bytes are not valid text; it is looked for in the name and
        // the numbers, not in the labels.
        if (person.phones.isEmpty())
            reason = QStringLiteral("no phone number");
        else if (person.name.contains(QChar::ReplacementCharacter) ||
                 std::any_of(person.phones.cbegin(), person.phones.cend(),
                             [](const rv::PhoneValue &p) { return p.number.contains(QChar::ReplacementCharacter); }))
            reason = QStringLiteral("not UTF-8 text (save the file as UTF-8)");
        else if (known.contains(identity(person)))
            reason = QStringLiteral("already in the contacts");
        // An empty reason is the only mark of an accepted card, so a new test above must set a
        // non-empty text to have its card skipped.
        if (!reason.isEmpty()) {
            skipped << Skipped{card, person.name, reason};
            continue;
        }
        // Also catches repeats inside the imported file: of two equal cards the first is added and
        // the second is skipped as already in the contacts.
        known.insert(identity(person));
        added << person;
    }
    const int unfinished = report.unfinished;

    // New cards are appended to the book's own bytes instead of writing the parsed people out
    // again, so whatever the existing cards hold beyond names and numbers is kept.
    QByteArray grown = book;
    // Without a line end here, a book that stops right after END:VCARD would run into the next
    // card as "END:VCARDBEGIN:VCARD".
    if (!grown.isEmpty() && !grown.endsWith('\n'))
        grown += "\r\n";
    for (const rv::Person &person : added)
        grown += rv::AddressBook::toVCard(person);
    // Tested on the finished text and before the write. A book of exactly the maximum size is
    // still accepted.
    if (grown.size() > rv::AddressBook::kMaxFileSize)
        return failed(run.io,
                      QStringLiteral("the phone's contacts would grow past %1 MiB, which the phone reads as no contacts at "
                                     "all; not changed")
                          .arg(rv::AddressBook::kMaxFileSize / (1024 * 1024)),
                      kExitUsage);
    // Written before anything is said: a failed write must not be reported as an import.
    if (!added.isEmpty() && !rv::files::writeFileAtomically(bookPath, grown, &error))
        return failed(run.io, error + QStringLiteral("; not changed"), kExitRefused);
    // The book is on disk by now, or was left untouched because no card was new, so other writers
    // need not wait for the output below.
    lock.unlock();

    // "skipped" lists complete cards only; those cut short appear as the number in "unfinished".
    // The status is success even when no card was imported.
    if (run.isSet("json")) {
        QJsonArray imported, left;
        for (const rv::Person &person : added)
            imported.append(personJson(person));
        for (const Skipped &s : skipped)
            left.append(QJsonObject{{QStringLiteral("card"), s.card}, {QStringLiteral("name"), s.name}, {QStringLiteral("reason"), s.reason}});
        output::json(run.io.out, QJsonObject{{QStringLiteral("file"), bookPath},
                                             {QStringLiteral("cards"), report.cards},
                                             {QStringLiteral("imported"), imported},
                                             {QStringLiteral("skipped"), left},
                                             {QStringLiteral("unfinished"), unfinished}});
        return kExitOk;
    }
    for (const Skipped &s : skipped)
        run.io.out << "skipped card " << s.card << " (" << s.name << "): " << s.reason << '\n';
    if (unfinished > 0)
        run.io.out << "skipped " << unfinished << (unfinished == 1 ? " card" : " cards")
                   << " cut short (no END:VCARD)\n";
    // With 5 cards of which 3 are new, 1 is already known and 1 is cut short, the line reads
    // "imported 3 contacts of 5" and ends in "skipped 2".
    const qsizetype left = skipped.size() + unfinished;
    run.io.out << "imported " << added.size() << (added.size() == 1 ? " contact" : " contacts") << " of " << report.cards
               << " into " << bookPath << (left > 0 ? QStringLiteral(", skipped %1").arg(left) : QString()) << '\n';
    run.io.out.flush();
    return kExitOk;
}

int listContacts(Invocation &run)
{
    const rv::AddressBook book(rv::AddressBook::defaultPath());
    rv::BookState state = rv::BookState::Readable;
    QString problem;
    const QList<rv::Person> people = book.people(&state, &problem);
    // Only an unreadable book is an error. An empty result in another state is ordinary and ends
    // with status 0.
    if (state == rv::BookState::Unreadable)
        return failed(run.io, QStringLiteral("the phone's contacts are unreadable: %1").arg(problem), kExitUsage);
    // Comes before the test for an empty book, so a script gets an empty array and not the hint
    // meant for people.
    if (run.isSet("json")) {
        QJsonArray list;
        for (const rv::Person &person : people)
            list.append(personJson(person));
        output::json(run.io.out, list);
        return kExitOk;
    }
    if (people.isEmpty()) {
        run.io.out << "no contacts in " << book.path() << " (add some with '" << run.device.tool()
                   << " contacts import FILE.vcf')\n";
        return kExitOk;
    }
    std::vector<QStringList> rows;
    // One row for each number, with the name on the first only: a person with two numbers takes
    // two rows, the second with a blank NAME. A person without numbers still gets one row, so
    // nobody drops out of the list.
    for (const rv::Person &person : people) {
        if (person.phones.isEmpty())
            rows.push_back({person.name, QString(), QStringLiteral("(no phone number)")});
        for (qsizetype i = 0; i < person.phones.size(); ++i)
            rows.push_back({i == 0 ? person.name : QString(), person.phones.at(i).label, person.phones.at(i).number});
    }
    output::table(run.io.out, {"NAME", "LABEL", "NUMBER"}, rows);
    return kExitOk;
}

const CommandRegistrar contactsGroup(CommandSpec{
    QStringLiteral("contacts"), QStringLiteral("the phone's contacts, which Lanternbook's contact picker shows"),
    QStringLiteral("One vCard file under the device root, var/mobile/Library/AddressBook/contacts.vcf, read each\n"
                   "time the picker opens.")});

// importContacts reads args[0] without checking how many there are, so it depends on the FILE
// argument declared here.
const CommandRegistrar contactsImport(CommandSpec{
    QStringLiteral("contacts import"), QStringLiteral("add the contacts of a vCard file (.vcf) to the phone's"),
    QStringLiteral("Reads vCard 2.1, 3.0 and 4.0 and adds each card's name and phone numbers (all the phone keeps)\n"
                   "to the phone's contacts. A card with no phone number, one already there (same name and\n"
                   "numbers), one cut short or not in UTF-8 is skipped, with the reason. The file is refused\n"
                   "whole when it holds no card or is larger than the phone's contacts may be (8 MiB)."),
    {kJson},
    {{QStringLiteral("FILE"), false, false, Completion::File}},
    importContacts});

const CommandRegistrar contactsList(CommandSpec{QStringLiteral("contacts list"),
                                                QStringLiteral("the contacts as the picker lists them, with their numbers"),
                                                QString(), {kJson}, {}, listContacts});

} // namespace
