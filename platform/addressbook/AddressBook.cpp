/*
 * Turns vCard text into Person records and writes a Person back as a card. Reading unfolds the
 * text, splits each line into name, parameters and value, and feeds the lines to a loop that holds
 * at most one open card and settles its name at END. people() adds the size-limited file read, the
 * reason for an empty book and the sort by name. The writer's escapes and label table mirror the
 * reader's, so a change to one side needs the other.
 */
#include "addressbook/AddressBook.h"

#include "foundation/DeviceRoot.h"
#include "foundation/FileAccess.h"

#include <QFile>

#include <algorithm>
#include <optional>

namespace rv {
namespace {

// Folded lines (a line starting with a space or tab continues the previous one) joined.
QList<QByteArray> unfold(const QByteArray &bytes)
{
    QList<QByteArray> lines;
    for (QByteArray line : bytes.split('\n')) {
        if (line.endsWith('\r'))
            line.chop(1);
        // Just one leading blank is dropped: "FN:Jane" followed by "  Doe" joins to "FN:Jane Doe".
        // A continuation with nothing before it stays a line of its own.
        if ((line.startsWith(' ') || line.startsWith('\t')) && !lines.isEmpty())
            lines.last().append(line.mid(1));
        else
            lines.append(line);
    }
    return lines;
}

// "\n", "\,", "\;" and "\\" of text values.
QString unescape(const QString &value)
{
    QString out;
    out.reserve(value.size());
    for (qsizetype i = 0; i < value.size(); ++i) {
        const QChar c = value.at(i);
        // A backslash before any character other than n or N yields that character alone. One at
        // the very end has nothing to escape and is kept.
        if (c == QLatin1Char('\\') && i + 1 < value.size()) {
            const QChar next = value.at(++i);
            out.append(next == QLatin1Char('n') || next == QLatin1Char('N') ? QChar(QLatin1Char('\n')) : next);
        } else {
            out.append(c);
        }
    }
    return out;
}

// Splits on `sep` not preceded by a backslash (the N property's components).
QStringList splitUnescaped(const QString &value, QChar sep)
{
    QStringList parts;
    QString current;
    for (qsizetype i = 0; i < value.size(); ++i) {
        const QChar c = value.at(i);
        if (c == QLatin1Char('\\') && i + 1 < value.size()) {
            // The pair is copied whole, backslash included, because callers unescape each part
            // later. With ';' as separator, "a\;b;c" gives "a\;b" and "c".
            current.append(c).append(value.at(++i));
        } else if (c == sep) {
            parts << current;
            current.clear();
        } else {
            current.append(c);
        }
    }
    // The last part is added even when empty, so the result has at least one entry.
    parts << current;
    return parts;
}

// Replaces "=" and two hex digits with the byte they spell, so "=41" becomes "A". An "=" that is
// not followed by such a pair is copied as it stands.
QByteArray decodeQuotedPrintable(const QByteArray &in)
{
    QByteArray out;
    for (qsizetype i = 0; i < in.size(); ++i) {
        if (in.at(i) == '=' && i + 2 < in.size()) {
            bool ok = false;
            const int byte = in.mid(i + 1, 2).toInt(&ok, 16);
            if (ok) {
                out.append(char(byte));
                i += 2;
                continue;
            }
        }
        out.append(in.at(i));
    }
    return out;
}

// One property line taken apart. The value has had any quoted-printable coding removed but still
// carries its backslash escapes, since N and ORG must be split before those are resolved.
struct ContentLine {
    QByteArray name;          // upper case, group removed
    QList<QByteArray> params; // upper case, "TYPE=CELL" / "CELL" as written
    QString value;
};

std::optional<ContentLine> parseLine(const QByteArray &line)
{
    // The value starts at the first ':' outside a quoted parameter value.
    bool quoted = false;
    qsizetype colon = -1;
    for (qsizetype i = 0; i < line.size(); ++i) {
        if (line.at(i) == '"')
            quoted = !quoted;
        else if (line.at(i) == ':' && !quoted) {
            colon = i;
            break;
        }
    }
    // No colon, or one at the very start that leaves no name: not a property line, and the caller
    // skips it.
    if (colon <= 0)
        return std::nullopt;
    // The first piece is the property name; what remains after takeFirst is the parameters.
    QList<QByteArray> head = line.left(colon).split(';');
    ContentLine cl;
    cl.name = head.takeFirst().trimmed().toUpper();
    if (const qsizetype dot = cl.name.lastIndexOf('.'); dot >= 0)
        cl.name = cl.name.mid(dot + 1); // "item1.TEL"
    QByteArray raw = line.mid(colon + 1);
    for (const QByteArray &p : head)
        cl.params << p.trimmed().toUpper();
    // The coding may be named with or without its "ENCODING=" key. Decoding works on bytes and
    // must come before fromUtf8, as one character may be spread over several codes: "=C3=A9" is a
    // single letter.
    if (cl.params.contains("ENCODING=QUOTED-PRINTABLE") || cl.params.contains("QUOTED-PRINTABLE"))
        raw = decodeQuotedPrintable(raw);
    cl.value = QString::fromUtf8(raw);
    return cl;
}

// The phone's label for a TEL line's types; PREF and VOICE say nothing a person would read.
QString phoneLabel(const QList<QByteArray> &params)
{
    QList<QByteArray> types;
    for (const QByteArray &p : params) {
        // Types come from "TYPE=" lists and bare words; parameters with another key add nothing.
        // TYPE="CELL,VOICE" loses its quotes and gives CELL and VOICE.
        QByteArray list = p.startsWith("TYPE=") ? p.mid(5) : (p.contains('=') ? QByteArray() : p);
        list.replace('"', QByteArray());
        for (const QByteArray &t : list.split(','))
            if (!t.isEmpty())
                types << t;
    }
    // The order is the priority, whatever order the card uses: a line typed FAX and WORK is
    // labelled "work", because WORK stands earlier here.
    static const std::pair<const char *, const char *> known[] = {
        {"IPHONE", "iPhone"}, {"CELL", "mobile"}, {"MOBILE", "mobile"}, {"MAIN", "main"},
        {"HOME", "home"},     {"WORK", "work"},   {"PAGER", "pager"},   {"FAX", "fax"},
    };
    for (const auto &[type, label] : known)
        if (types.contains(type))
            return QLatin1String(label);
    // No known type matched, so the first remaining one serves in lower case: ASSISTANT becomes
    // "assistant".
    for (const QByteArray &t : types)
        if (t != "PREF" && t != "VOICE" && !t.startsWith("X-"))
            return QString::fromUtf8(t).toLower();
    return QStringLiteral("phone");
}

// Reduces a "tel:" URI to its number: "tel:+1-555;ext=5" gives "+1-555". Without that prefix a
// semicolon is kept. The result may be empty, and parseVCards then drops the phone.
QString phoneNumber(QString value)
{
    value = value.trimmed();
    if (value.startsWith(QLatin1String("tel:"), Qt::CaseInsensitive)) {
        value = value.mid(4);
        if (const qsizetype semi = value.indexOf(QLatin1Char(';')); semi >= 0)
            value.truncate(semi); // ";ext=..." and other URI parameters
    }
    return value;
}

} // namespace

AddressBook::AddressBook(QString vcardPath) : path_(std::move(vcardPath)) {}

QString AddressBook::defaultPath()
{
    return devicePath(QLatin1String(paths::kAddressBook));
}

QList<Person> AddressBook::people(BookState *state, QString *problem) const
{
    // Opened without blocking and checked before a byte is read: a FIFO at the path would
    // otherwise hold the picker's window until something wrote to it.
    QString error;
    files::ReadFailure failure;
    const std::optional<QByteArray> bytes = files::readRegularFile(path_, kMaxFileSize, &error, &failure);
    // failure is consulted only when there are no bytes, and *state is set before either return.
    if (state)
        *state = bytes ? BookState::Readable
                       : failure.kind == files::ReadFailure::Kind::Missing ? BookState::Missing : BookState::Unreadable;
    if (!bytes) {
        if (problem)
            *problem = error;
        return {};
    }
    VCardReport report;
    QList<Person> all = parseVCards(*bytes, &report);
    // Reached only after a successful read. In other cases *problem keeps what the caller put
    // there, so it should start out empty.
    if (problem && all.isEmpty() && report.cards == 0)
        *problem = QStringLiteral("%1 holds no contact card (BEGIN:VCARD ... END:VCARD)").arg(path_);
    // Sorting moves people but not their recordId, so an index into this list is not a record id.
    std::stable_sort(all.begin(), all.end(), [](const Person &a, const Person &b) {
        return a.name.localeAwareCompare(b.name) < 0;
    });
    return all;
}

// Collects cards in file order. FN, N and ORG are held aside until END because they may come in
// any order; a repeated one replaces the earlier, while each TEL adds a phone.
QList<Person> AddressBook::parseVCards(const QByteArray &bytes, VCardReport *report)
{
    VCardReport counted;
    QList<Person> people;
    std::optional<Person> card;
    QString formatted, structured, organisation;
    int nextId = 0;
    for (const QByteArray &line : unfold(bytes)) {
        const auto cl = parseLine(line);
        if (!cl)
            continue;
        if (cl->name == "BEGIN" && cl->value.trimmed().compare(QLatin1String("VCARD"), Qt::CaseInsensitive) == 0) {
            ++counted.cards;
            if (card)
                ++counted.unfinished;
            card = Person{};
            // Ids count BEGIN lines, so a card cut short uses one up: if the first of two cards
            // never ends, the only person returned has id 1.
            card->recordId = nextId++;
            // Without this reset, a card lacking a name would take one from the card before it.
            formatted.clear();
            structured.clear();
            organisation.clear();
        } else if (!card) {
            continue; // outside any card
        } else if (cl->name == "END") {
            // The first non-empty of FN, N and ORG becomes the name.
            card->name = !formatted.trimmed().isEmpty() ? formatted.trimmed()
                       : !structured.isEmpty()          ? structured
                       : !organisation.isEmpty()        ? organisation
                                                        : QStringLiteral("No Name");
            people << *card;
            card.reset();
        } else if (cl->name == "FN") {
            formatted = unescape(cl->value);
        } else if (cl->name == "N") {
            // Family;Given;Middle;Prefix;Suffix, shown as "Given Middle Family".
            const QStringList parts = splitUnescaped(cl->value, QLatin1Char(';'));
            // Parts 1, 2 and 0 are given, middle and family, and empty ones leave no extra space:
            // "Doe;Jane;Q" becomes "Jane Q Doe". Prefix and suffix are not shown.
            QStringList shown;
            for (int i : {1, 2, 0})
                if (i < parts.size() && !unescape(parts.at(i)).trimmed().isEmpty())
                    shown << unescape(parts.at(i)).trimmed();
            structured = shown.join(QLatin1Char(' '));
        } else if (cl->name == "ORG") {
            // Only the first component of ORG is used; value(0) picks it.
            organisation = unescape(splitUnescaped(cl->value, QLatin1Char(';')).value(0)).trimmed();
        } else if (cl->name == "TEL") {
            const QString number = phoneNumber(cl->value);
            if (!number.isEmpty())
                card->phones << PhoneValue{phoneLabel(cl->params), number};
        }
    }
    // A card still open at the end of the text is counted but not returned.
    if (card)
        ++counted.unfinished;
    if (report)
        *report = counted;
    return people;
}

QByteArray AddressBook::toVCard(const Person &person)
{
    // Text values escape what the reader unescapes; a carriage return has no escape and no
    // place in a name.
    QString name;
    // One pass over the original characters, so an added backslash is not itself escaped: "Doe,
    // Jane" is written as "Doe\, Jane".
    for (const QChar c : person.name) {
        if (c == QLatin1Char('\\') || c == QLatin1Char(',') || c == QLatin1Char(';'))
            name.append(QLatin1Char('\\')).append(c);
        else if (c == QLatin1Char('\n'))
            name.append(QLatin1String("\\n"));
        else if (c != QLatin1Char('\r'))
            name.append(c);
    }
    QByteArray card = "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:" + name.toUtf8() + "\r\n";
    // The reverse of the table in phoneLabel. CELL alone stands for "mobile", though the reader
    // accepts MOBILE too.
    static const std::pair<const char *, const char *> known[] = {
        {"iPhone", "IPHONE"}, {"mobile", "CELL"}, {"main", "MAIN"}, {"home", "HOME"},
        {"work", "WORK"},     {"pager", "PAGER"}, {"fax", "FAX"},
    };
    for (const PhoneValue &phone : person.phones) {
        QByteArray type;
        for (const auto &[label, written] : known)
            if (phone.label == QLatin1String(label))
                type = written;
        // Another label is cut down to ASCII letters and digits, since a ':' or ';' would end the
        // parameter early: "assistant" is written as ASSISTANT. "phone" gets no TYPE, as the
        // reader falls back to it.
        if (type.isEmpty() && phone.label != QLatin1String("phone"))
            for (const QChar c : phone.label)
                if (c.isLetterOrNumber() && c.unicode() < 0x80)
                    type.append(char(c.toUpper().unicode()));
        QString number = phone.number;
        // A line break inside the number would start a new property line in the card.
        number.remove(QLatin1Char('\r')).replace(QLatin1Char('\n'), QLatin1Char(' '));
        card += "TEL" + (type.isEmpty() ? QByteArray() : ";TYPE=" + type) + ":" + number.trimmed().toUtf8() + "\r\n";
    }
    return card + "END:VCARD\r\n";
}

} // namespace rv
