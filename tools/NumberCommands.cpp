// `ringvane number` and `ringvane rules`: how the dial path reads a dialled text, and which rule
// would decide its dial mode.
#include "Command.h"
#include "NumberFacts.h"
#include "NumberForms.h"
#include "Output.h"

#include "DialMode.h"
#include "SettingsSchema.h"
#include "foundation/DeviceRoot.h"
#include "foundation/PropertyList.h"

#include <vector>

namespace {

// Read back by name with isSet("json"). It is shared by the three commands below that print
// documents, so each of them must build a QJsonArray next to its table rows.
const OptionSpec kJson{{{QStringLiteral("json")}, QString(), QStringLiteral("one JSON document instead of the table")}};
// The name has to stay "rules", since facts::loadRules() asks for exactly that option. Without it
// the device's own file is used. The FILE completion only helps at the shell; loadRules() does the
// checking.
const OptionSpec kRules{{{QStringLiteral("rules")}, QStringLiteral("FILE"),
                         QStringLiteral("read the rules from FILE instead of the device's rules file")},
                        Completion::File};

// One pass over the arguments fills both the JSON array and the table rows, and the option picks
// which is printed. The array is used even for a single text, so a reader of the JSON never has to
// tell one result from several.
int runNumber(Invocation &run)
{
    QJsonArray documents;
    std::vector<QStringList> rows;
    for (const QString &text : run.args) {
        const facts::NumberFacts n = facts::numberFacts(text);
        documents.append(facts::toJson(n));
        rows.push_back({text, QStringLiteral("%1 %2").arg(n.type).arg(n.typeName), n.call ? QStringLiteral("yes") : QStringLiteral("no"),
                        n.sms ? QStringLiteral("yes") : QStringLiteral("no"), n.canonical, n.international});
    }
    if (run.isSet("json"))
        output::json(run.io.out, documents);
    else
        output::table(run.io.out, {"INPUT", "TYPE", "CALL", "SMS", "CANONICAL", "INTERNATIONAL"}, rows);
    return kExitOk;
}

int runRulesExplain(Invocation &run)
{
    int status = kExitOk;
    // A null handler means loadRules() has already printed the reason and put the exit code in
    // status, so the caller only passes it on.
    const auto handler = facts::loadRules(run, status);
    if (!handler)
        return status;
    // The switch the phone reads; the device's own settings decide it even for another file.
    const QVariantMap settingsFile =
        rv::plist::readDictionary(rv::devicePath(QLatin1String(rv::paths::kSettings))).value_or(QVariantMap());
    // A settings file that cannot be read has become an empty map, so effectiveValue() works with
    // no stored entry. The result of findKey() is dereferenced at once: the key name must exist in
    // the schema.
    const bool rulesOn = settings::effectiveValue(*settings::findKey(QStringLiteral("evalDialRules")), settingsFile).toBool();

    QJsonArray documents;
    std::vector<QStringList> rows;
    for (const QString &text : run.args) {
        const facts::NumberFacts n = facts::numberFacts(text);
        // As the dial path does: only routed numbers meet the rules, in canonical form.
        const auto rule = n.call ? handler->matchingRule(n.canonical) : std::nullopt;
        // The rule and the mode are kept apart. With rules switched off a matching rule is still
        // reported, in the RULE column and as "rule", while the mode falls back to kDialModeNone.
        // That shows which rule would apply if the switch were on.
        const DialMode mode = rule && rulesOn ? rule->mode : kDialModeNone;
        QJsonObject o = facts::toJson(n);
        o.insert(QStringLiteral("rulesOn"), rulesOn);
        o.insert(QStringLiteral("rule"), rule ? facts::toJson(*rule) : QJsonValue());
        o.insert(QStringLiteral("mode"), mode);
        o.insert(QStringLiteral("modeName"), settings::modeTitle(mode));
        documents.append(o);

        QString decision;
        // The order of the cases matters. A text that is not routed was never matched, so its
        // empty rule must not read as "no rule". The switch comes next because it overrules a
        // match: a matching rule with mode 2 and evalDialRules false gives "-1 rules off", not "2
        // ...".
        if (!n.call)
            decision = QStringLiteral("not routed (carrier)");
        else if (!rulesOn)
            decision = QStringLiteral("-1 rules off (evalDialRules false): the phone does not use them");
        else if (!rule)
            decision = QStringLiteral("-1 no rule: auto-dial recipients or default mode decide");
        else if (mode == kDialModeNone)
            decision = QStringLiteral("-1 rule without a mode: auto-dial recipients or default mode decide");
        else
            decision = QStringLiteral("%1 %2").arg(mode).arg(settings::modeTitle(mode));
        rows.push_back({text, n.canonical, rule ? rule->key : QStringLiteral("(none)"), decision});
    }
    if (run.isSet("json")) {
        output::json(run.io.out, documents);
        return kExitOk;
    }
    output::table(run.io.out, {"INPUT", "CANONICAL", "RULE", "MODE"}, rows);
    return kExitOk;
}

// Takes the same --rules choice and the same errors as runRulesExplain(), but looks at no number
// and ignores the evalDialRules switch.
int runRulesList(Invocation &run)
{
    int status = kExitOk;
    const auto handler = facts::loadRules(run, status);
    if (!handler)
        return status;
    QJsonArray documents;
    std::vector<QStringList> rows;
    for (const DialRuleHandler::Rule &rule : handler->rules()) {
        documents.append(facts::toJson(rule));
        rows.push_back({rule.key, QString::number(rule.mode), settings::modeTitle(rule.mode)});
    }
    // An empty rule set is an empty array in JSON and the words "no rules" as text. The notes that
    // follow are printed only in text mode, so that standard output stays a single JSON document.
    if (run.isSet("json"))
        output::json(run.io.out, documents);
    else if (rows.empty())
        run.io.out << "no rules\n";
    else
        output::table(run.io.out, {"RULE", "MODE", "NAME"}, rows);
    // As Lanternbook says it when such a rule is saved.
    if (!run.isSet("json"))
        for (const DialRuleHandler::Rule &rule : handler->rules())
            if (const QString why = lanternbook::whyRuleNeverMatches(rule.key); !why.isEmpty())
                run.io.out << "note: the rule " << rule.key << " never matches a call: " << why << '\n';
    return kExitOk;
}

const CommandRegistrar numberCommand(CommandSpec{
    QStringLiteral("number"),
    QStringLiteral("each dialled text's type, routing, canonical and international forms"),
    QStringLiteral("Types: 0 not a number, 1 service (x11), 2 US, 3 international or long, 4 short.\n"
                   "CALL: the phone takes a call to it over (types 2 and 3); SMS: a text message can go to it."),
    {kJson},
    {{QStringLiteral("TEXT"), false, true}},
    runNumber});

// Has no options, arguments or handler: it only supplies the title and help text for the commands
// whose names begin with "rules ".
const CommandRegistrar rulesGroup(CommandSpec{QStringLiteral("rules"), QStringLiteral("the dial rules (prefix -> mode)"),
                                              QStringLiteral("Lanternbook edits the rules; these commands read them.")});

const CommandRegistrar rulesList(CommandSpec{QStringLiteral("rules list"), QStringLiteral("the rules in key order"),
                                             QString(),
                                             {kRules, kJson},
                                             {},
                                             runRulesList});

const CommandRegistrar rulesExplain(CommandSpec{
    QStringLiteral("rules explain"),
    QStringLiteral("the dial rule that decides each text's mode"),
    QStringLiteral("Only the rule stage: 'ringvane route' shows the whole decision with the recipients and\n"
                   "the default mode."),
    {kRules, kJson},
    {{QStringLiteral("TEXT"), false, true}},
    runRulesExplain});

} // namespace
