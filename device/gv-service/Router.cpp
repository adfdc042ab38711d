/*
 * Binds each registered method and path to the server once and sends its requests down one path:
 * dispatch picks the handler by the m= value, and serve takes a matching fault, logs the request,
 * runs the handler or builds the fault's answer, and fills in the response. finish adds a
 * catch-all that also goes through serve, but without a handler. The route tables have no lock
 * although worker threads read them, so registration has to end before the server listens.
 */
#include "Router.h"

#include "ConnectionTracker.h"
#include "Faults.h"
#include "Journal.h"
#include "Text.h"

#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace rv::gvs {

namespace {

// httplib reads a route's path as a regular expression, so "/a.b" has to become "/a\.b" to match
// just itself.
std::string regexEscape(const std::string &path)
{
    std::string out;
    for (const char c : path) {
        if (std::string_view(".^$|()[]{}*+?\\").find(c) != std::string_view::npos)
            out += '\\';
        out += c;
    }
    return out;
}

bool isPseudoHeader(const std::string &name)
{
    // httplib files the peer's and its own address among the request headers.
    return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

std::map<std::string, std::string> loggedHeaders(const httplib::Headers &headers)
{
    std::map<std::string, std::string> out;
    for (const auto &[name, value] : headers) {
        if (isPseudoHeader(name))
            continue;
        std::string key = name;
        std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
        // Header names repeat, and may differ in case: two values "a" and "b" under one name are
        // logged as "a, b", in the order httplib holds them.
        auto [it, fresh] = out.try_emplace(key, value);
        if (!fresh)
            it->second += ", " + value;
    }
    return out;
}

// Gives -1 when the request has no TLS session; callers must check before using the result as a
// descriptor.
int socketOf(const httplib::Request &req)
{
    return req.ssl ? SSL_get_fd(req.ssl) : -1;
}

// Announces the whole body, sends the first half, then ends the connection.
void writeTruncated(const Answer &answer, const httplib::Request &req, httplib::Response &res)
{
    // httplib calls the provider after serve has returned and its Answer is gone, so the lambda
    // shares ownership of a copy.
    auto body = std::make_shared<std::string>(answer.body);
    const std::size_t sent = body->size() / 2;
    // The announced length must exceed what is sent, even for an empty body: 9 bytes announce 9
    // and send 4, while 0 bytes announce 1 and send none.
    const std::size_t announced = std::max(body->size(), sent + 1);
    const int fd = socketOf(req);
    res.set_content_provider(announced, answer.contentType,
                             [body, sent, fd](std::size_t, std::size_t, httplib::DataSink &sink) {
                                 if (sent > 0)
                                     sink.write(body->data(), sent);
                                 // Ends the sending side, so the client meets the end of the
                                 // stream before the announced length; returning false then tells
                                 // httplib to give up on the response.
                                 if (fd >= 0)
                                     ::shutdown(fd, SHUT_WR);
                                 return false;
                             });
}

} // namespace

// The view points at a string literal, so it stays valid for the whole run.
std::string_view invalidUtf8()
{
    return "\xff\xfe";
}

Answer Answer::text(int status, std::string body)
{
    return Answer{status, "text/plain; charset=UTF-8", std::move(body), {}};
}

Answer Answer::json(std::string body)
{
    return Answer{200, "application/json; charset=UTF-8", std::move(body), {}};
}

Answer Answer::html(std::string body)
{
    return Answer{200, "text/html; charset=UTF-8", std::move(body), {}};
}

// Keeps references only: all five objects must outlive the router, and the router must outlive the
// serving, because the bound lambdas hold this.
Router::Router(httplib::Server &server, FaultTable &faults, Journal &journal, ConnectionTracker &tracker,
               Pause &pause)
    : server_(server), faults_(faults), journal_(journal), tracker_(tracker), pause_(pause)
{
}

void Router::get(const std::string &path, EndpointHandler handler)
{
    add("GET", path, {}, std::move(handler));
}

void Router::post(const std::string &path, EndpointHandler handler)
{
    add("POST", path, {}, std::move(handler));
}

void Router::post(const std::string &path, const std::string &selector, EndpointHandler handler)
{
    add("POST", path, selector, std::move(handler));
}

// Methods play no part here: a path counts as known whether it was bound for GET or POST. A
// multiplexer's bare path is known as well, since add enters it next to each path?m=... form.
bool Router::knows(std::string_view endpoint) const
{
    return endpoints_.find(endpoint) != endpoints_.end();
}

void Router::add(const std::string &method, const std::string &path, const std::string &selector,
                 EndpointHandler handler)
{
    const auto key = std::make_pair(method, path);
    // Looked up before the next line creates the entry. Later selectors of the same path only join
    // its map; a second binding would never be reached, as httplib takes the first match.
    const bool bound = routes_.count(key) > 0;
    // Registering the same method, path and selector again replaces the handler.
    routes_[key][selector] = std::move(handler);
    endpoints_.insert(path);
    if (!selector.empty())
        endpoints_.insert(path + "?m=" + selector);
    if (bound)
        return;
    // std::map nodes never move, so the bound lambda may keep a reference.
    const Selectors &selectors = routes_[key];
    auto bind = [this, &selectors](const httplib::Request &req, httplib::Response &res) {
        dispatch(selectors, req, res);
    };
    if (method == "GET")
        server_.Get(regexEscape(path), bind);
    else
        server_.Post(regexEscape(path), bind);
}

void Router::dispatch(const Selectors &selectors, const httplib::Request &req, httplib::Response &res)
{
    const auto fields = parseForm(queryOf(req.target));
    const auto m = fields.find("m");
    // A handler registered without a selector takes the whole path, and m= is then ignored.
    // Otherwise "/p?m=x" looks up "x" and becomes the endpoint "/p?m=x"; an unregistered value
    // finds no handler and ends as a logged 404.
    const std::string selector = (m != fields.end() && !selectors.count("")) ? m->second : std::string();
    const auto found = selectors.find(selector);
    const std::string endpoint = selector.empty() ? req.path : req.path + "?m=" + selector;
    serve(found == selectors.end() ? nullptr : &found->second, endpoint, req, res);
}

void Router::finish()
{
    auto fallback = [this](const httplib::Request &req, httplib::Response &res) {
        // Unknown control paths are answered here and not through serve, which keeps them out of
        // the journal.
        if (req.path.rfind("/_control/", 0) == 0) {
            res.status = 404;
            res.set_content("{\"error\":\"no such control\"}", "application/json");
            return;
        }
        serve(nullptr, req.path, req, res);
    };
    server_.Get(".*", fallback);
    server_.Post(".*", fallback);
}

namespace {

// The journal is read by whoever may ask the control interface: a form's password field is
// kept there with its value masked, never typed out.
std::string withoutPassword(std::string form)
{
    static constexpr std::string_view kField = "Passwd=";
    // Goes through each occurrence, as a form may repeat the field. "a=1&Passwd=xyz&b=2" becomes
    // "a=1&Passwd=********&b=2"; the mask has a fixed length, so it does not give away the
    // value's.
    for (std::size_t at = form.find(kField); at != std::string::npos; at = form.find(kField, at + 1)) {
        // Only a whole field name counts, at the start or right after '&'; "OldPasswd=" is passed
        // over.
        if (at != 0 && form[at - 1] != '&')
            continue;
        const std::size_t value = at + kField.size();
        // Without a further '&', find gives npos and min turns it into the end of the form.
        const std::size_t end = std::min(form.find('&', value), form.size());
        form.replace(value, end - value, "********");
    }
    return form;
}

} // namespace

void Router::serve(const EndpointHandler *handler, const std::string &endpoint, const httplib::Request &req,
                   httplib::Response &res)
{
    RequestRecord record;
    record.connection = tracker_.connectionOf(req.ssl);
    record.method = req.method;
    record.path = req.path;
    record.query = withoutPassword(std::string(queryOf(req.target)));
    record.endpoint = endpoint;
    record.headers = loggedHeaders(req.headers);
    record.body = withoutPassword(req.body);

    // Taken before the request is logged, so that the record can name the fault. A request without
    // a handler takes none and so uses up no fault's count.
    const std::optional<Fault> fault = handler ? faults_.take(endpoint, req.path) : std::nullopt;
    if (fault)
        record.fault = std::string(faultKindName(fault->kind));
    const std::uint64_t seq = journal_.beginRequest(std::move(record));

    Answer answer;
    bool truncate = false;
    if (!handler) {
        answer = Answer::text(404, "not found\n");
    } else if (!fault) {
        answer = (*handler)(req, Shape::Normal);
    } else {
        switch (fault->kind) {
        // The handler does not run for Status, Garbage, Redirect and Drop, so such a request has
        // none of the endpoint's effects. For the other kinds it does run, and only the delay or
        // the form of the answer differs.
        case FaultKind::Status:
            answer = Answer::text(fault->status, "error " + std::to_string(fault->status) + "\n");
            break;
        case FaultKind::Garbage:
            answer = Answer{200, "application/octet-stream", randomBytes(256), {}};
            break;
        case FaultKind::Redirect:
            answer = Answer::html("<html><body>Moved</body></html>");
            // Answer::html set 200, which is replaced here.
            answer.status = 302;
            answer.headers.emplace_back("Location", fault->location);
            break;
        case FaultKind::Drop:
            // Shut the socket before a byte of the answer goes out; httplib's own writes then
            // fail and it closes the connection.
            if (const int fd = socketOf(req); fd >= 0)
                ::shutdown(fd, SHUT_RDWR);
            // Returns without finishRequest, so the journal keeps status 0 for a dropped request.
            res.status = 500;
            return;
        case FaultKind::Slow:
            // The result is ignored on purpose: an interrupted sleep just answers early. The
            // handler runs after the wait and so sees the state as it is then.
            pause_.sleep(std::chrono::milliseconds(fault->delayMs));
            answer = (*handler)(req, Shape::Normal);
            break;
        case FaultKind::Truncate:
            answer = (*handler)(req, Shape::Normal);
            truncate = true;
            break;
        case FaultKind::MissingKeys:
            answer = (*handler)(req, Shape::MissingKeys);
            break;
        case FaultKind::NonUtf8:
            answer = (*handler)(req, Shape::NonUtf8);
            break;
        }
    }
    // Comes before httplib writes anything; for a truncated answer the journal therefore shows the
    // handler's full status.
    journal_.finishRequest(seq, answer.status);

    res.status = answer.status;
    for (const auto &[name, value] : answer.headers)
        res.set_header(name, value);
    if (truncate)
        writeTruncated(answer, req, res);
    else
        res.set_content(answer.body, answer.contentType);
}

} // namespace rv::gvs
