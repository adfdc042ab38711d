#pragma once
#include <httplib.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rv::gvs {

class ConnectionTracker;
class FaultTable;
class Journal;
class Pause;

// Which form of its success answer an endpoint gives: the real one, one without the keys the
// client looks for, or one whose values are not UTF-8.
enum class Shape { Normal, MissingKeys, NonUtf8 };

// The bytes 0xff 0xfe, which never start valid UTF-8; put in front of a value for Shape::NonUtf8.
std::string_view invalidUtf8();

struct Answer {
    int status = 200;
    std::string contentType = "text/html; charset=UTF-8";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;

    static Answer text(int status, std::string body);
    static Answer json(std::string body);
    static Answer html(std::string body);
};

using EndpointHandler = std::function<Answer(const httplib::Request &, Shape)>;

// Binds service endpoints to the server with what every one of them shares: the request log,
// fault injection and the connection number. The mobile multiplexer (/voice/m/x) picks its
// handler by the m= query parameter, which is also how faults name its operations.
class Router {
public:
    Router(httplib::Server &server, FaultTable &faults, Journal &journal, ConnectionTracker &tracker, Pause &pause);

    void get(const std::string &path, EndpointHandler handler);
    void post(const std::string &path, EndpointHandler handler);
    // A POST endpoint chosen by path plus the m= value.
    void post(const std::string &path, const std::string &selector, EndpointHandler handler);

    // True for a registered path or path?m=... selector.
    bool knows(std::string_view endpoint) const;

    // Answers every other GET and POST with 404 (logged, except under /_control/). Call after
    // all other routes are bound, as the server tries routes in order.
    void finish();

private:
    using Selectors = std::map<std::string, EndpointHandler>; // m= value ("" = none) -> handler

    void add(const std::string &method, const std::string &path, const std::string &selector,
             EndpointHandler handler);
    void dispatch(const Selectors &selectors, const httplib::Request &req, httplib::Response &res);
    void serve(const EndpointHandler *handler, const std::string &endpoint, const httplib::Request &req,
               httplib::Response &res);

    httplib::Server &server_;
    FaultTable &faults_;
    Journal &journal_;
    ConnectionTracker &tracker_;
    Pause &pause_;
    // Routes only grow before the server starts; request threads just read them.
    std::map<std::pair<std::string, std::string>, Selectors> routes_;
    std::set<std::string, std::less<>> endpoints_;
};

} // namespace rv::gvs
