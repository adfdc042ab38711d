#pragma once
#include <QString>

namespace rv::modem {

// A dial request split the way a handset does it: the line to call, then what is keyed after
// the far end answers (',' is a pause). "12125551212,1234#,2,011442079460000#" calls
// 12125551212 and keys "1234#,2,011442079460000#".
struct DialString {
    QString line;
    QString tones;
    bool valid = false;
};

DialString parseDialString(const QString &text);

// Characters a call may key with SendTones (DTMF digits and pauses).
bool isToneString(const QString &text);

} // namespace rv::modem
