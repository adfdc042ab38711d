#pragma once
#include "http/HttpTransport.h"

#include <QString>

#include <memory>
#include <mutex>

namespace rv {

// HttpTransport over libcurl. One share handle per transport holds the cookies, the TLS
// sessions and the DNS cache, so every thread sees one cookie store. libcurl cannot share a
// connection cache between threads running at once, so the transport keeps a small pool of easy
// handles instead, each with its own kept-alive connection: a request borrows one (the most
// recently returned, so the warmest), runs on it alone and gives it back. Requests at the same
// time each get their own; a connection outlives the thread that opened it.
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
        // Connections kept open between requests; more at once are closed when returned.
        int maxIdleConnections = 4;
        // An idle connection is closed after this long, well before a server would time it out
        // on a busy line, and so no socket lingers after the last dial.
        long idleTimeoutMs = 60000;
    };

    CurlTransport();
    explicit CurlTransport(Options options);
    ~CurlTransport() override;
    CurlTransport(const CurlTransport &) = delete;
    CurlTransport &operator=(const CurlTransport &) = delete;

    HttpResponse send(const HttpRequest &request) override;
    QList<HttpCookie> cookies() const override;

    const Options &options() const;
    // Connections waiting in the pool right now (tests and tools).
    int idleConnections() const;

    struct Core;

private:
    // libcurl and OpenSSL are set up at the first request, not when the host starts: a host
    // that never goes to the service never pays their start-up time and memory.
    Core &core() const;

    const Options options_;
    mutable std::once_flag coreOnce_;
    mutable std::unique_ptr<Core> core_;
};

// The process's transport (never destroyed: worker threads may still be using it at exit).
CurlTransport &processHttpTransport();

} // namespace rv
