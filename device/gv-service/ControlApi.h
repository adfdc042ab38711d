#pragma once
#include <httplib.h>

namespace rv::gvs {

class ConnectionTracker;
class FaultTable;
class Journal;
class Pause;
class Router;
class Sessions;

struct ControlContext {
    Journal &journal;
    FaultTable &faults;
    Sessions &sessions;
    ConnectionTracker &tracker;
    Pause &pause;
    const Router &router; // to refuse faults for endpoints that do not exist
};

// The test and demo interface under /_control/: JSON in, JSON out, loopback peers only.
// Bind it before Router::finish().
void installControlApi(httplib::Server &server, const ControlContext &context);

} // namespace rv::gvs
