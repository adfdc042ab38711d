#include "ConnectionTracker.h"

#include <cstdint>

namespace rv::gvs {

namespace {

int connectionIndex()
{
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

int trackerIndex()
{
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

} // namespace

bool ConnectionTracker::install(SSL_CTX &context)
{
    if (connectionIndex() < 0 || trackerIndex() < 0 || SSL_CTX_set_ex_data(&context, trackerIndex(), this) != 1)
        return false;
    SSL_CTX_set_info_callback(&context, &ConnectionTracker::onInfo);
    return true;
}

void ConnectionTracker::onInfo(const SSL *ssl, int where, int)
{
    if (!(where & SSL_CB_HANDSHAKE_DONE))
        return;
    auto *tracker = static_cast<ConnectionTracker *>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), trackerIndex()));
    if (tracker)
        tracker->noteHandshake(ssl);
}

// TLS 1.3 may report "handshake done" again for post-handshake messages; only the first
// report of a connection counts.
std::uint64_t ConnectionTracker::noteHandshake(const SSL *ssl)
{
    if (void *known = SSL_get_ex_data(ssl, connectionIndex()))
        return reinterpret_cast<std::uintptr_t>(known);
    const std::uint64_t id = nextId_.fetch_add(1);
    // The SSL object is ours to annotate; OpenSSL only hands callbacks a const view of it.
    SSL_set_ex_data(const_cast<SSL *>(ssl), connectionIndex(), reinterpret_cast<void *>(std::uintptr_t(id)));
    handshakes_.fetch_add(1);
    if (SSL_session_reused(ssl))
        resumed_.fetch_add(1);
    return id;
}

std::uint64_t ConnectionTracker::connectionOf(const SSL *ssl)
{
    return ssl ? noteHandshake(ssl) : 0;
}

ConnectionTracker::Counts ConnectionTracker::counts() const
{
    return {handshakes_.load(), resumed_.load()};
}

void ConnectionTracker::resetCounts()
{
    handshakes_.store(0);
    resumed_.store(0);
}

} // namespace rv::gvs
