// `ringvane gv ...`: the Google Voice client with the account from the settings file, for
// trying the service by hand. Secrets are never printed.
#include "Command.h"
#include "DeviceAccess.h"
#include "NumberFacts.h"
#include "Output.h"

#include "CommonUtils.h"
#include "GVInterface.h"
#include "GVResponseScanner.h"
#include "Logger.h"
#include "foundation/DeviceRoot.h"
#include "foundation/PropertyList.h"
#include "http/CurlTransport.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

// Applies the account as the settings reader does; false when the file exists but cannot be read.
bool applySettings(GVInterface &gv, CommandIo &io)
{
    // A missing settings file is no error: read_value falls back to an empty map and the client
    // ends up with an empty user name, which the commands that need an account report themselves.
    // Only a file that is there but cannot be parsed stops the run.
    const QString path = rv::devicePath(QLatin1String(rv::paths::kSettings));
    const std::optional<QVariantMap> read = rv::plist::readDictionary(path);
    if (!read && QFileInfo::exists(path)) {
        io.err << "ringvane: settings file unreadable: " << path << '\n';
        return false;
    }
    const QVariantMap settings = read.value_or(QVariantMap());
    // A key that is missing or holds something other than a string gives an empty text. The
    // setters below are called with it all the same, so the client takes the file's state and
    // keeps no earlier name or number.
    auto text = [&](const char *key) {
        const QVariant v = settings.value(QLatin1String(key));
        return v.typeId() == QMetaType::QString ? v.toString() : QString();
    };
    // Unlike the texts, a switch is applied only when its key is present; an absent key leaves the
    // client's own default in force, which is not the same as false.
    auto flag = [&](const char *key, auto apply) {
        if (settings.contains(QLatin1String(key)))
            apply(rv::plist::toBool(settings.value(QLatin1String(key))));
    };
    flag("enableLogging", [](bool on) { Logger::sharedInstance().setEnableLogging(on); });
    flag("useGoogleTalk", [&](bool on) { gv.setUseGoogleTalk(on); });
    gv.setUserName(text("username"));
    gv.setPassword(text("password"));
    gv.setiPhoneNumber(text("phoneNumber"));
    gv.setCallbackNumber(text("callbackNumber"));
    flag("useDataforAccessNumbers", [&](bool on) { gv.setUseDataforAccessNumbers(on); });
    flag("cacheAccessNumbers", [&](bool on) { gv.accessNumberCache().setEnableAccessNumberCache(on); });
    return true;
}

// Why the service cannot be reached (a certificate refused, nothing listening, a time-out), as
// the transport says it; nothing when it answers. Asked once a run, of the service's front page,
// so no login is spent on it.
bool g_transportTold = false; // this run has said why the service cannot be reached

std::optional<QString> transportFailure()
{
    // The lambda runs on the first call and the static keeps its result, success included. logIn
    // and withClient can therefore both ask without a second probe, but a network that changes
    // later in the run is not noticed.
    static const std::optional<QString> failure = []() -> std::optional<QString> {
        const QString base = GVServiceConfig::fromEnvironment().baseUrl;
        rv::CurlTransport::Options options;
        // These limits bound what the probe adds to a command that has already failed: at most 5
        // seconds to connect and 10 in all.
        options.connectTimeoutMs = 5000;
        options.totalTimeoutMs = 10000;
        rv::CurlTransport http(options);
        rv::HttpRequest probe;
        probe.url = base + QLatin1Char('/');
        const rv::HttpResponse response = http.send(probe);
        // Only whether an answer came counts. The status is not looked at, so an error page also
        // means that the service is reachable.
        if (response.received)
            return std::nullopt;
        return QStringLiteral("the service at %1 cannot be reached: %2")
            .arg(base, response.error.isEmpty() ? QStringLiteral("no answer") : response.error);
    }();
    return failure;
}

// Fetches a login token with the account from the settings and prints the reason when that fails.
// It asks for a new token even if the client holds one; callers content with an existing token
// test hasAuthToken() first.
bool logIn(GVInterface &gv, CommandIo &io)
{
    if (gv.userName().isEmpty()) {
        io.err << "ringvane: no Google Voice account in the settings\n";
        return false;
    }
    if (gv.getAuthToken() && gv.hasAuthToken())
        return true;
    // A failed login alone does not tell a dead connection from a wrong password. The probe
    // decides: with a transport failure its reason is printed, otherwise the user name and
    // password are blamed.
    if (const std::optional<QString> failure = transportFailure()) {
        io.err << "ringvane: " << *failure << '\n';
        // Keeps withClient from printing the same reason again when it sees the refusal.
        g_transportTold = true;
    } else
        io.err << "ringvane: the service did not accept the user name and password\n";
    return false;
}

// A null balance means it is not known; an empty but non-null one is printed as it stands.
QString balanceText(const QString &balance)
{
    return balance.isNull() ? QStringLiteral("unknown") : balance;
}

// Same distinction as balanceText, but the unknown balance becomes a JSON null, so that a script
// need not compare with a word.
QJsonValue balanceJson(const QString &balance)
{
    return balance.isNull() ? QJsonValue() : QJsonValue(balance);
}

// The target as the dial path brings it into form; nothing for texts it would not route.
QString dialTarget(const QString &text)
{
    // An empty result is the refusal that callers test for, before they ask the service anything.
    if (!CommonUtils::isNumberValidforCall(text))
        return {};
    return CommonUtils::toCanonicalPhoneNumber(text);
}

// Does not log in beforehand, because the number may come from the cache, which needs no account
// and no network.
int accessNumber(GVInterface &gv, const QString &text, Invocation &run)
{
    CommandIo &io = run.io;
    const QString target = dialTarget(text);
    if (target.isEmpty())
        return run.usageError(QStringLiteral("'%1' is not a US or international number").arg(text));
    const QString access = gv.getGVAccessNumberwithRetry(target);
    if (access.isEmpty()) {
        // The client returns just an empty text, so the reason is worked out from the settings.
        // The order matters: without leave to use data the phone's number is irrelevant, and the
        // service is blamed only when both local conditions are met.
        if (!gv.useDataforAccessNumbers())
            io.err << "ringvane: not cached, and the settings do not allow data for access numbers\n";
        else if (!gv.isiPhoneNumberValid())
            io.err << "ringvane: not cached, and the settings have no valid number for this phone\n";
        else
            io.err << "ringvane: the service gave no access number for " << target << '\n';
        return kExitRefused;
    }
    if (run.isSet("json")) {
        output::json(io.out, QJsonObject{{QStringLiteral("target"), target},
                                         {QStringLiteral("accessNumber"), access},
                                         {QStringLiteral("balance"), balanceJson(gv.gvBalance())}});
        return kExitOk;
    }
    output::fields(io.out, {{QStringLiteral("target"), target},
                            {QStringLiteral("access number"), access},
                            {QStringLiteral("balance"), balanceText(gv.gvBalance())}});
    return kExitOk;
}

int ownNumber(GVInterface &gv, Invocation &run)
{
    CommandIo &io = run.io;
    if (gv.userName().isEmpty()) {
        io.err << "ringvane: no Google Voice account in the settings\n";
        return kExitRefused;
    }
    // There is no explicit login here; whatever goes wrong inside the client shows as an empty
    // number. withClient then adds the transport's reason if there is one.
    const QString number = gv.gvPhoneNumber();
    if (number.isEmpty()) {
        io.err << "ringvane: the service did not tell the account's number\n";
        return kExitRefused;
    }
    if (run.isSet("json")) {
        output::json(io.out, QJsonObject{{QStringLiteral("number"), number}, {QStringLiteral("balance"), balanceJson(gv.gvBalance())}});
        return kExitOk;
    }
    // People get the number in its display form, while the JSON above carries it as the client
    // gave it.
    output::fields(io.out, {{QStringLiteral("Google Voice number"), facts::shownNumber(number)},
                            {QStringLiteral("balance"), balanceText(gv.gvBalance())}});
    return kExitOk;
}

int sendSms(GVInterface &gv, const QString &recipient, const QString &message, Invocation &run)
{
    CommandIo &io = run.io;
    if (gv.userName().isEmpty()) {
        io.err << "ringvane: no Google Voice account in the settings\n";
        return kExitRefused;
    }
    // The client takes the message first and the recipient second, the reverse of this function's
    // parameters. Both are QStrings, so the compiler would not catch a swap.
    if (!gv.sendSMSwithRetry(message, recipient)) {
        io.err << "ringvane: the message was not sent\n";
        return kExitRefused;
    }
    io.out << "sent to " << recipient << '\n';
    return kExitOk;
}

// The page's texts as a person reads them.
QString unescapeHtml(QString text)
{
    // The ampersand must come last. The page text "&amp;lt;" stands for a literal "&lt;" and comes
    // out so; with "&amp;" replaced first it would turn into "&lt;" and then, wrongly, into "<".
    for (const auto &[ref, ch] : {std::pair{"&#39;", "'"}, {"&quot;", "\""}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}})
        text.replace(QLatin1String(ref), QLatin1String(ch));
    return text;
}

// Each contact link of the inbox page with the quick-call number behind it and the texts of the
// conversation, which stand after the link and before the next one.
int inbox(GVInterface &gv, Invocation &run)
{
    CommandIo &io = run.io;
    if (!logIn(gv, io))
        return kExitRefused;
    const std::optional<QByteArray> page = gv.recvSMS();
    if (!page) {
        io.err << "ringvane: the inbox could not be fetched\n";
        return kExitRefused;
    }
    // Both keys are matched against the page's markup character by character, so they have to
    // follow it exactly, quotes and spaces included.
    const QString contactKey = QStringLiteral("Go to contact\" href=\"javascript://\">");
    const QString textKey = QStringLiteral("<span class=\"gc-message-sms-text\">");
    // Offsets are unsigned: `length - from` would wrap to a huge range if from passed the end,
    // hence the loop condition before each search.
    const quint64 length = static_cast<quint64>(page->size());
    GVResponseScanner::Range at{0, 0};
    quint64 from = 0;
    QJsonArray documents;
    std::vector<QStringList> rows;
    while (from < length) {
        // Reset on each pass, so that a search that finds nothing cannot leave the previous link's
        // range behind to be taken for a new hit.
        at = GVResponseScanner::Range{GVResponseScanner::kNotFound, 0};
        QString name = GVResponseScanner::findValueForKey(contactKey, *page, GVResponseScanner::Range{from, length - from}, &at, 0);
        if (at.location == GVResponseScanner::kNotFound || at.location < from)
            break;
        // The position moves before the null test, because the `continue` goes straight back to a
        // search that starts at from.
        from = at.location + at.length;
        if (name.isNull())
            continue;
        name = unescapeHtml(name);
        const QString number = GVResponseScanner::parseSMSData(*page, name);
        // Up to the next contact link, or the end of the page.
        GVResponseScanner::Range next{GVResponseScanner::kNotFound, 0};
        GVResponseScanner::findValueForKey(contactKey, *page, GVResponseScanner::Range{from, length - from}, &next, 0);
        // Bounds this conversation. With from at 500 and the next link at 900, texts are looked
        // for in 500 to 900; for the last link of a 4000-byte page, end is 4000. The link found
        // here is only looked at: from stays put and the next pass finds it again.
        const quint64 end = next.location == GVResponseScanner::kNotFound || next.location < from ? length : next.location;
        QStringList texts;
        for (quint64 textFrom = from; textFrom < end;) {
            GVResponseScanner::Range textAt{GVResponseScanner::kNotFound, 0};
            // The range shrinks as texts are found. Starting at 500 with end at 900 it covers 400
            // bytes; a hit at 620 with length 30 moves textFrom to 650 and leaves 250. Searching
            // past end would credit this contact with the next one's messages.
            const QString text = GVResponseScanner::findValueForKey(textKey, *page, GVResponseScanner::Range{textFrom, end - textFrom},
                                                                    &textAt, 0);
            if (textAt.location == GVResponseScanner::kNotFound || textAt.location < textFrom)
                break;
            // At least one byte of progress, or a match of length zero would be found again for
            // ever.
            textFrom = textAt.location + std::max<quint64>(textAt.length, 1);
            if (!text.isNull())
                texts << unescapeHtml(text);
        }
        // The JSON keeps all the texts of the conversation, the table row below only the last.
        // Both are built whatever the output format, which is chosen after the loop.
        documents.append(QJsonObject{{QStringLiteral("name"), name},
                                     {QStringLiteral("number"), number.isNull() ? QJsonValue() : QJsonValue(number)},
                                     {QStringLiteral("texts"), QJsonArray::fromStringList(texts)}});
        rows.push_back({name, number.isNull() ? QStringLiteral("(no number)") : facts::shownNumber(number),
                        texts.isEmpty() ? QStringLiteral("(no text)") : texts.last()});
    }
    // With --json an empty inbox is still a document, an empty array; the sentence for people
    // would break a parser.
    if (run.isSet("json"))
        output::json(io.out, documents);
    else if (rows.empty())
        io.out << "no messages\n";
    else
        output::table(io.out, {"FROM", "NUMBER", "LAST MESSAGE"}, rows);
    return kExitOk;
}

int voicemail(GVInterface &gv, Invocation &run)
{
    CommandIo &io = run.io;
    if (!logIn(gv, io))
        return kExitRefused;
    // The list needs the session cookie as well as the login, so the order is login, cookie, list,
    // each with a message of its own when it fails.
    if (!gv.getGVXCookie()) {
        io.err << "ringvane: the service gave no session cookie\n";
        return kExitRefused;
    }
    const std::optional<QByteArray> body = gv.voiceMailList();
    if (!body) {
        io.err << "ringvane: the voicemail list could not be fetched\n";
        return kExitRefused;
    }
    // Only the fields a person reads; nothing else of the answer is echoed.
    const QJsonArray list = QJsonDocument::fromJson(*body).object().value(QStringLiteral("messageList")).toArray();
    QJsonArray documents;
    for (const QJsonValue &v : list) {
        // An entry that is not an object becomes an empty one, and absent fields become empty
        // texts, so the loop needs no checks of its own.
        const QJsonObject m = v.toObject();
        const QString from = m.value(QStringLiteral("name")).toString();
        // phoneNumber is used when displayNumber is absent or not a string; an empty displayNumber
        // string is kept.
        const QString number = m.value(QStringLiteral("displayNumber")).toString(m.value(QStringLiteral("phoneNumber")).toString());
        const QString transcript = m.value(QStringLiteral("messageText")).toString();
        // The duration is passed on with the type the service gave it, and is null when absent, so
        // that it is not mistaken for zero seconds.
        documents.append(QJsonObject{{QStringLiteral("name"), from},
                                     {QStringLiteral("number"), number},
                                     {QStringLiteral("duration"), m.contains(QStringLiteral("duration")) ? m.value(QStringLiteral("duration")) : QJsonValue()},
                                     {QStringLiteral("transcript"), transcript}});
        // Text output is written entry by entry, but JSON has to be one document and waits until
        // the loop has collected everything.
        if (run.isSet("json"))
            continue;
        // A message from "Office" at 555-0100 lasting 42 seconds prints as "Office (555-0100), 42
        // s"; without a name the number stands alone, with no brackets.
        io.out << (from.isEmpty() ? number : from + QStringLiteral(" (") + number + QLatin1Char(')'));
        if (m.contains(QStringLiteral("duration")))
            io.out << ", " << m.value(QStringLiteral("duration")).toInt() << " s";
        io.out << '\n';
        if (!transcript.isEmpty())
            io.out << "  " << transcript << '\n';
    }
    if (run.isSet("json"))
        output::json(io.out, documents);
    else if (list.isEmpty())
        io.out << "no voicemail\n";
    return kExitOk;
}

// Tries with the login the client has, and only if that fails logs in again and tries once more.
// That makes at most two token requests and one login, so a service that keeps refusing cannot
// hold the command in a loop.
bool renewRnrse(GVInterface &gv)
{
    bool token = gv.getRNRSE();
    if (!token && gv.getAuthToken())
        token = gv.getRNRSE();
    return token;
}

int callback(GVInterface &gv, const QString &text, Invocation &run)
{
    CommandIo &io = run.io;
    const QString target = dialTarget(text);
    if (target.isEmpty())
        return run.usageError(QStringLiteral("'%1' is not a US or international number").arg(text));
    // Checked before the login, so that a gap in the settings costs no request.
    if (!gv.isCallbackNumberValid()) {
        io.err << "ringvane: the settings have no valid callback number\n";
        return kExitRefused;
    }
    // A token the client already holds is used as it is; if it has gone stale, the refused set-up
    // below leads to renewRnrse, which can log in again.
    if (!gv.hasAuthToken() && !logIn(gv, io))
        return kExitRefused;
    // One set-up, and after a refusal one more with a fresh rnr_se token, as the dial path does.
    bool accepted = gv.setupGVCallback(target);
    // If no fresh token can be had, the set-up is not repeated and the first refusal stands.
    if (!accepted && renewRnrse(gv))
        accepted = gv.setupGVCallback(target);
    if (!accepted) {
        io.err << "ringvane: the service did not accept the callback\n";
        return kExitRefused;
    }
    // With Google Talk switched on the call does not ring the callback number, so the message must
    // not name it. The target is shown in its canonical form, which may differ from what was
    // typed.
    io.out << "callback requested: " << (gv.useGoogleTalk() ? QStringLiteral("Google Talk") : gv.callbackNumber())
           << " will ring, then " << target << '\n';
    return kExitOk;
}

int cancel(GVInterface &gv, CommandIo &io)
{
    if (!gv.hasAuthToken() && !logIn(gv, io))
        return kExitRefused;
    // The token is fetched only when the client has none; unlike callback(), a refusal here leads
    // to no renewal and no second try.
    if (!gv.hasRNRSE() && !gv.getRNRSE()) {
        io.err << "ringvane: the service gave no rnr_se token\n";
        return kExitRefused;
    }
    if (!gv.cancelGVCallback()) {
        io.err << "ringvane: the service did not cancel a callback\n";
        return kExitRefused;
    }
    // The service answers the same whether or not a callback was pending.
    io.out << "asked the service to cancel any pending callback (it does not say whether one was pending)\n";
    return kExitOk;
}

// The device's web service must be there before the client asks it anything.
// Runs `body` with the client fed from the settings, or says why there is none.
template <class Body>
int withClient(Invocation &run, Body body)
{
    // The checks run from the outside in: a device with a web service, its process still running,
    // readable settings, and only then the command's body. Each failure returns at once, so the
    // body can count on a configured client.
    const device::DeviceAccess &device = run.device;
    if (device.device().gvBaseUrl.isEmpty())
        return device.cannotReach(run.io, QStringLiteral("the web service"));
    // Only a gv-service that the device lists and that no longer runs is a failure. When none is
    // listed the check passes, and the base address alone decides.
    if (const auto service = device.process(QStringLiteral("gv-service")); service && !rv::isRunning(*service))
        return device.peerFailed(run.io, QStringLiteral("gv-service"), QStringLiteral("has stopped (it ran as pid %1)").arg(service->pid));
    GVInterface &gv = GVInterface::sharedInstance();
    if (!applySettings(gv, run.io))
        return kExitUsage;
    // The body reports through its exit status, and kExitRefused is what triggers the probe below.
    // Refusals for local reasons, such as a missing account, trigger it too, but add nothing when
    // the service answers. Usage errors never do.
    const int status = body(gv);
    // A refusal that was no answer at all says so, with the transport's reason.
    if (status == kExitRefused && !g_transportTold)
        if (const std::optional<QString> failure = transportFailure())
            run.io.err << "ringvane: " << *failure << '\n';
    run.io.err.flush();
    return status;
}

// Has to stay above the registrars that take it: objects in one source file are initialised in the
// order they are written, and these are built before main() runs.
const OptionSpec kJson{{{QStringLiteral("json")}, QString(), QStringLiteral("one JSON document")}};

const CommandRegistrar gvGroup(CommandSpec{
    QStringLiteral("gv"), QStringLiteral("the Google Voice client with the phone's account, for trying the service by hand"),
    QStringLiteral("The account and numbers come from the device's settings; secrets are never printed.")});

const CommandRegistrar gvLogin(CommandSpec{QStringLiteral("gv login"), QStringLiteral("check the account's user name and password"),
                                           QString(), {}, {}, [](Invocation &run) {
                                               // Capturing by reference is enough, since withClient
                                               // calls the body before it returns.
                                               return withClient(run, [&](GVInterface &gv) {
                                                   if (!logIn(gv, run.io))
                                                       return kExitRefused;
                                                   run.io.out << "credentials valid for " << gv.userName() << '\n';
                                                   // The login was only a test, so it is not left open.
                                                   // The message comes first and so does not depend on
                                                   // what logOut() leaves of the account.
                                                   gv.logOut();
                                                   return kExitOk;
                                               });
                                           }});

const CommandRegistrar gvAccessNumber(CommandSpec{
    QStringLiteral("gv access-number"), QStringLiteral("the access number for NUMBER (cache first) and the balance"), QString(),
    {kJson}, {{QStringLiteral("NUMBER")}}, [](Invocation &run) {
        // args[0] relies on NUMBER being declared as a required argument above; the order of that
        // list gives the indexes.
        return withClient(run, [&](GVInterface &gv) { return accessNumber(gv, run.args[0], run); });
    }});

const CommandRegistrar gvNumber(CommandSpec{QStringLiteral("gv number"),
                                            QStringLiteral("the account's own Google Voice number and balance"), QString(),
                                            {kJson}, {}, [](Invocation &run) {
                                                return withClient(run, [&](GVInterface &gv) { return ownNumber(gv, run); });
                                            }});

// A group without a handler still needs its entry: the completion script files each command under
// its path less the last word. "gv sms send" goes under "gv sms", and only this entry puts "sms"
// under "gv".
const CommandRegistrar gvSms(CommandSpec{QStringLiteral("gv sms"), QStringLiteral("text messages")});

const CommandRegistrar gvSmsSend(CommandSpec{
    QStringLiteral("gv sms send"), QStringLiteral("send a text message"), QString(), {},
    {{QStringLiteral("NUMBER")}, {QStringLiteral("MESSAGE")}}, [](Invocation &run) {
        // Recipient and message are checked before withClient, so bad input is a usage error even
        // when no device is running. For access-number and callback the number is checked inside
        // the body, after the device and the settings.
        if (!CommonUtils::isNumberValidforSMS(run.args[0]))
            return run.usageError(QStringLiteral("'%1' is not a number a text message can go to").arg(run.args[0]));
        if (run.args[1].isEmpty())
            return run.usageError(QStringLiteral("empty message"));
        return withClient(run, [&](GVInterface &gv) { return sendSms(gv, run.args[0], run.args[1], run); });
    }});

const CommandRegistrar gvSmsInbox(CommandSpec{QStringLiteral("gv sms inbox"), QStringLiteral("recent text messages: sender, number, last text"),
                                              QString(), {kJson}, {}, [](Invocation &run) {
                                                  return withClient(run, [&](GVInterface &gv) { return inbox(gv, run); });
                                              }});

const CommandRegistrar gvVoicemail(CommandSpec{QStringLiteral("gv voicemail"), QStringLiteral("recent voicemail"), QString(),
                                               {kJson}, {}, [](Invocation &run) {
                                                   return withClient(run, [&](GVInterface &gv) { return voicemail(gv, run); });
                                               }});

const CommandRegistrar gvCallback(CommandSpec{
    QStringLiteral("gv callback"), QStringLiteral("ask the service to ring the callback phone and connect NUMBER"), QString(), {},
    {{QStringLiteral("NUMBER")}}, [](Invocation &run) {
        // Takes no --json: the command's result is its exit status and one sentence.
        return withClient(run, [&](GVInterface &gv) { return callback(gv, run.args[0], run); });
    }});

const CommandRegistrar gvCancel(CommandSpec{QStringLiteral("gv cancel"), QStringLiteral("withdraw a pending callback"), QString(),
                                            {}, {}, [](Invocation &run) {
                                                return withClient(run, [&](GVInterface &gv) { return cancel(gv, run.io); });
                                            }});

} // namespace
