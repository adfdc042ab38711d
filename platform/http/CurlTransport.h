#pragma once
#include "http/HttpTransport.h"

#include <QString>

#include <memory>

namespace rv {

// HttpTransport over libcurl. One share handle per transport holds the cookies, the TLS
// sessions and the DNS cache, so every thread sees one cookie store. libcurl cannot share a
// connection cache between threads running at once, so each thread keeps its own easy handle
// (and with it its keep-alive connection) per transport.
class CurlTransport final : public HttpTransport {
public:
    struct Options {
        // A hung service must not hold a dial forever.
        long connectTimeoutMs = 10000;
        long totalTimeoutMs = 30000;
        // Trust anchors; empty: RINGVANE_GV_CA_FILE when set, else the system's store.
        QString caFile;
        // Larger answers are cut off and count as failed.
        qint64 maxBodyBytes = 16 * 1024 * 1024;
    };

    CurlTransport();
    explicit CurlTransport(Options options);
    ~CurlTransport() override;
    CurlTransport(const CurlTransport &) = delete;
    CurlTransport &operator=(const CurlTransport &) = delete;

    HttpResponse send(const HttpRequest &request) override;
    QList<HttpCookie> cookies() const override;

    const Options &options() const;

    struct Core; // shared with the per-thread handles, which may outlive the transport

private:
    std::shared_ptr<Core> core_;
};

// The process's transport (never destroyed: worker threads may still be using it at exit).
CurlTransport &processHttpTransport();

} // namespace rv
