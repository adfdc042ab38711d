/*
 * Stands in for the network by choosing a canned answer under a key built from the request URL.
 * Each send() records the request first, then takes the next scripted answer for that key, else
 * the standing default, else a 404, and finally adds the answer's cookies to the store. One mutex
 * covers the scripts, defaults, requests and cookies, so a test can inspect them while another
 * thread sends. Set answers up before the code under test sends, since an unmatched request gets
 * the 404 at once.
 */
#pragma once
// A scripted in-memory HttpTransport: answers by endpoint ("/path" or "/path?m=sel"), records
// every request in order, and keeps a cookie store that answers may add to.
#include "http/HttpTransport.h"

#include <QStringList>
#include <QUrl>
#include <QUrlQuery>

#include <deque>
#include <map>
#include <mutex>
#include <vector>

namespace testing_support {

class FakeHttp final : public rv::HttpTransport {
public:
    struct Answer {
        rv::HttpResponse response;
        QList<rv::HttpCookie> setCookies; // appended to the store when this answer goes out
    };

    static Answer ok(const QByteArray &body, QList<rv::HttpCookie> cookies = {})
    {
        rv::HttpResponse r;
        r.received = true;
        r.status = 200;
        r.body = body;
        return Answer{r, std::move(cookies)};
    }
    static Answer status(int code)
    {
        rv::HttpResponse r;
        r.received = true;
        r.status = code;
        r.body = "error";
        return Answer{r, {}};
    }
    // Sets only the error text and leaves received and status at their defaults, unlike status(),
    // which marks even an error code as received.
    static Answer noAnswer()
    {
        rv::HttpResponse r;
        r.error = QStringLiteral("connection refused");
        return Answer{r, {}};
    }
    static rv::HttpCookie cookie(const QString &name, const QString &value, const QString &domain = QStringLiteral("gv.test"))
    {
        rv::HttpCookie c;
        c.domain = domain;
        c.path = QStringLiteral("/");
        c.name = name;
        c.value = value;
        return c;
    }

    // The answer for every request to this endpoint once its script is used up.
    void always(const QString &endpoint, Answer answer)
    {
        std::lock_guard<std::mutex> guard(lock_);
        defaults_[endpoint] = std::move(answer);
    }
    // Answers given first, one per request, in order.
    void script(const QString &endpoint, std::vector<Answer> answers)
    {
        // Adds to the queue already there, so a second call for the same endpoint extends the
        // script and doesn't replace it.
        std::lock_guard<std::mutex> guard(lock_);
        for (auto &a : answers)
            scripts_[endpoint].push_back(std::move(a));
    }

    rv::HttpResponse send(const rv::HttpRequest &request) override
    {
        std::lock_guard<std::mutex> guard(lock_);
        requests_.push_back(request);
        const QString key = endpointOf(request.url);
        // The 404 remains when neither map knows the key; the request has been recorded by then,
        // so it still appears in trail().
        Answer answer = status(404);
        if (auto s = scripts_.find(key); s != scripts_.end() && !s->second.empty()) {
            answer = s->second.front();
            s->second.pop_front();
        } else if (auto d = defaults_.find(key); d != defaults_.end()) {
            answer = d->second;
        }
        // Appending never replaces, so a cookie sent twice under one name is held twice.
        store_.append(answer.setCookies);
        return answer.response;
    }

    QList<rv::HttpCookie> cookies() const override
    {
        std::lock_guard<std::mutex> guard(lock_);
        return store_;
    }

    std::vector<rv::HttpRequest> requests() const
    {
        std::lock_guard<std::mutex> guard(lock_);
        return requests_;
    }
    // "METHOD endpoint" per request, in order.
    QStringList trail() const
    {
        std::lock_guard<std::mutex> guard(lock_);
        QStringList out;
        for (const auto &r : requests_)
            out << QString::fromLatin1(r.method) + QLatin1Char(' ') + endpointOf(r.url);
        return out;
    }
    void clearRequests()
    {
        // Only the record is emptied; remaining scripts, defaults and stored cookies carry on.
        std::lock_guard<std::mutex> guard(lock_);
        requests_.clear();
    }

    static QString endpointOf(const QString &url)
    {
        // Only the path and m count: "/voice?m=sms&x=1" becomes "/voice?m=sms", while "/voice?x=1"
        // becomes "/voice". Keys given to always() and script() must have this form to match.
        const QUrl u(url);
        const QString m = QUrlQuery(u).queryItemValue(QStringLiteral("m"));
        return m.isEmpty() ? u.path() : u.path() + QStringLiteral("?m=") + m;
    }

private:
    mutable std::mutex lock_;
    std::map<QString, Answer> defaults_;
    std::map<QString, std::deque<Answer>> scripts_;
    std::vector<rv::HttpRequest> requests_;
    QList<rv::HttpCookie> store_;
};

} // namespace testing_support
