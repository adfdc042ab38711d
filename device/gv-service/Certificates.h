#pragma once
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <optional>
#include <string>

namespace rv::gvs {

struct X509Free {
    void operator()(X509 *x) const { X509_free(x); }
};
struct KeyFree {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

// The server's certificate and key, issued by a private test CA that clients trust through
// DIR/ca.pem.
struct ServerIdentity {
    X509Ptr certificate;
    KeyPtr key;

    // Puts the pair into a server context; false when OpenSSL refuses it.
    bool applyTo(SSL_CTX &context) const;
};

// Reuses ca.pem/ca.key/server.pem/server.key in stateDir while they are sound (readable,
// matching, unexpired, naming 127.0.0.1 and localhost); otherwise makes new ones. A sound CA
// outlives a new server certificate, so clients keep trusting the same ca.pem.
// Returns nothing and fills *error when the files can neither be read nor written.
std::optional<ServerIdentity> loadOrCreateIdentity(const std::string &stateDir, std::string *error);

} // namespace rv::gvs
