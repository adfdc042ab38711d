#include "ControlApi.h"

#include "ConnectionTracker.h"
#include "Faults.h"
#include "Journal.h"
#include "Router.h"
#include "Sessions.h"

#include "foundation/SocketPeer.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <set>

namespace rv::gvs {

namespace {

QString q(const std::string &s)
{
    // Read as UTF-8: invalid bytes become replacement characters, so a recorded binary body does
    // not come back byte for byte.
    return QString::fromStdString(s);
}

void reply(httplib::Response &res, int status, const QJsonObject &json)
{
    res.status = status;
    res.set_content(QJsonDocument(json).toJson(QJsonDocument::Compact).toStdString(), "application/json");
}

// Failures share one shape, ok false plus a reason. Successful GET replies have no ok member, so
// clients go by the status.
void refuse(httplib::Response &res, int status, const std::string &why)
{
    reply(res, status, QJsonObject{{"ok", false}, {"error", q(why)}});
}

bool fromLoopback(const httplib::Request &req)
{
    const std::string &a = req.remote_addr;
    return a.rfind("127.", 0) == 0 || a == "::1" || a.rfind("::ffff:127.", 0) == 0;
}

// Loopback is every user of this machine: the control interface (what was typed, faults,
// expired sessions, rings) is only for a peer that runs as the service's own user, as the
// kernel records the owner of the peer's socket.
bool fromOwnUser(const httplib::Request &req)
{
    return rv::net::tcpPeerIsOwnUser(req.remote_addr.c_str(), req.remote_port, req.local_addr.c_str(), req.local_port);
}

std::optional<QJsonObject> jsonBody(const httplib::Request &req, httplib::Response &res)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(req.body), &error);
    // This also refuses valid JSON whose top level is a list. The reply is already written here,
    // so a caller that gets nothing back just returns.
    if (!doc.isObject()) {
        refuse(res, 400, "body must be a JSON object");
        return std::nullopt;
    }
    return doc.object();
}

QJsonObject requestJson(const RequestRecord &r)
{
    QJsonObject headers;
    for (const auto &[name, value] : r.headers)
        headers.insert(q(name), q(value));
    // The casts pick one constructor, as QJsonValue has none for unsigned 64-bit values. An empty
    // fault is sent as null, so the member is still present.
    return QJsonObject{
        {"seq", static_cast<qint64>(r.seq)},
        {"connection", static_cast<qint64>(r.connection)},
        {"method", q(r.method)},
        {"path", q(r.path)},
        {"query", q(r.query)},
        {"endpoint", q(r.endpoint)},
        {"headers", headers},
        {"body", q(r.body)},
        {"status", r.status},
        {"fault", r.fault.empty() ? QJsonValue() : QJsonValue(q(r.fault))},
    };
}

QJsonObject requestsJson(const ControlContext &c)
{
    QJsonArray list;
    // Holds the distinct connection numbers of the journaled requests: 3, 3 and 5 count as 2.
    // Handshakes come from the tracker instead, so a connection without a journaled request shows
    // up only there.
    std::set<std::uint64_t> connections;
    for (const RequestRecord &r : c.journal.requests()) {
        list.append(requestJson(r));
        connections.insert(r.connection);
    }
    const ConnectionTracker::Counts counts = c.tracker.counts();
    return QJsonObject{
        {"connections", static_cast<qint64>(connections.size())},
        {"handshakes", static_cast<qint64>(counts.handshakes)},
        {"resumedHandshakes", static_cast<qint64>(counts.resumed)},
        {"requests", list},
    };
}

QJsonObject callbacksJson(const Journal &journal)
{
    QJsonArray list;
    for (const CallbackRecord &cb : journal.callbacks()) {
        list.append(QJsonObject{{"id", static_cast<qint64>(cb.id)},
                                {"account", q(cb.account)},
                                {"target", q(cb.target)},
                                {"forwardingNumber", q(cb.forwardingNumber)},
                                {"phoneType", q(cb.phoneType)},
                                {"state", q(cb.state)}});
    }
    // With nothing recorded the member is an empty list, not absent.
    return QJsonObject{{"callbacks", list}};
}

QJsonObject smsJson(const Journal &journal)
{
    QJsonArray list;
    for (const SmsRecord &sms : journal.sms())
        list.append(QJsonObject{{"account", q(sms.account)}, {"recipient", q(sms.recipient)}, {"text", q(sms.text)}});
    return QJsonObject{{"sms", list}};
}

QJsonObject accessJson(const Journal &journal)
{
    QJsonArray list;
    for (const AccessGrant &g : journal.accessGrants())
        list.append(QJsonObject{{"account", q(g.account)}, {"target", q(g.target)}, {"accessNumber", q(g.accessNumber)}});
    return QJsonObject{{"accessNumbers", list}};
}

QJsonObject faultsJson(const FaultTable &faults)
{
    QJsonArray list;
    for (const Fault &f : faults.list())
        list.append(f.toJson());
    return QJsonObject{{"faults", list}};
}

} // namespace

void installControlApi(httplib::Server &server, const ControlContext &context)
{
    // Each route gets the context by value (it only holds references) and the loopback check.
    auto guarded = [context](auto body) {
        return [context, body](const httplib::Request &req, httplib::Response &res) {
            if (!fromLoopback(req))
                return refuse(res, 403, "loopback only");
            if (!fromOwnUser(req))
                return refuse(res, 403, "only the service's own user");
            body(context, req, res);
        };
    };
    using Req = const httplib::Request &;
    using Res = httplib::Response &;

    server.Get("/_control/requests", guarded([](const ControlContext &c, Req, Res res) {
        reply(res, 200, requestsJson(c));
    }));
    server.Get("/_control/callbacks", guarded([](const ControlContext &c, Req, Res res) {
        reply(res, 200, callbacksJson(c.journal));
    }));
    server.Get("/_control/sms", guarded([](const ControlContext &c, Req, Res res) {
        reply(res, 200, smsJson(c.journal));
    }));
    server.Get("/_control/access", guarded([](const ControlContext &c, Req, Res res) {
        reply(res, 200, accessJson(c.journal));
    }));
    server.Get("/_control/faults", guarded([](const ControlContext &c, Req, Res res) {
        reply(res, 200, faultsJson(c.faults));
    }));
    server.Post("/_control/reset", guarded([](const ControlContext &c, Req, Res res) {
        c.faults.clear();
        c.journal.clear();
        c.tracker.resetCounts();
        c.pause.interruptAll();
        reply(res, 200, QJsonObject{{"ok", true}});
    }));
    server.Post("/_control/fault", guarded([](const ControlContext &c, Req req, Res res) {
        const auto json = jsonBody(req, res);
        if (!json)
            return;
        std::string error;
        auto fault = Fault::fromJson(*json, &error);
        if (!fault)
            return refuse(res, 400, error);
        if (fault->endpoint != "*" && !c.router.knows(fault->endpoint))
            return refuse(res, 400, "no such endpoint: " + fault->endpoint);
        c.faults.add(*fault);
        reply(res, 200, QJsonObject{{"ok", true}, {"fault", fault->toJson()}});
    }));
    server.Post("/_control/expire", guarded([](const ControlContext &c, Req req, Res res) {
        const auto json = jsonBody(req, res);
        if (!json)
            return;
        const auto what = credentialFromName(json->value("credential").toString().toStdString());
        if (!what)
            return refuse(res, 400, "\"credential\" must be auth, rnrse, gvx or all");
        c.sessions.expire(*what);
        reply(res, 200, QJsonObject{{"ok", true}});
    }));
}

} // namespace rv::gvs
