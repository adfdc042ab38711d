/*
 * Checks how an address book file becomes a list of people and how a person is written back as a
 * card. Some tests go through a file path and people(), which covers missing, oversized and
 * non-regular files; the others hand bytes straight to parseVCards, which covers damaged cards,
 * name fallbacks and counts. The optional outputs for state, problem and report let a caller tell
 * apart results that are all just an empty or shortened list. Phone lists are compared through one
 * helper that turns them into plain strings.
 */
#include "addressbook/AddressBook.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using rv::AddressBook;
using rv::Person;

namespace {

// Joins label and number into one string, so a single list comparison covers both as well as the
// order of the phones.
QStringList numbers(const Person &p)
{
    QStringList list;
    for (const auto &phone : p.phones)
        list << phone.label + QLatin1Char('=') + phone.number;
    return list;
}

TEST(LanternbookAddressBook, ReadsCardsOfEveryVersionOrderedByName)
{
    AddressBook book(QStringLiteral(RINGVANE_FIXTURES_DIR "/lanternbook-contacts.vcf"));
    const QList<Person> people = book.people();
    ASSERT_EQ(people.size(), 4);
    EXPECT_EQ(people.at(0).name, QStringLiteral("Bob Nonumber"));
    EXPECT_TRUE(people.at(0).phones.isEmpty());
    // A folded line joins its continuation.
    EXPECT_EQ(people.at(1).name, QStringLiteral("Carol Multiple"));
    // Numbers keep their spaces and punctuation as written in the file; nothing is normalized at
    // this stage.
    EXPECT_EQ(numbers(people.at(1)),
              (QStringList{"home=212-555-0100", "work=+44 20 7946 0000", "mobile=+1-212-555-0199"}));
    // No FN: the structured name, given name first, quoted-printable decoded.
    EXPECT_EQ(people.at(2).name, QString::fromUtf8("Dieter M\u00fcller"));
    EXPECT_EQ(numbers(people.at(2)), QStringList{"mobile=0049 30 1234567"});
    EXPECT_EQ(people.at(3).name, QStringLiteral("Jane Appleseed"));
    EXPECT_EQ(numbers(people.at(3)), QStringList{"mobile=(212) 555-1212"});
    EXPECT_EQ(people.at(3).recordId, 0); // file position survives the sort
}

TEST(LanternbookAddressBook, MissingFileIsAnEmptyBookUnderTheDeviceRoot)
{
    QTemporaryDir root;
    const QByteArray saved = qgetenv("RINGVANE_ROOT");
    // Kept apart from the value, because an unset variable and an empty one both read as an empty
    // QByteArray. The environment belongs to the whole process, so later tests would see the
    // temporary root if it were not put back.
    const bool wasSet = qEnvironmentVariableIsSet("RINGVANE_ROOT");
    qputenv("RINGVANE_ROOT", root.path().toUtf8());
    const QString path = AddressBook::defaultPath();
    const bool empty = AddressBook(path).people().isEmpty();
    if (wasSet)
        qputenv("RINGVANE_ROOT", saved);
    else
        qunsetenv("RINGVANE_ROOT");
    EXPECT_EQ(path, root.path() + QStringLiteral("/var/mobile/Library/AddressBook/contacts.vcf"));
    EXPECT_TRUE(empty);
}

TEST(LanternbookAddressBook, DamagedInputNeverFails)
{
    // A card counts once its END is reached, even if no line in it was usable, so garbage between
    // BEGIN and END still gives one person. A card without END gives none, and a second BEGIN
    // drops the card before it. The binary row states its 28 bytes because its zero byte would end
    // a C string.
    const struct {
        const char *name;
        QByteArray bytes;
        int people;
    } cases[] = {
        {"empty", QByteArray(), 0},
        {"no cards", QByteArray("FN:Loose\nTEL:123\n"), 0},
        {"unterminated card", QByteArray("BEGIN:VCARD\nFN:Half\nTEL:1\n"), 0},
        {"lines without colon", QByteArray("BEGIN:VCARD\ngarbage\n:\nTEL\nEND:VCARD\n"), 1},
        {"binary", QByteArray("BEGIN:VCARD\n\x00\xff\xfe:\x01\nEND:VCARD\n", 28), 1},
        {"nested begin restarts", QByteArray("BEGIN:VCARD\nFN:A\nBEGIN:VCARD\nFN:B\nEND:VCARD\n"), 1},
        {"trailing escape", QByteArray("BEGIN:VCARD\nFN:x\\\nQP;ENCODING=QUOTED-PRINTABLE:=\nEND:VCARD\n"), 1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(AddressBook::parseVCards(c.bytes).size(), c.people) << c.name;
}

TEST(LanternbookAddressBook, NamesFallBackAndTextsAreUnescaped)
{
    const QList<Person> people = AddressBook::parseVCards(
        "BEGIN:VCARD\nFN:Smith\\, John\\nJr\nEND:VCARD\n"
        "BEGIN:VCARD\nORG:Fernhollow\\; Co;Sales\nTEL:\nEND:VCARD\n"
        "BEGIN:VCARD\nTEL;type=fax:555\nTEL;X-CUSTOM=1:556\nEND:VCARD\n");
    ASSERT_EQ(people.size(), 3);
    EXPECT_EQ(people.at(0).name, QStringLiteral("Smith, John\nJr"));
    // Without FN the name comes from ORG, and only up to the first unescaped semicolon: the
    // escaped one stays in the name and Sales is left out.
    EXPECT_EQ(people.at(1).name, QStringLiteral("Fernhollow; Co"));
    EXPECT_TRUE(people.at(1).phones.isEmpty()); // an empty TEL is no number
    EXPECT_EQ(people.at(2).name, QStringLiteral("No Name"));
    // A type the reader has no label for falls back to phone.
    EXPECT_EQ(numbers(people.at(2)), (QStringList{"fax=555", "phone=556"}));
}

TEST(LanternbookAddressBook, OversizedFileIsRefused)
{
    QTemporaryDir dir;
    QFile f(dir.filePath("big.vcf"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("BEGIN:VCARD\nFN:Big\nTEL:1\nEND:VCARD\n");
    // The card at the front is complete and would give one person if the file were read, so an
    // empty result can only come from the refusal. Growing the file to 9 MiB just adds zero bytes
    // behind it.
    f.resize(9 * 1024 * 1024);
    f.close();
    EXPECT_TRUE(AddressBook(f.fileName()).people().isEmpty());
}

// The picker reads the book each time it opens: a FIFO at the book's path (nobody writing) or a
// folder reads as an empty book at once instead of holding its window.
TEST(LanternbookAddressBook, ANonRegularFileIsAnEmptyBookWithoutWaiting)
{
    QTemporaryDir dir;
    const QString fifo = dir.filePath("fifo.vcf");
    ASSERT_EQ(mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    for (const QString &path : {fifo, dir.path()}) {
        // Read on another thread, so that an open blocked on the FIFO cannot hold the test itself.
        // The 20 seconds are an upper limit for a slow machine; a read that does not block ends
        // the wait at once.
        auto read = std::async(std::launch::async, [path] { return AddressBook(path).people(); });
        if (read.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            // Let the blocked open go, so the test ends and fails instead of hanging.
            const int fd = ::open(QFile::encodeName(fifo).constData(), O_WRONLY | O_NONBLOCK);
            ADD_FAILURE() << "still waiting on " << path.toStdString();
            read.wait();
            ::close(fd);
            continue;
        }
        EXPECT_TRUE(read.get().isEmpty());
    }
}

} // namespace

namespace {

// What the reader counts besides the people: every card, and the ones cut short.
TEST(LanternbookAddressBook, ReportCountsCardsAndTheOnesCutShort)
{
    // Each BEGIN counts as a card, and one that meets the data's end or another BEGIN before its
    // END counts as unfinished too. Only finished cards become people, so the last rows expect 2 -
    // 1 = 1.
    const struct {
        const char *name;
        QByteArray bytes;
        int cards;
        int unfinished;
    } cases[] = {
        {"none", QByteArray("FN:Loose\n"), 0, 0},
        {"whole", QByteArray("BEGIN:VCARD\nFN:A\nEND:VCARD\nBEGIN:VCARD\nEND:VCARD\n"), 2, 0},
        {"cut by the end", QByteArray("BEGIN:VCARD\nFN:A\nEND:VCARD\nBEGIN:VCARD\nFN:B\n"), 2, 1},
        {"cut by a begin", QByteArray("BEGIN:VCARD\nFN:A\nBEGIN:VCARD\nFN:B\nEND:VCARD\n"), 2, 1},
    };
    for (const auto &c : cases) {
        rv::VCardReport report;
        const QList<Person> people = AddressBook::parseVCards(c.bytes, &report);
        EXPECT_EQ(report.cards, c.cards) << c.name;
        EXPECT_EQ(report.unfinished, c.unfinished) << c.name;
        EXPECT_EQ(people.size(), c.cards - c.unfinished) << c.name;
    }
}

// A written card reads back as the same person, whatever the name holds and whichever label
// each number has: what an import adds is what the picker shows.
TEST(LanternbookAddressBook, AWrittenCardReadsBackAsTheSamePerson)
{
    // The first name holds the characters that have a meaning in a card (comma, semicolon,
    // backslash, line feed), and the last number has commas of its own that must survive. Record
    // ids are not compared below, only names and phones.
    const Person people[] = {
        {0, QStringLiteral("Smith, John; Jr\\ \"Q\"\nSecond line"),
         {{QStringLiteral("mobile"), QStringLiteral("(212) 555-1212")}, {QStringLiteral("iPhone"), QStringLiteral("+44 20 7946 0000")},
          {QStringLiteral("home"), QStringLiteral("1")}, {QStringLiteral("work"), QStringLiteral("2")},
          {QStringLiteral("main"), QStringLiteral("3")}, {QStringLiteral("pager"), QStringLiteral("4")},
          {QStringLiteral("fax"), QStringLiteral("5")}, {QStringLiteral("car"), QStringLiteral("6")},
          {QStringLiteral("phone"), QStringLiteral("7,,123#")}}},
        {0, QString::fromUtf8("Dieter M\u00fcller"), {}},
        {0, QStringLiteral("No Name"), {{QStringLiteral("phone"), QStringLiteral("911")}}},
    };
    for (const Person &p : people) {
        const QList<Person> read = AddressBook::parseVCards(AddressBook::toVCard(p));
        ASSERT_EQ(read.size(), 1) << AddressBook::toVCard(p).constData();
        EXPECT_EQ(read.first().name, p.name);
        EXPECT_EQ(numbers(read.first()), numbers(p)) << AddressBook::toVCard(p).constData();
    }
}

// The picker's hint says why a book is empty: no file, a file it cannot read, or one with no card.
TEST(LanternbookAddressBook, AnEmptyBookSaysWhy)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("contacts.vcf");
    // Starts on a value other than the expected one, so the check for Missing passes only if the
    // call really sets it.
    rv::BookState state = rv::BookState::Readable;
    QString problem;
    EXPECT_TRUE(AddressBook(path).people(&state, &problem).isEmpty());
    EXPECT_EQ(state, rv::BookState::Missing);

    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("not a card\n");
    f.close();
    EXPECT_TRUE(AddressBook(path).people(&state, &problem).isEmpty());
    // The state tells whether the file could be read, not whether it held anyone; the problem text
    // carries that second reason.
    EXPECT_EQ(state, rv::BookState::Readable);
    EXPECT_TRUE(problem.contains(QLatin1String("holds no contact card"))) << problem.toStdString();

    // Text left from the previous call could otherwise satisfy the check for the folder's path,
    // which is also the start of the file's path.
    problem.clear();
    EXPECT_TRUE(AddressBook(dir.path()).people(&state, &problem).isEmpty());
    EXPECT_EQ(state, rv::BookState::Unreadable);
    EXPECT_TRUE(problem.contains(dir.path())) << problem.toStdString();
}

} // namespace
