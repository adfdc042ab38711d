// `ringvane gv ...`: the Google Voice client with the account from the settings file, for
// trying the service by hand. Secrets are never printed.
#include "Command.h"

#include "CommonUtils.h"
#include "GVInterface.h"
#include "Logger.h"
#include "foundation/DeviceRoot.h"
#include "foundation/PropertyList.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

// Serves both as the registered help and as the text of a usage error. The forms listed here match
// the argument counts that run tests, so the two change together.
const char kUsage[] =
    "  gv login                      check the account's user name and password\n"
    "  gv access-number NUMBER       access number for NUMBER (cache first) and the balance\n"
    "  gv number                     the account's own Google Voice number and balance\n"
    "  gv sms send NUMBER MESSAGE    send a text message\n"
    "  gv sms inbox                  senders of recent text messages\n"
    "  gv voicemail                  recent voicemail\n"
    "  gv callback NUMBER            ask the service to ring the callback phone and connect NUMBER\n"
    "  gv cancel                     withdraw a pending callback";

// Applies the account as the settings reader does; false when the file exists but cannot be read.
bool applySettings(GVInterface &gv, CommandIo &io)
{
    const QString path = rv::devicePath(QLatin1String(rv::paths::kSettings));
    // A missing file is no error: the map stays empty, and the later steps report the account or
    // number they lack. Only a file that exists but gives no dictionary stops the command.
    const std::optional<QVariantMap> read = rv::plist::readDictionary(path);
    if (!read && QFileInfo::exists(path)) {
        io.err << "ringvane: settings file unreadable: " << path << '\n';
        return false;
    }
    const QVariantMap settings = read.value_or(QVariantMap());
    // Only values stored as strings are taken. A phone number stored as an integer comes out as a
    // null string, the same as a missing key.
    auto text = [&](const char *key) {
        const QVariant v = settings.value(QLatin1String(key));
        return v.typeId() == QMetaType::QString ? v.toString() : QString();
    };
    // An absent key leaves the client's own setting as it is, whereas the text values below are
    // set in any case and become null when absent.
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

// Reports its own failures on the error stream, so callers just return a refusal. The user name is
// checked first, which spares a request that could not succeed.
bool logIn(GVInterface &gv, CommandIo &io)
{
    if (gv.userName().isEmpty()) {
        io.err << "ringvane: no Google Voice account in the settings\n";
        return false;
    }
    // Success of the request is not enough by itself; the client must also hold a token
    // afterwards.
    if (gv.getAuthToken() && gv.hasAuthToken())
        return true;
    io.err << "ringvane: the service did not accept the user name and password (or could not be reached)\n";
    return false;
}

// Null means that no balance is known. An empty string that is not null is printed as it is.
QString balanceText(const QString &balance)
{
    return balance.isNull() ? QStringLiteral("unknown") : balance;
}

// The target as the dial path brings it into form; nothing for texts it would not route.
QString dialTarget(const QString &text)
{
    // The null result is what callers test with isEmpty before they report a usage error, so no
    // unroutable text reaches the service.
    if (!CommonUtils::isNumberValidforCall(text))
        return {};
    return CommonUtils::toCanonicalPhoneNumber(text);
}

// There is no logIn here, unlike in inbox and voicemail: the request goes straight to the client,
// and the account is not checked first.
int accessNumber(GVInterface &gv, const QString &text, CommandIo &io)
{
    const QString target = dialTarget(text);
    if (target.isEmpty())
        return usageError(io, QStringLiteral("'%1' is not a US or international number").arg(text));
    const QString access = gv.getGVAccessNumberwithRetry(target);
    // The client returns only an empty text, so the reason is worked out afterwards from the
    // settings. The order matters: data not allowed comes first, then an invalid number for this
    // phone, and the service is named only when neither applies.
    if (access.isEmpty()) {
        if (!gv.useDataforAccessNumbers())
            io.err << "ringvane: not cached, and the settings do not allow data for access numbers\n";
        else if (!gv.isiPhoneNumberValid())
            io.err << "ringvane: not cached, and the settings have no valid number for this phone\n";
        else
            io.err << "ringvane: the service gave no access number for " << target << '\n';
        return kExitRefused;
    }
    io.out << "target:        " << target << '\n'
           << "access number: " << access << '\n'
           << "balance:       " << balanceText(gv.gvBalance()) << '\n';
    return kExitOk;
}

int ownNumber(GVInterface &gv, CommandIo &io)
{
    if (gv.userName().isEmpty()) {
        io.err << "ringvane: no Google Voice account in the settings\n";
        return kExitRefused;
    }
    // The number comes from the client rather than from the settings; phoneNumber in the settings
    // is this phone's own number, a different one.
    const QString number = gv.gvPhoneNumber();
    if (number.isEmpty()) {
        io.err << "ringvane: the service did not tell the account's number\n";
        return kExitRefused;
    }
    io.out << "Google Voice number: " << number << '\n' << "balance:             " << balanceText(gv.gvBalance()) << '\n';
    return kExitOk;
}

// The arguments are checked before the account, so a bad number or an empty message is a usage
// error whatever the settings hold. The recipient is passed on as typed, not in canonical form as
// dialTarget would give it.
int sendSms(GVInterface &gv, const QString &recipient, const QString &message, CommandIo &io)
{
    if (!CommonUtils::isNumberValidforSMS(recipient))
        return usageError(io, QStringLiteral("'%1' is not a number a text message can go to").arg(recipient));
    if (message.isEmpty())
        return usageError(io, QStringLiteral("empty message"));
    if (gv.userName().isEmpty()) {
        io.err << "ringvane: no Google Voice account in the settings\n";
        return kExitRefused;
    }
    // The message comes before the recipient here, the reverse of this function's own parameters.
    // Both are strings, so the compiler would not notice a swap.
    if (!gv.sendSMSwithRetry(message, recipient)) {
        io.err << "ringvane: the message was not sent\n";
        return kExitRefused;
    }
    io.out << "sent to " << recipient << '\n';
    return kExitOk;
}

// Each contact link of the inbox page with the quick-call number behind it.
int inbox(GVInterface &gv, CommandIo &io)
{
    if (!logIn(gv, io))
        return kExitRefused;
    const std::optional<QByteArray> page = gv.recvSMS();
    if (!page) {
        io.err << "ringvane: the inbox could not be fetched\n";
        return kExitRefused;
    }
    // This is the literal markup that stands directly before a contact's name. The search is plain
    // text matching, so the quotes and the closing bracket must agree with the page exactly.
    const QString contactKey = QStringLiteral("Go to contact\" href=\"javascript://\">");
    const quint64 length = static_cast<quint64>(page->size());
    GVInterface::Range at{0, 0};
    quint64 from = 0;
    int shown = 0;
    while (from < length) {
        // The result range is reset before each search. Otherwise a search that leaves it
        // untouched would look like the previous hit found again.
        at = GVInterface::Range{GVInterface::kNotFound, 0};
        // The range is a start and a length, not a start and an end: with from at 100 in a page of
        // 1000 bytes it is {100, 900}. The location that comes back is used as an offset into the
        // whole page.
        QString name = GVInterface::findValueForKey(contactKey, *page, GVInterface::Range{from, length - from}, &at, 0);
        // A hit before from would take the scan back over text already read, so it ends the loop
        // just as no hit does.
        if (at.location == GVInterface::kNotFound || at.location < from)
            break;
        // Moved on before the name is tested, so that an entry without a name is passed over and
        // not found again.
        from = at.location + at.length;
        if (name.isNull())
            continue;
        for (const auto &[ref, ch] : {std::pair{"&#39;", "'"}, {"&quot;", "\""}, {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}})
            name.replace(QLatin1String(ref), QLatin1String(ch));
        // The number is looked up by name in the whole page, not from the current position. A name
        // without a number is still listed.
        const QString number = GVInterface::parseSMSData(*page, name);
        io.out << name << "  " << (number.isNull() ? QStringLiteral("(no number)") : number) << '\n';
        ++shown;
    }
    if (!shown)
        io.out << "no messages\n";
    return kExitOk;
}

// The steps depend on each other: log in, get the session cookie, then fetch the list. Each has
// its own message, so the output tells which one failed.
int voicemail(GVInterface &gv, CommandIo &io)
{
    if (!logIn(gv, io))
        return kExitRefused;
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
    for (const QJsonValue &v : list) {
        const QJsonObject m = v.toObject();
        const QString from = m.value(QStringLiteral("name")).toString();
        // phoneNumber is used only when displayNumber is missing or not a string; an empty
        // displayNumber is kept.
        const QString number = m.value(QStringLiteral("displayNumber")).toString(m.value(QStringLiteral("phoneNumber")).toString());
        // A caller named Ann with number 5551234 prints as "Ann (5551234)", one without a name as
        // the number alone.
        io.out << (from.isEmpty() ? number : from + QStringLiteral(" (") + number + QLatin1Char(')'));
        // Tested for presence, since toInt would turn a missing duration into 0 and print "0 s".
        if (m.contains(QStringLiteral("duration")))
            io.out << ", " << m.value(QStringLiteral("duration")).toInt() << " s";
        io.out << '\n';
        const QString transcript = m.value(QStringLiteral("messageText")).toString();
        if (!transcript.isEmpty())
            io.out << "  " << transcript << '\n';
    }
    if (list.isEmpty())
        io.out << "no voicemail\n";
    return kExitOk;
}

// Tries with the present login first, and only if that fails gets a new auth token and tries once
// more. It calls getAuthToken directly instead of logIn so that it prints nothing; callback
// reports the one final failure.
bool renewRnrse(GVInterface &gv)
{
    bool token = gv.getRNRSE();
    if (!token && gv.getAuthToken())
        token = gv.getRNRSE();
    return token;
}

int callback(GVInterface &gv, const QString &text, CommandIo &io)
{
    const QString target = dialTarget(text);
    if (target.isEmpty())
        return usageError(io, QStringLiteral("'%1' is not a US or international number").arg(text));
    // The number to ring is checked before any login, so a gap in the settings is reported without
    // contacting the service.
    if (!gv.isCallbackNumberValid()) {
        io.err << "ringvane: the settings have no valid callback number\n";
        return kExitRefused;
    }
    // A token already held is reused, and logIn runs only when there is none.
    if (!gv.hasAuthToken() && !logIn(gv, io))
        return kExitRefused;
    // One set-up, and after a refusal one more with a fresh rnr_se token, as the dial path does.
    bool accepted = gv.setupGVCallback(target);
    // The second set-up runs only if the first was refused and a token could be renewed. Without a
    // new token the repeat is skipped and the refusal stands.
    if (!accepted && renewRnrse(gv))
        accepted = gv.setupGVCallback(target);
    if (!accepted) {
        io.err << "ringvane: the service did not accept the callback\n";
        return kExitRefused;
    }
    // With Google Talk in use the output names that service, not the callback number, as the one
    // that rings.
    io.out << "callback requested: " << (gv.useGoogleTalk() ? QStringLiteral("Google Talk") : gv.callbackNumber())
           << " will ring, then " << target << '\n';
    return kExitOk;
}

int cancel(GVInterface &gv, CommandIo &io)
{
    if (!gv.hasAuthToken() && !logIn(gv, io))
        return kExitRefused;
    // A held rnr_se token is enough; otherwise one is fetched before the cancel request. Unlike
    // callback, there is no second attempt after a refusal.
    if (!gv.hasRNRSE() && !gv.getRNRSE()) {
        io.err << "ringvane: the service gave no rnr_se token\n";
        return kExitRefused;
    }
    if (!gv.cancelGVCallback()) {
        io.err << "ringvane: the service did not cancel a callback\n";
        return kExitRefused;
    }
    io.out << "callback cancelled\n";
    return kExitOk;
}

int run(const QStringList &args, CommandIo &io)
{
    // value gives an empty string when there are no arguments, where at would be out of range. The
    // empty string matches no subcommand, so usage is shown.
    const QString sub = args.value(0);
    const qsizetype n = args.size();
    // The exact counts tested here are what make the args.at calls further down valid. For "sms
    // send NUMBER MESSAGE" n is 4, so a message with spaces has to arrive as one quoted argument.
    const bool known = (sub == QLatin1String("login") && n == 1) || (sub == QLatin1String("access-number") && n == 2) ||
                       (sub == QLatin1String("number") && n == 1) ||
                       (sub == QLatin1String("sms") && ((args.value(1) == QLatin1String("send") && n == 4) ||
                                                         (args.value(1) == QLatin1String("inbox") && n == 2))) ||
                       (sub == QLatin1String("voicemail") && n == 1) || (sub == QLatin1String("callback") && n == 2) ||
                       (sub == QLatin1String("cancel") && n == 1);
    if (!known)
        return usageError(io, QStringLiteral("usage:\n") + QLatin1String(kUsage));

    GVInterface &gv = GVInterface::sharedInstance();
    // The settings go into the shared client before any subcommand runs, since each of them reads
    // the account or the flags from it.
    if (!applySettings(gv, io))
        return kExitUsage;

    if (sub == QLatin1String("login")) {
        if (!logIn(gv, io))
            return kExitRefused;
        io.out << "credentials valid for " << gv.userName() << '\n';
        // This subcommand only checks the credentials, so it ends the session again. The others
        // leave the client logged in.
        gv.logOut();
        return kExitOk;
    }
    if (sub == QLatin1String("access-number"))
        return accessNumber(gv, args.at(1), io);
    if (sub == QLatin1String("number"))
        return ownNumber(gv, io);
    // The check above leaves only "send" and "inbox" as the second word, so anything other than
    // "send" is the inbox.
    if (sub == QLatin1String("sms"))
        return args.at(1) == QLatin1String("send") ? sendSms(gv, args.at(2), args.at(3), io) : inbox(gv, io);
    if (sub == QLatin1String("voicemail"))
        return voicemail(gv, io);
    if (sub == QLatin1String("callback"))
        return callback(gv, args.at(1), io);
    // Reached only for "cancel". A new subcommand needs both an entry in the check above and a
    // branch before this line, or it would end up here.
    return cancel(gv, io);
}

// The constructor runs during static initialisation and hands over the command. Nothing refers to
// this object by name, but removing it would take the command away.
const CommandRegistrar registrar(Command{"gv", kUsage, run});

} // namespace
