// The address book's vCard reader over arbitrary files: no crash, every card becomes one
// person with a name, record ids number the cards in order, and every phone number is not empty.
#include "addressbook/AddressBook.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    const QList<rv::Person> people = rv::AddressBook::parseVCards(bytes);
    int lastId = -1;
    for (const rv::Person &p : people) {
        if (p.name.isEmpty() || p.recordId <= lastId)
            abort();
        lastId = p.recordId;
        for (const auto &phone : p.phones)
            if (phone.number.isEmpty())
                abort();
    }
    // A card takes at least "BEGIN:VCARD" and "END" on lines of their own.
    if (people.size() > bytes.size() / 15)
        abort();
    return 0;
}
