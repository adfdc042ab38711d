#pragma once
#include <QtGlobal>

#include <array>
#include <span>

// How a call is placed. -1: no rule / not set. The pending-call record also uses -2 (reserved).
using DialMode = qint32;
inline constexpr DialMode kDialModeNone = -1;
inline constexpr DialMode kDialModeReserved = -2;
inline constexpr DialMode kDialModeCarrier = 0;
inline constexpr DialMode kDialModeGVDirect = 1;
inline constexpr DialMode kDialModeGVCallback = 2;
inline constexpr DialMode kDialModeGVOffline = 3;
inline constexpr DialMode kDialModeAsk = 4;

// The one table of the dial modes a user can choose, read by the tweak, the rules editor, the
// Settings pane and the command line: the stored value, the word a user may type, the title
// the phone shows, and the place in the ask menu (-1: not offered there).
struct DialModeName {
    DialMode mode;
    const char *key;
    const char *title;
    int askMenuOrder;
};

inline constexpr std::array<DialModeName, 5> kDialModeNames{{
    {kDialModeCarrier, "carrier", "Carrier", 3},
    {kDialModeGVDirect, "direct", "GV Direct Dial", 0},
    {kDialModeGVCallback, "callback", "GV Call Back", 1},
    {kDialModeGVOffline, "offline", "GV Offline Dial", 2},
    {kDialModeAsk, "ask", "Ask Before Dialing", -1},
}};

// The modes of the ask menu, in its order.
inline constexpr std::array<DialMode, 4> kAskMenuModes = [] {
    std::array<DialMode, 4> order{};
    for (const DialModeName &m : kDialModeNames)
        if (m.askMenuOrder >= 0)
            order[static_cast<size_t>(m.askMenuOrder)] = m.mode;
    return order;
}();

// The entry of `mode`; null for any value that is not a mode a user chooses (-1 included).
constexpr const DialModeName *dialModeName(DialMode mode)
{
    for (const DialModeName &m : kDialModeNames)
        if (m.mode == mode)
            return &m;
    return nullptr;
}

// The title of `mode`; null for any other value.
constexpr const char *dialModeTitle(DialMode mode)
{
    const DialModeName *m = dialModeName(mode);
    return m ? m->title : nullptr;
}
