#pragma once
#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

namespace rv {

struct HttpRequest {
    QByteArray method = "GET";
    QString url;
    QList<QPair<QByteArray, QByteArray>> headers; // only these are sent
    QByteArray body;                              // POST only
};

struct HttpResponse {
    bool received = false; // a complete response arrived
    int status = 0;
    QByteArray body;
    QString error; // why not, for log lines and tools; never holds a secret
};

struct HttpCookie {
    QString domain;
    bool includeSubdomains = false;
    QString path;
    bool secure = false;
    qint64 expires = 0;
    QString name;
    QString value;
};

// Synchronous requests on the caller's thread with a process-wide cookie store.
class HttpTransport {
public:
    virtual ~HttpTransport() = default;
    virtual HttpResponse send(const HttpRequest &request) = 0;
    // Every cookie of the store, in store order.
    virtual QList<HttpCookie> cookies() const = 0;
};

} // namespace rv
