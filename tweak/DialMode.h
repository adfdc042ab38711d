#pragma once
#include <QtGlobal>

// How a call is placed. -1: no rule / not set. The pending-call record also uses -2 (reserved).
using DialMode = qint32;
inline constexpr DialMode kDialModeNone = -1;
inline constexpr DialMode kDialModeReserved = -2;
inline constexpr DialMode kDialModeCarrier = 0;
inline constexpr DialMode kDialModeGVDirect = 1;
inline constexpr DialMode kDialModeGVCallback = 2;
inline constexpr DialMode kDialModeGVOffline = 3;
inline constexpr DialMode kDialModeAsk = 4;
