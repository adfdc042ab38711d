// `ringvane route`: the mode the phone will use for a dialled text under the device's current
// settings, rules and recipients, the stage that decided it, and what follows. The tweak's own
// objects read the device's files (the settings reader, the rule and recipient handlers, the
// Google Voice client's settings), so the answer is the one the phone's code gives.
#include "Command.h"
#include "DeviceAccess.h"
#include "NumberFacts.h"
#include "Output.h"
#include "RunningPhone.h"

#include "AutoRuleHandler.h"
#include "AccessNumberCache.h"
#include "CommonUtils.h"
#include "DialRoute.h"
#include "DialRuleHandler.h"
#include "GVInterface.h"
#include "OutgoingCallHandler.h"
#include "SettingsReader.h"
#include "SettingsSchema.h"
#include "foundation/PropertyList.h"

#include <QFileInfo>
#include <QUrl>

#include <memory>

namespace {

// The phone's routing objects, fed from the device's files as a host feeds its own at start.
struct Phone {
    // The initialisers run in the order the fields are declared, so gv and recipients take a
    // finished services, and handler takes finished gv and recipients. The body then has the
    // settings reader fill those objects, so a Phone is ready for routing once constructed.
    explicit Phone(const QString &root)
        : services(TweakServices::withRoot(root)), gv(services, GVServiceConfig::fromEnvironment()),
          recipients(services.autoRulesPath), handler(services, gv, recipients)
    {
        // The reader reaches its targets through lambdas that capture this and return references
        // to the fields below. It is local to the constructor, so it must run after all the fields
        // exist.
        SettingsReader reader(services, SettingsReader::Receivers{nullptr, [this]() -> OutgoingCallHandler & { return handler; },
                                                                  [this]() -> GVInterface & { return gv; },
                                                                  [this]() -> AutoRuleHandler & { return recipients; }});
        // Only the return value of readSettings is kept. What it leaves in omni is not used here;
        // runRoute works out omnigv from the settings file itself.
        bool omni = true;
        active = reader.readSettings(omni);
    }

    // Keep this order: moving handler above gv or recipients would hand it objects that are not
    // constructed yet.
    TweakServices services;
    GVInterface gv;
    AutoRuleHandler recipients;
    OutgoingCallHandler handler;
    // The result of readSettings. When false, route() stops before asking the handler and reports
    // tweak-off.
    bool active = true;
};

QString modeText(DialMode mode)
{
    return QStringLiteral("%1 %2").arg(mode).arg(settings::modeTitle(mode));
}

// Used where the outcome is a message instead of a call. A null notice prints as empty quotes.
QString noticeLine(const QString &notice)
{
    return QStringLiteral("notice \"%1\"; no call").arg(notice);
}

// What happens after the mode is chosen: summary is the sentence for people, facts the separate
// values for JSON. runRoute adds the summary to a copy of facts under the key "summary", so no
// fact may use that key.
struct Then {
    QString summary;
    QJsonObject facts;
};

// Serves both the offline mode itself and the offline backup of a direct dial; prefix labels the
// sentence in the second case and changes no fact.
Then offlineDial(Phone &phone, const QString &target, const QString &notice, const QString &prefix = {})
{
    const QString number = phone.handler.offlineGVNumber();
    // Only the presence of a PIN is reported, never its digits. The test is for null, so an empty
    // PIN that is not null counts as present.
    const bool pin = !phone.handler.offlinePinCode().isNull();
    Then then;
    then.facts = QJsonObject{{QStringLiteral("offlineNumber"), number.isNull() ? QJsonValue() : QJsonValue(number)},
                             {QStringLiteral("offlineNumberValid"), phone.handler.isOfflineGVNumberValid()},
                             {QStringLiteral("offlinePin"), pin}};
    // Order matters: a missing number with data use on leads to a request, and that wins over any
    // notice. The notice is shown only when no request would be made.
    if (number.isNull() && phone.gv.useDataforAccessNumbers())
        then.summary = QStringLiteral("no offline number in the settings: asks the service for the account's number, then "
                                      "dials it and keys the PIN, 2 and %1 as tones").arg(target);
    else if (!notice.isNull())
        then.summary = noticeLine(notice);
    else
        then.summary = QStringLiteral("dials %1 and keys the PIN, 2 and %2 as tones").arg(number, target);
    then.summary.prepend(prefix);
    return then;
}

// Turns a decided mode into its consequence. The carrier gets number.input, the text as typed,
// while the service modes work with the canonical form. Each case returns by itself, so nothing
// falls through.
Then whatFollows(Phone &phone, const DialRoute &decision, const facts::NumberFacts &number)
{
    const DialMode mode = decision.mode;
    const QString target = number.canonical;
    Then then;
    switch (mode) {
    case kDialModeCarrier:
        then.summary = QStringLiteral("the carrier dials %1 as typed").arg(number.input);
        return then;
    case kDialModeGVDirect: {
        // The cache is looked up by the canonical number, and a null result means there is no
        // entry.
        const QString cached = phone.gv.accessNumberCache().accessNumber(target);
        // A request needs all three: no cached number, data use on, and a valid phoneNumber. With
        // an empty cache and data on but an invalid phoneNumber, asks is false and the backup is
        // certain.
        const bool asks = cached.isNull() && phone.gv.useDataforAccessNumbers() && phone.gv.isiPhoneNumberValid();
        const DialMode backup = phone.handler.directDialBackupMode();
        // These branches split the same conditions as asks, and the last one is reached exactly
        // when asks is true; change both together. If data use is off and phoneNumber is invalid
        // too, only the data setting is named.
        if (!cached.isNull())
            then.summary = QStringLiteral("access number %1 from the cache: dials it, no request").arg(cached);
        else if (!phone.gv.useDataforAccessNumbers())
            then.summary = QStringLiteral("not in the cache, and data use is off (useDataforAccessNumbers): no access number");
        else if (!phone.gv.isiPhoneNumberValid())
            then.summary = QStringLiteral("not in the cache, and phoneNumber is not a valid US number: the service is not asked");
        else
            then.summary = QStringLiteral("asks the service for an access number and dials it");
        // The backup is worked out even when a cached number exists, because the summary also says
        // what happens if no access number comes.
        Then fallback;
        if (backup == kDialModeCarrier)
            fallback.summary = QStringLiteral("the carrier dials %1 as typed").arg(number.input);
        else if (backup == kDialModeGVOffline)
            fallback = offlineDial(phone, target, decision.notice, QStringLiteral("GV Offline Dial: "));
        else
            fallback.summary = noticeLine(decision.notice);
        // With nothing cached and no request possible the backup is certain, hence "; so";
        // otherwise it is conditional. The fallback text is appended after arg() has run, so a
        // percent sign in it is not taken for a placeholder.
        then.summary += (cached.isNull() && !asks ? QStringLiteral("; so dirdialbackup %1: ") : QStringLiteral("; if none comes, dirdialbackup %1: "))
                            .arg(backup) +
                        fallback.summary;
        then.facts = QJsonObject{{QStringLiteral("accessNumberCached"), !cached.isNull()},
                                 {QStringLiteral("accessNumber"), cached.isNull() ? QJsonValue() : QJsonValue(cached)},
                                 {QStringLiteral("serviceAsked"), asks},
                                 {QStringLiteral("dirdialbackup"), backup},
                                 {QStringLiteral("fallback"), fallback.summary}};
        // Only the offline backup brings facts of its own. They go in beside the direct-dial
        // facts, so the two sets must not share a key.
        for (auto it = fallback.facts.begin(); it != fallback.facts.end(); ++it)
            then.facts.insert(it.key(), it.value());
        return then;
    }
    case kDialModeGVCallback: {
        const bool valid = phone.gv.isCallbackNumberValid();
        const bool talk = phone.gv.useGoogleTalk();
        // The chat client's address is held percent-encoded and is decoded for display, so %40
        // shows as @. A phone number is shown as it is stored.
        const QString callback = talk ? QUrl::fromPercentEncoding(phone.gv.callbackNumber().toUtf8()) : phone.gv.callbackNumber();
        // Filled before the validity test, so JSON shows the callback target even when the outcome
        // is only a notice.
        then.facts = QJsonObject{{QStringLiteral("callbackValid"), valid},
                                 {QStringLiteral("callbackTarget"), callback.isNull() ? QJsonValue() : QJsonValue(callback)},
                                 {QStringLiteral("callbackToThisPhone"), phone.gv.callThisPhone()},
                                 {QStringLiteral("useGoogleTalk"), talk}};
        if (!valid)
            then.summary = noticeLine(decision.notice);
        else if (talk)
            then.summary = QStringLiteral("the service rings the chat client %1, then connects %2").arg(callback, target);
        else
            then.summary = QStringLiteral("the service rings %1 (%2), then connects %3")
                               .arg(callback, phone.gv.callThisPhone() ? QStringLiteral("this phone") : QStringLiteral("another phone"),
                                    target);
        return then;
    }
    case kDialModeGVOffline:
        return offlineDial(phone, target, decision.notice);
    case kDialModeAsk: {
        QStringList buttons;
        // Buttons follow the order of kAskMenuModes, less the modes the handler does not offer.
        // The loop's mode hides the outer one.
        for (DialMode mode : kAskMenuModes)
            if (phone.handler.offeredInAskMenu(mode))
                buttons << QLatin1String(dialModeTitle(mode));
        // Added without a condition, so with no mode offered the menu is just [Cancel].
        buttons << QStringLiteral("Cancel");
        then.facts = QJsonObject{{QStringLiteral("menu"), QJsonArray::fromStringList(buttons)}};
        // The separator closes one bracket and opens the next: buttons A and Cancel give [A]
        // [Cancel].
        then.summary = QStringLiteral("the ask menu: [%1]").arg(buttons.join(QStringLiteral("] [")));
        return then;
    }
    default:
        then.summary = noticeLine(decision.notice);
        return then;
    }
}

// One text's full answer. With the tweak off, decision keeps its default values, yet runRoute
// still reads its mode, rule and recipient.
struct Route {
    facts::NumberFacts number;
    DialRoute decision;
    QString decidedBy;
    Then then;
};

// The phone's own routing decision, formatted.
Route route(Phone &phone, const QString &text)
{
    Route r;
    // Done before the tweak test, so the number's facts are reported even when the tweak is off.
    r.number = facts::numberFacts(text);
    if (!phone.active) {
        r.decidedBy = QStringLiteral("tweak-off");
        r.then.summary = QStringLiteral("the tweak is off (thisTweak): the phone dials it itself, unchanged");
        return r;
    }
    // The handler gets the text as typed, not the canonical form.
    r.decision = phone.handler.routeFor(text);
    r.decidedBy = QLatin1String(DialRoute::stageName(r.decision.decidedBy));
    // Returns before whatFollows, since there is no mode whose consequence could be described.
    if (r.decision.decidedBy == DialRoute::Stage::NotRoutable) {
        r.then.summary = QStringLiteral("not a US or international number (%1): the phone dials it itself, unchanged")
                             .arg(r.number.typeName);
        return r;
    }
    r.then = whatFollows(phone, r.decision, r.number);
    return r;
}

QString ruleLine(const Phone &phone, const Route &r)
{
    if (!phone.handler.enableDialRules())
        return QStringLiteral("not consulted (evalDialRules off)");
    // A rule can match and still not decide: one with kDialModeNone is shown as matched, and
    // routing goes on to the next stage.
    if (!r.decision.rule)
        return QStringLiteral("none matches");
    return QStringLiteral("%1 -> %2").arg(r.decision.rule->key, r.decision.rule->mode == kDialModeNone ? QStringLiteral("-1 (no mode: goes on)")
                                                                                      : modeText(r.decision.rule->mode));
}

QString recipientsLine(const Phone &phone, const Route &r)
{
    // recipient is optional: empty means the stage was not reached, false means it looked and
    // found nothing. This test must come before the dereference below.
    if (!r.decision.recipient)
        return !phone.handler.enableDialRules() ? QStringLiteral("not consulted (evalDialRules off)")
                                                : QStringLiteral("not consulted (a rule decided)");
    if (!phone.recipients.enableAutoRules())
        return QStringLiteral("off (automode none)");
    return *r.decision.recipient ? QStringLiteral("%1 is a recipient -> automode %2").arg(r.number.canonical, modeText(phone.handler.autoDialMode()))
                        : QStringLiteral("%1 is not a recipient (automode %2)").arg(r.number.canonical, modeText(phone.handler.autoDialMode()));
}

int runRoute(Invocation &run)
{
    const QString settingsPath = TweakServices::withRoot(run.device.root()).settingsPath;
    // A missing file gives no note; only one that exists but cannot be read does. The note goes to
    // err, so JSON on out stays parseable.
    if (QFileInfo::exists(settingsPath) && !rv::plist::readDictionary(settingsPath))
        run.io.err << "note: the settings file " << settingsPath << " cannot be read: the phone uses its defaults\n";
    // One Phone serves every text, so the settings are read once and all answers rest on the same
    // state.
    Phone phone(run.device.root());
    // The running phone may have started under other settings (read only at its start).
    const auto running = device::runningSettings(run.device);
    const auto stored = rv::plist::readDictionary(settingsPath);
    // omnigv counts as on when the file cannot be read or lacks the key; only a stored value can
    // turn it off.
    const bool omnigv = !stored || !stored->contains(QStringLiteral("omnigv")) || rv::plist::toBool(stored->value(QStringLiteral("omnigv")));
    const QStringList otherwise = device::startedUnderOtherSettings(running, phone.active, omnigv, run.device.tool());

    QJsonArray documents;
    for (const QString &text : run.args) {
        const Route r = route(phone, text);
        QJsonObject o = facts::toJson(r.number);
        o.insert(QStringLiteral("mode"), r.decision.mode);
        o.insert(QStringLiteral("modeName"), settings::modeTitle(r.decision.mode));
        o.insert(QStringLiteral("decidedBy"), r.decidedBy);
        o.insert(QStringLiteral("thisTweak"), phone.active);
        o.insert(QStringLiteral("evalDialRules"), phone.handler.enableDialRules());
        o.insert(QStringLiteral("rule"), r.decision.rule ? facts::toJson(*r.decision.rule) : QJsonValue());
        // Null means the recipients were not consulted, which differs from false, not a recipient.
        o.insert(QStringLiteral("recipient"), r.decision.recipient ? QJsonValue(*r.decision.recipient) : QJsonValue());
        o.insert(QStringLiteral("automode"), phone.handler.autoDialMode());
        o.insert(QStringLiteral("defaultmode"), phone.handler.defaultDialMode());
        QJsonObject then = r.then.facts;
        then.insert(QStringLiteral("summary"), r.then.summary);
        o.insert(QStringLiteral("then"), then);
        o.insert(QStringLiteral("runningPhone"), device::toJson(running));
        documents.append(o);
        if (run.isSet("json"))
            continue;

        // The current text is already in documents, so the blank line comes before the second and
        // later answers, not before the first.
        if (documents.size() > 1)
            run.io.out << '\n';
        run.io.out << text << "  ->  "
                   << (r.decision.mode == kDialModeNone ? QStringLiteral("left to the phone") : modeText(r.decision.mode)) << " (decided by: "
                   << r.decidedBy << ")\n";
        std::vector<std::pair<QString, QString>> rows{
            {QStringLiteral("number"), QStringLiteral("%1, canonical %2").arg(r.number.typeName, r.number.canonical)},
            {QStringLiteral("thisTweak"), phone.active ? QStringLiteral("on") : QStringLiteral("off")}};
        // With the tweak off or a number that is not callable these stages play no part, so their
        // rows are left out and the "then" row gives the reason.
        if (phone.active && r.number.call) {
            rows.push_back({QStringLiteral("evalDialRules"), phone.handler.enableDialRules() ? QStringLiteral("on") : QStringLiteral("off")});
            rows.push_back({QStringLiteral("rule"), ruleLine(phone, r)});
            rows.push_back({QStringLiteral("recipients"), recipientsLine(phone, r)});
            rows.push_back({QStringLiteral("defaultmode"), modeText(phone.handler.defaultDialMode())});
        }
        rows.push_back({QStringLiteral("then"), r.then.summary});
        // These notes appear only in the text form; JSON carries the running settings themselves
        // under runningPhone.
        for (const QString &note : otherwise)
            rows.push_back({QStringLiteral("running phone"), note});
        output::fields(run.io.out, rows, QStringLiteral("  "));
    }
    // Printed once after the loop, as an array even for a single text.
    if (run.isSet("json"))
        output::json(run.io.out, documents);
    return kExitOk;
}

// Constructing this object at program start registers the command. Of the stage names in the help,
// tweak-off is written by route() while the others come from DialRoute::stageName, so keep the
// list in step with both.
const CommandRegistrar routeCommand(CommandSpec{
    QStringLiteral("route"),
    QStringLiteral("the mode the phone will use for each dialled text, and why"),
    QStringLiteral("Reads the device's settings, dial rules, auto-dial recipients and access-number cache as the\n"
                   "phone does when a host starts. Stages: not-routable (not a US or international number),\n"
                   "tweak-off (thisTweak), rule, recipients, default. Mode -1: the phone dials the text itself."),
    {{{{QStringLiteral("json")}, QString(), QStringLiteral("one JSON document: an object per text")}}},
    {{QStringLiteral("TEXT"), false, true}},
    runRoute});

} // namespace
