#pragma once
// Which user is at the other end of a local connection, as the kernel records it: for a Unix
// socket its SO_PEERCRED, for a TCP connection on loopback the owner of the peer's own socket
// in /proc/net/tcp. Header-only and free of Qt, for the daemons that link little.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace rv::net {

// The user owning the TCP socket at peerAddr:peerPort that is connected to localAddr:localPort
// (IPv4 addresses in network order, ports in host order). Nothing when no such socket is listed
// (it has gone, or it is not on this machine).
inline std::optional<uid_t> tcpPeerUid(std::uint32_t peerAddr, std::uint16_t peerPort, std::uint32_t localAddr,
                                       std::uint16_t localPort)
{
    FILE *table = std::fopen("/proc/net/tcp", "re");
    if (!table)
        return std::nullopt;
    std::optional<uid_t> found;
    char line[512];
    std::fgets(line, sizeof line, table); // the heading
    while (!found && std::fgets(line, sizeof line, table)) {
        // "sl local rem st tx:rx tr:when retrnsmt uid ...": the peer's own socket lists the peer
        // as local and us as remote. Addresses are the network-order word printed as a number.
        unsigned int slot = 0, local = 0, lport = 0, remote = 0, rport = 0, state = 0, retransmits = 0, uid = 0;
        unsigned long tx = 0, rx = 0, when = 0;
        unsigned int timerActive = 0;
        if (std::sscanf(line, " %u: %8X:%4X %8X:%4X %2X %lX:%lX %X:%lX %X %u", &slot, &local, &lport, &remote, &rport,
                        &state, &tx, &rx, &timerActive, &when, &retransmits, &uid) != 12)
            continue;
        if (local == peerAddr && lport == peerPort && remote == localAddr && rport == localPort)
            found = static_cast<uid_t>(uid);
    }
    std::fclose(table);
    return found;
}

// The user at the other end of a connected socket: a Unix socket's or a loopback TCP
// connection's. Nothing for anything else, or when the kernel does not say.
inline std::optional<uid_t> socketPeerUid(int fd)
{
    sockaddr_storage self {};
    socklen_t selfLength = sizeof self;
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&self), &selfLength) != 0)
        return std::nullopt;
    if (self.ss_family == AF_UNIX) {
        ucred credentials {};
        socklen_t length = sizeof credentials;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
            return std::nullopt;
        return credentials.uid;
    }
    if (self.ss_family != AF_INET)
        return std::nullopt;
    sockaddr_in peer {};
    socklen_t peerLength = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &peerLength) != 0 || peer.sin_family != AF_INET)
        return std::nullopt;
    const auto &mine = reinterpret_cast<const sockaddr_in &>(self);
    return tcpPeerUid(peer.sin_addr.s_addr, ntohs(peer.sin_port), mine.sin_addr.s_addr, ntohs(mine.sin_port));
}

// Whether the peer runs as this process's own user.
inline bool peerIsOwnUser(int fd)
{
    const std::optional<uid_t> uid = socketPeerUid(fd);
    return uid && *uid == ::geteuid();
}

// The same for a loopback TCP peer known by its addresses as text ("127.0.0.1") and ports.
inline bool tcpPeerIsOwnUser(const char *peerAddr, int peerPort, const char *localAddr, int localPort)
{
    in_addr peer {}, local {};
    if (::inet_pton(AF_INET, peerAddr, &peer) != 1 || ::inet_pton(AF_INET, localAddr, &local) != 1 || peerPort <= 0 ||
        localPort <= 0)
        return false;
    const std::optional<uid_t> uid =
        tcpPeerUid(peer.s_addr, static_cast<std::uint16_t>(peerPort), local.s_addr, static_cast<std::uint16_t>(localPort));
    return uid && *uid == ::geteuid();
}

} // namespace rv::net
