/*
 * Answers the phone client's sign-in, page, message and callback requests from the configured
 * accounts. A client signs in for a token, which it then sends in the Authorization header. It
 * fetches an rnrSe value from the unread counts for callback requests, and a gvx cookie from the
 * mobile page for the mobile actions. Handlers check these through Sessions, read account data
 * from the book and write accepted actions to the journal. The Shape argument spoils only the
 * answer: keys are left out or invalid bytes are put before values, while the action itself still
 * takes place.
 */
#include "GvService.h"

#include "AccountBook.h"
#include "Journal.h"
#include "Sessions.h"
#include "Text.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace rv::gvs {

namespace {

Answer unauthorized()
{
    Answer a = Answer::html("<HTML><HEAD><TITLE>Unauthorized</TITLE></HEAD><BODY>Unauthorized</BODY></HTML>");
    a.status = 401;
    return a;
}

// Empty for every shape but NonUtf8, so handlers can join it in front of a value without testing
// the shape again.
std::string prefixFor(Shape shape)
{
    return shape == Shape::NonUtf8 ? std::string(invalidUtf8()) : std::string();
}

// "name":"value" with the value JSON-escaped, after an optional raw prefix.
std::string member(std::string_view name, std::string_view value, const std::string &prefix = {})
{
    // The quoted value brings its own opening quote, which substr(1) drops so that the prefix can
    // sit inside the string: name r, value ab and prefix P give "r":"Pab".
    const std::string quoted = jsonQuote(value);
    return jsonQuote(name) + ":\"" + prefix + quoted.substr(1);
}

std::string field(const std::map<std::string, std::string> &fields, const std::string &name)
{
    const auto it = fields.find(name);
    return it == fields.end() ? std::string() : it->second;
}

// The whole header value is the session key here, with no scheme or prefix stripped. It is empty
// when the header is absent.
std::string authorization(const httplib::Request &req)
{
    return req.get_header_value("Authorization");
}

} // namespace

GvService::GvService(const AccountBook &book, Sessions &sessions, Journal &journal)
    : book_(book), sessions_(sessions), journal_(journal)
{
}

void GvService::install(Router &router)
{
    // Wraps a member function as a plain callable for the router. The callable keeps this, so the
    // service must outlive every router that still holds its handlers.
    auto bind = [this](Answer (GvService::*handler)(const httplib::Request &, Shape)) {
        return [this, handler](const httplib::Request &req, Shape shape) { return (this->*handler)(req, shape); };
    };
    router.post("/accounts/ClientLogin", bind(&GvService::clientLogin));
    router.get("/accounts/ServiceLogin", bind(&GvService::serviceLoginPage));
    router.get("/voice/account/signout", bind(&GvService::signOut));
    router.get("/voice/request/unread", bind(&GvService::unread));
    router.get("/voice/m", bind(&GvService::mobilePage));
    // The next three share one path and are told apart by the extra name, so each needs its own
    // registration.
    router.post("/voice/m/x", "call", bind(&GvService::callThrough));
    router.post("/voice/m/x", "sms", bind(&GvService::sendSms));
    router.post("/voice/m/x", "list", bind(&GvService::voicemailList));
    router.get("/voice/b/0/m/billing", bind(&GvService::billingPage));
    router.post("/voice/call/connect/", bind(&GvService::connectCallback));
    router.post("/voice/call/cancel/", bind(&GvService::cancelCallback));
    router.get("/voice/inbox/recent/sms", bind(&GvService::smsInbox));
}

const Account *GvService::caller(const httplib::Request &req) const
{
    const auto email = sessions_.accountOf(authorization(req));
    return email ? book_.find(*email) : nullptr;
}

const Account *GvService::mobileCaller(const httplib::Request &req) const
{
    const Account *account = caller(req);
    if (!account)
        return nullptr;
    const QJsonObject body = QJsonDocument::fromJson(QByteArray::fromStdString(req.body)).object();
    // A body that is not a JSON object parses to an empty object and so gives an empty gvx, which
    // goes through the same check as any other value.
    const std::string gvx = body.value(QLatin1String("gvx")).toString().toStdString();
    return sessions_.gvxMatches(authorization(req), gvx) ? account : nullptr;
}

Answer GvService::clientLogin(const httplib::Request &req, Shape shape)
{
    const auto form = parseForm(req.body);
    const Account *account = book_.find(field(form, "Email"));
    // An unknown account, an absent password and a wrong one get the same answer. field() returns
    // an empty string for an absent name, so the count test is what tells a missing Passwd from an
    // empty one.
    if (!account || !form.count("Passwd") || field(form, "Passwd") != account->password)
        return Answer::text(403, "Error=BadAuthentication\n");
    if (field(form, "service") != "grandcentral")
        return Answer::text(403, "Error=ServiceDisabled\n");

    const std::string token = sessions_.signIn(account->email);
    std::string body = "SID=" + randomText(64, kAlnum) + "\nLSID=" + randomText(64, kAlnum) + "\n";
    // The session already exists at this point; this shape only keeps its token from the client.
    if (shape != Shape::MissingKeys)
        body += "Auth=" + prefixFor(shape) + token + "\n";
    return Answer::text(200, body);
}

// A fixed page that uses neither the request nor the shape. A redirect fault with no location of
// its own points here.
Answer GvService::serviceLoginPage(const httplib::Request &, Shape)
{
    return Answer::html("<html><head><title>Sign in</title></head><body>\n"
                        "<form action=\"/accounts/ServiceLoginAuth\" method=\"post\">\n"
                        "<input type=\"email\" name=\"Email\"><input type=\"password\" name=\"Passwd\">\n"
                        "</form>\n</body></html>\n");
}

Answer GvService::signOut(const httplib::Request &, Shape)
{
    // Tokens stay live: the client drops its own copy and nothing here depends on the sign-out.
    return Answer::html("<html><head><title>Signed out</title></head><body>You are signed out.</body></html>\n");
}

Answer GvService::unread(const httplib::Request &req, Shape shape)
{
    const Account *account = caller(req);
    // Folds two failures into one test: no account for the token, or no rnrSe for it. Past this
    // check account is not null.
    const auto rnrSe = account ? sessions_.rnrSeFor(authorization(req)) : std::nullopt;
    if (!rnrSe)
        return unauthorized();
    const std::string sms = std::to_string(account->inbox.size());
    const std::string mails = std::to_string(account->voicemails.size());
    // Everything stored counts as unread, so 2 texts and 1 voicemail give all 3, inbox 3, sms 2
    // and voicemail 1.
    const std::string all = std::to_string(account->inbox.size() + account->voicemails.size());
    std::string body = "{\"unreadCounts\":{\"all\":" + all + ",\"inbox\":" + all + ",\"sms\":" + sms
                       + ",\"voicemail\":" + mails + "}";
    // The outer brace is still open here, so r can be added at the top level. Its value is what
    // the connect and cancel handlers expect back as _rnr_se.
    if (shape != Shape::MissingKeys)
        body += "," + member("r", *rnrSe, prefixFor(shape));
    return Answer::json(body + "}");
}

Answer GvService::mobilePage(const httplib::Request &req, Shape shape)
{
    const Account *account = caller(req);
    if (!account)
        return unauthorized();
    Answer answer = Answer::html("<html><head><title>Google Voice</title></head><body>\n<div id=\"gc-mobile\">"
                                 + htmlEscape(displayNumber(account->gvNumber)) + "</div>\n</body></html>\n");
    // A new gvx is made only when it will be sent. The client returns it in the JSON body of the
    // mobile actions, where mobileCaller checks it.
    if (shape != Shape::MissingKeys) {
        const auto gvx = sessions_.newGvx(authorization(req));
        // The session is looked up a second time here, so it can be found missing even though
        // caller() has just succeeded.
        if (!gvx)
            return unauthorized();
        answer.headers.emplace_back("Set-Cookie", "gvx=" + prefixFor(shape) + *gvx + "; Path=/; Secure; HttpOnly");
    }
    return answer;
}

Answer GvService::callThrough(const httplib::Request &req, Shape shape)
{
    const Account *account = mobileCaller(req);
    if (!account)
        return unauthorized();
    const auto query = parseForm(queryOf(req.target));
    const std::string target = field(query, "n");
    const std::string prefix = prefixFor(shape);
    // Carries its own leading comma, so it can follow the closing brace of call_through_response,
    // or vanish, without breaking the JSON. An invalid number is answered with the balance too.
    const std::string balance = shape == Shape::MissingKeys ? "" : "," + member("formatted_balance", account->balance, prefix);
    if (numberKey(target).empty())
        return Answer::json("{\"call_through_response\":{\"error\":\"INVALID_NUMBER\"}" + balance + "}");

    const std::string access = book_.accessNumberFor(*account, target);
    // The grant holds the number in its numberKey form, while the answer echoes the target as the
    // client wrote it. It is recorded even when the access number is then left out of the answer.
    journal_.addAccessGrant({account->email, numberKey(target), access});
    std::string inner = member("target", target);
    if (shape != Shape::MissingKeys)
        inner = member("access_number", access, prefix) + "," + inner;
    return Answer::json("{\"call_through_response\":{" + inner + "}" + balance + "}");
}

Answer GvService::sendSms(const httplib::Request &req, Shape shape)
{
    const Account *account = mobileCaller(req);
    if (!account)
        return unauthorized();
    const auto query = parseForm(queryOf(req.target));
    const std::string recipient = field(query, "n");
    const std::string text = field(query, "txt");
    // Refused before anything reaches the journal. Both status fields are 1 here and 0 for an
    // accepted message.
    if (digitsOf(recipient).empty() || text.empty())
        return Answer::json("{\"send_sms_response\":1,\"status\":{\"status\":1}}");
    journal_.addSms({account->email, recipient, text});
    if (shape == Shape::MissingKeys)
        return Answer::json("{\"status\":{\"status\":0}}");
    // The prefix stands before a bare number, not inside a string, so with NonUtf8 the answer is
    // no longer valid JSON at all.
    return Answer::json("{\"send_sms_response\":" + prefixFor(shape) + "0,\"status\":{\"status\":0}}");
}

Answer GvService::voicemailList(const httplib::Request &req, Shape shape)
{
    const Account *account = mobileCaller(req);
    if (!account)
        return unauthorized();
    const std::string count = std::to_string(account->voicemails.size());
    const std::string counts = "\"unreadCounts\":{\"voicemail\":" + count + "}";
    // Drops both the list and totalSize but keeps the counts, so the client sees voicemails
    // announced that it cannot read.
    if (shape == Shape::MissingKeys)
        return Answer::json("{" + counts + "}");
    std::string list;
    int n = 0;
    for (const Voicemail &mail : account->voicemails) {
        // n is still the number of entries already written, so the first gets no comma. The ++n
        // below then makes the ids vm1, vm2 and so on.
        if (n)
            list += ",";
        list += "{" + member("id", "vm" + std::to_string(++n)) + "," + member("phoneNumber", mail.number) + ","
                + member("displayNumber", displayNumber(mail.number)) + "," + member("name", mail.name) + ","
                + member("messageText", mail.transcript, prefixFor(shape))
                + ",\"duration\":" + std::to_string(mail.durationSeconds) + ",\"isRead\":false}";
    }
    return Answer::json("{\"messageList\":[" + list + "]," + counts + ",\"totalSize\":" + count + "}");
}

Answer GvService::billingPage(const httplib::Request &req, Shape shape)
{
    const Account *account = caller(req);
    if (!account)
        return unauthorized();
    const std::string prefix = prefixFor(shape);
    std::string page = "<html><head><title>Google Voice - Billing</title></head><body>\n";
    // Replaces both the number and the credit with a notice, leaving a well-formed page that lacks
    // the values.
    if (shape == Shape::MissingKeys) {
        page += "<div class=\"ms2\">Billing is not available right now.</div>\n";
    } else {
        page += "<div class=\"ms2\">Your Google Voice number</div>\n<b class=\"ms3\">" + prefix
                + htmlEscape(displayNumber(account->gvNumber)) + "</b>\n"
                + "<div class=\"ms2\">Credit: <span style=\"color: #17A245; font-size: 16px; font-weight: bold;\">"
                + prefix + htmlEscape(account->balance) + "</span></div>\n";
    }
    return Answer::html(page + "</body></html>\n");
}

Answer GvService::connectCallback(const httplib::Request &req, Shape shape)
{
    const auto form = parseForm(req.body);
    const Account *account = caller(req);
    // The account test comes first because the rest is pointless without one. Any failure, a
    // missing login included, gets the same ok:false JSON instead of the 401 page, and nothing is
    // recorded.
    const bool accepted = account && sessions_.rnrSeMatches(authorization(req), field(form, "_rnr_se"))
                          && !numberKey(field(form, "outgoingNumber")).empty()
                          && !field(form, "forwardingNumber").empty();
    if (!accepted)
        return Answer::json("{\"ok\":false,\"data\":{\"code\":20}}");
    // The 0 and the empty state are placeholders that addCallback overwrites. It also runs the
    // callback hook before returning, so this answer waits for the hook.
    journal_.addCallback({0, account->email, field(form, "outgoingNumber"), field(form, "forwardingNumber"),
                          field(form, "phoneType"), {}});
    if (shape == Shape::MissingKeys)
        return Answer::json("{\"data\":{\"code\":0}}");
    return Answer::json("{\"ok\":" + prefixFor(shape) + "true,\"data\":{\"code\":0}}");
}

Answer GvService::cancelCallback(const httplib::Request &req, Shape shape)
{
    const auto form = parseForm(req.body);
    const Account *account = caller(req);
    // Uses the same login and _rnr_se checks as connecting, so a refused request cancels nothing.
    if (!account || !sessions_.rnrSeMatches(authorization(req), field(form, "_rnr_se")))
        return Answer::json("{ \"ok\" : false}");
    // Confirmed even with nothing pending: the callback may already have rung.
    journal_.cancelLatestCallback(account->email);
    if (shape == Shape::MissingKeys)
        return Answer::json("{ }");
    // The value must touch the brace: the phone reads everything from the key up to '}'.
    return Answer::json("{ \"ok\" : " + prefixFor(shape) + "true}");
}

Answer GvService::smsInbox(const httplib::Request &req, Shape shape)
{
    const Account *account = caller(req);
    if (!account)
        return unauthorized();
    const std::string prefix = prefixFor(shape);
    std::string page = "<html><head><title>Google Voice - SMS</title></head><body>\n";
    int n = 0;
    for (const InboxEntry &entry : account->inbox) {
        page += "<div class=\"gc-message gc-message-unread\" id=\"sms" + std::to_string(++n) + "\">\n";
        // Without the link and the hidden number field below, an entry still shows its name and
        // text. The ids sms1, sms2 and so on are the same in every shape.
        if (shape == Shape::MissingKeys) {
            page += " <span class=\"gc-message-name\">" + htmlEscape(entry.name) + "</span>\n";
        } else {
            page += " <span class=\"gc-message-name\"><a class=\"gc-under gc-message-name-link\" title=\"Go to contact\" "
                    "href=\"javascript://\">"
                    + prefix + htmlEscape(entry.name) + "</a></span>\n";
        }
        page += " <div class=\"gc-message-sms-row\"><span class=\"gc-message-sms-text\">" + htmlEscape(entry.text)
                + "</span></div>\n";
        if (shape != Shape::MissingKeys)
            page += " <input type=\"hidden\" name=\"gc-quickcall-ac\" value=\"" + prefix + htmlEscape(entry.number)
                    + "\">\n";
        page += "</div>\n";
    }
    return Answer::html(page + "</body></html>\n");
}

} // namespace rv::gvs
