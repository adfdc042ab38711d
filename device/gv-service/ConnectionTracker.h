#pragma once
#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>

namespace rv::gvs {

// Counts TLS handshakes and names every TLS connection with a number that is never reused.
// The number lives in the SSL object itself (ex_data), so it cannot be confused with a later
// connection from the same client port or a recycled socket descriptor.
class ConnectionTracker {
public:
    struct Counts {
        std::uint64_t handshakes = 0; // completed handshakes since the last reset
        std::uint64_t resumed = 0;    // of those, how many resumed an earlier TLS session
    };

    // Hooks the tracker into the context's handshake notifications. The tracker must outlive
    // the context.
    bool install(SSL_CTX &context);

    // The connection number of the request's TLS connection; 0 for none.
    std::uint64_t connectionOf(const SSL *ssl);

    Counts counts() const;
    void resetCounts();

private:
    static void onInfo(const SSL *ssl, int where, int ret);
    std::uint64_t noteHandshake(const SSL *ssl);

    std::atomic<std::uint64_t> nextId_{1};
    std::atomic<std::uint64_t> handshakes_{0};
    std::atomic<std::uint64_t> resumed_{0};
};

} // namespace rv::gvs
