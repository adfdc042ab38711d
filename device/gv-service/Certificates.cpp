/*
 * Keeps a private test CA and a server certificate signed by it as four PEM files, and reuses them
 * from run to run. loadOrCreateIdentity reads all four, tests them with soundCa and soundServer,
 * and builds only what fails: a new CA forces a new server certificate, while a bad server
 * certificate leaves the CA alone. issue makes both kinds, and each key is stored before its
 * certificate. Certificates, keys and BIOs sit in owning pointers, so early returns free them.
 */
#include "Certificates.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

namespace rv::gvs {

namespace {

constexpr long kValiditySeconds = 10L * 365 * 24 * 3600;

struct BioFree {
    void operator()(BIO *b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

std::optional<std::string> readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream data;
    data << in.rdbuf();
    return data.str();
}

// Whole-file replace through a temporary in the same folder, so a reader never sees half a
// key; mkstemp creates it 0600, which is what keys keep.
bool writeFileAtomically(const std::string &path, const std::string &data, mode_t mode, std::string *error)
{
    std::string temp = path + ".XXXXXX";
    const int fd = mkstemp(temp.data());
    if (fd < 0) {
        *error = "cannot create " + temp + ": " + std::strerror(errno);
        return false;
    }
    // The mode is set while the file is still empty, and unlike a mode passed to open it is not
    // reduced by the umask.
    bool ok = fchmod(fd, mode) == 0;
    // write may take only part of the data, so the loop moves on by n. EINTR repeats the same
    // piece, and a result of 0 counts as failure, so the loop cannot spin.
    for (std::size_t done = 0; ok && done < data.size();) {
        const ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        if (ok)
            done += static_cast<std::size_t>(n);
    }
    // fsync comes before rename, or a crash could leave the final name on a file whose data never
    // reached the disk. close runs even after a failure, so the descriptor is not leaked.
    ok = ok && fsync(fd) == 0;
    ok = (close(fd) == 0) && ok;
    ok = ok && rename(temp.c_str(), path.c_str()) == 0;
    if (!ok) {
        *error = "cannot write " + path + ": " + std::strerror(errno);
        unlink(temp.c_str());
    }
    return ok;
}

X509Ptr readCertificate(const std::string &path)
{
    const auto pem = readFile(path);
    if (!pem)
        return nullptr;
    // The BIO reads pem's memory without copying it, so pem must outlive bio; being declared
    // first, it is destroyed last.
    BioPtr bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())));
    return X509Ptr(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

KeyPtr readKey(const std::string &path)
{
    const auto pem = readFile(path);
    if (!pem)
        return nullptr;
    BioPtr bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())));
    return KeyPtr(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

std::string bioText(BIO *bio)
{
    char *data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    // Copied out, because data points into the BIO's own buffer.
    return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

std::string certificatePem(X509 *cert)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1)
        return {};
    return bioText(bio.get());
}

std::string keyPem(EVP_PKEY *key)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    // With no cipher and no passphrase the key is written as unencrypted PEM, so the mode of the
    // file is what limits who can read it.
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return {};
    return bioText(bio.get());
}

bool addExtension(X509 *cert, X509V3_CTX *ctx, int nid, const char *value)
{
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
    if (!ext)
        return false;
    const bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

bool setRandomSerial(X509 *cert)
{
    BIGNUM *serial = BN_new();
    // At most 63 random bits keep the serial from being negative and within eight bytes. A CA that
    // is kept may sign several server certificates over time, and their serials must differ.
    bool ok = serial && BN_rand(serial, 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1
              && BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert)) != nullptr;
    BN_free(serial);
    return ok;
}

// issuer == nullptr makes a self-signed CA certificate.
X509Ptr issue(const char *commonName, EVP_PKEY *subjectKey, X509 *issuer, EVP_PKEY *issuerKey)
{
    X509Ptr cert(X509_new());
    if (!cert)
        return nullptr;
    X509 *x = cert.get();
    // The validity starts an hour back, so a client whose clock runs a little behind still accepts
    // the certificate. The public key has to be in place before the subject key identifier is
    // hashed from it below.
    bool ok = X509_set_version(x, X509_VERSION_3) == 1 && setRandomSerial(x)
              && X509_gmtime_adj(X509_getm_notBefore(x), -3600) != nullptr
              && X509_gmtime_adj(X509_getm_notAfter(x), kValiditySeconds) != nullptr
              && X509_set_pubkey(x, subjectKey) == 1;

    X509_NAME *name = X509_get_subject_name(x);
    ok = ok
         && X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                       reinterpret_cast<const unsigned char *>("Ringvane test service"), -1, -1, 0)
                == 1
         && X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                       reinterpret_cast<const unsigned char *>(commonName), -1, -1, 0)
                == 1
         && X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name) == 1;
    if (!ok)
        return nullptr;

    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer ? issuer : x, x, nullptr, nullptr, 0);
    if (issuer) {
        ok = addExtension(x, &ctx, NID_basic_constraints, "critical,CA:FALSE")
             && addExtension(x, &ctx, NID_key_usage, "critical,digitalSignature")
             && addExtension(x, &ctx, NID_ext_key_usage, "serverAuth")
             && addExtension(x, &ctx, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    } else {
        // pathlen:0 lets this CA sign server certificates but no further CA beneath it.
        ok = addExtension(x, &ctx, NID_basic_constraints, "critical,CA:TRUE,pathlen:0")
             && addExtension(x, &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
    }
    // The order matters: the authority identifier is taken from the issuer's subject identifier,
    // which for the CA is the one just added to x. Signing comes last, because the signature
    // covers the fields and extensions set before it.
    ok = ok && addExtension(x, &ctx, NID_subject_key_identifier, "hash")
         && addExtension(x, &ctx, NID_authority_key_identifier, "keyid:always")
         && X509_sign(x, issuerKey ? issuerKey : subjectKey, EVP_sha256()) > 0;
    return ok ? std::move(cert) : nullptr;
}

// X509_cmp_current_time returns 0 for a time it cannot read, so the strict comparisons turn such a
// certificate down as well.
bool unexpired(X509 *cert)
{
    return X509_cmp_current_time(X509_get0_notBefore(cert)) < 0
           && X509_cmp_current_time(X509_get0_notAfter(cert)) > 0;
}

bool soundCa(X509 *ca, EVP_PKEY *caKey)
{
    return ca && caKey && X509_check_private_key(ca, caKey) == 1 && X509_check_ca(ca) > 0 && unexpired(ca);
}

bool soundServer(X509 *cert, EVP_PKEY *key, X509 *ca)
{
    // X509_verify ties the certificate to this very CA: once the CA key is replaced, a certificate
    // signed with the old one fails here even if it has not expired.
    return cert && key && ca && X509_check_private_key(cert, key) == 1
           && X509_verify(cert, X509_get0_pubkey(ca)) == 1 && unexpired(cert)
           && X509_check_ip_asc(cert, "127.0.0.1", 0) == 1
           && X509_check_host(cert, "localhost", 0, 0, nullptr) == 1;
}

KeyPtr newKey()
{
    // P-256 keys are made in a blink, unlike RSA, and every TLS client we use takes them.
    return KeyPtr(EVP_EC_gen("P-256"));
}

} // namespace

bool ServerIdentity::applyTo(SSL_CTX &context) const
{
    // OpenSSL takes its own references to both objects, so the context does not depend on this
    // identity staying alive.
    return SSL_CTX_use_certificate(&context, certificate.get()) == 1
           && SSL_CTX_use_PrivateKey(&context, key.get()) == 1 && SSL_CTX_check_private_key(&context) == 1;
}

std::optional<ServerIdentity> loadOrCreateIdentity(const std::string &stateDir, std::string *error)
{
    std::error_code ec;
    if (!std::filesystem::is_directory(stateDir, ec)) {
        if (!std::filesystem::create_directories(stateDir, ec)) {
            *error = "cannot create " + stateDir + ": " + ec.message();
            return std::nullopt;
        }
        // Only a folder made here is narrowed to its owner; an existing one keeps its mode.
        chmod(stateDir.c_str(), 0700);
    }
    const std::string caPath = stateDir + "/ca.pem";
    const std::string caKeyPath = stateDir + "/ca.key";
    const std::string certPath = stateDir + "/server.pem";
    const std::string keyPath = stateDir + "/server.key";

    X509Ptr ca = readCertificate(caPath);
    KeyPtr caKey = readKey(caKeyPath);
    X509Ptr cert = readCertificate(certPath);
    KeyPtr key = readKey(keyPath);
    if (soundCa(ca.get(), caKey.get()) && soundServer(cert.get(), key.get(), ca.get()))
        return ServerIdentity{std::move(cert), std::move(key)};

    // Tested again, because the check above may have failed on the server pair alone.
    if (!soundCa(ca.get(), caKey.get())) {
        caKey = newKey();
        ca = caKey ? issue("Ringvane test CA", caKey.get(), nullptr, nullptr) : nullptr;
        if (!ca) {
            *error = "cannot make the test CA";
            return std::nullopt;
        }
        // If a run stops between the two writes, the new key has no matching certificate, which
        // soundCa detects on the next call.
        if (!writeFileAtomically(caKeyPath, keyPem(caKey.get()), 0600, error)
            || !writeFileAtomically(caPath, certificatePem(ca.get()), 0644, error))
            return std::nullopt;
    }
    key = newKey();
    cert = key ? issue("127.0.0.1", key.get(), ca.get(), caKey.get()) : nullptr;
    if (!cert) {
        *error = "cannot make the server certificate";
        return std::nullopt;
    }
    if (!writeFileAtomically(keyPath, keyPem(key.get()), 0600, error)
        || !writeFileAtomically(certPath, certificatePem(cert.get()), 0644, error))
        return std::nullopt;
    return ServerIdentity{std::move(cert), std::move(key)};
}

} // namespace rv::gvs
