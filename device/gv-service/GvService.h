#pragma once
#include "Router.h"

#include <string>

namespace rv::gvs {

class AccountBook;
struct Account;
class Journal;
class Sessions;

// The web service's endpoints, as the phone's client calls them.
class GvService {
public:
    GvService(const AccountBook &book, Sessions &sessions, Journal &journal);

    void install(Router &router);

private:
    Answer clientLogin(const httplib::Request &req, Shape shape);
    Answer serviceLoginPage(const httplib::Request &req, Shape shape);
    Answer signOut(const httplib::Request &req, Shape shape);
    Answer unread(const httplib::Request &req, Shape shape);
    Answer mobilePage(const httplib::Request &req, Shape shape);
    Answer callThrough(const httplib::Request &req, Shape shape);
    Answer sendSms(const httplib::Request &req, Shape shape);
    Answer voicemailList(const httplib::Request &req, Shape shape);
    Answer billingPage(const httplib::Request &req, Shape shape);
    Answer connectCallback(const httplib::Request &req, Shape shape);
    Answer cancelCallback(const httplib::Request &req, Shape shape);
    Answer smsInbox(const httplib::Request &req, Shape shape);

    // The signed-in account of the request, or nothing when its login token is not live.
    const Account *caller(const httplib::Request &req) const;
    // Also requires the session's current gvx cookie in the JSON body.
    const Account *mobileCaller(const httplib::Request &req) const;

    const AccountBook &book_;
    Sessions &sessions_;
    Journal &journal_;
};

} // namespace rv::gvs
