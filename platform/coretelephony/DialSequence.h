#pragma once
#include <QList>
#include <QString>

namespace rv {

// A dial string split the way a phone on oFono places it. oFono's Dial takes a bare number
// (an optional leading '+', then up to 80 of 0-9, '*' and '#'), so the number goes to Dial
// with its visual separators dropped, and what follows the first pause (',') is keyed as tones
// through SendTones once the call has connected, each ',' a pause of the phone's dialer.
// "(646) 555-0000,4321#,2,011442079460000#" dials 6465550000, then after one pause keys
// "4321#", after another "2", after another "011442079460000#".
struct DialSequence {
    struct Tones {
        int pauses = 0; // waited before these tones
        QString tones;  // 0-9, '*', '#', A-D
    };
    QString number;          // for Dial
    QList<Tones> afterwards; // keyed once connected, in order
    bool valid = false;      // false: nothing oFono could dial
};

DialSequence splitDialString(const QString &text);

// A phone keypad's letters as its digits (E.161: ABC 2, DEF 3, GHI 4, JKL 5, MNO 6, PQRS 7,
// TUV 8, WXYZ 9), in the number of a dialled text that holds a digit and otherwise only letters,
// separators, '+', '*' and '#': "1-800-FLOWERS" is 1-800-3569377. Tones after a ',' pause keep
// their A-D; any other text ("call home") comes back as it was.
QString keypadDigits(const QString &text);
// The digit of one letter on the keypad, or a null QChar.
QChar keypadDigit(QChar letter);

} // namespace rv
