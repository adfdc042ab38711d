// `ringvane number` and `ringvane rules`: how the dial path reads a dialled text, and which rule
// would decide its dial mode.
#include "Command.h"

#include "CommonUtils.h"
#include "DialMode.h"
#include "DialRuleHandler.h"
#include "foundation/DeviceRoot.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <optional>
#include <vector>

namespace {

QString json(const QString &text)
{
    const QByteArray array = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(array.mid(1, array.size() - 2));
}

QString json(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

QString typeName(PhoneNumberType type)
{
    switch (type) {
    case 1: return QStringLiteral("service");
    case 2: return QStringLiteral("US");
    case 3: return QStringLiteral("international");
    case 4: return QStringLiteral("short");
    default: return QStringLiteral("not a number");
    }
}

QString modeName(DialMode mode)
{
    switch (mode) {
    case kDialModeCarrier: return QStringLiteral("Carrier");
    case kDialModeGVDirect: return QStringLiteral("GV Direct Dial");
    case kDialModeGVCallback: return QStringLiteral("GV Call Back");
    case kDialModeGVOffline: return QStringLiteral("GV Offline Dial");
    case kDialModeAsk: return QStringLiteral("Ask Before Dialing");
    default: return QStringLiteral("(Unknown)");
    }
}

// Rows under a header, each column as wide as its widest cell.
void printTable(QTextStream &out, const QStringList &header, const std::vector<QStringList> &rows)
{
    std::vector<qsizetype> width(header.size());
    for (qsizetype c = 0; c < header.size(); ++c) {
        width[c] = header[c].size();
        for (const QStringList &row : rows)
            width[c] = std::max(width[c], row[c].size());
    }
    auto line = [&](const QStringList &cells) {
        QString text;
        for (qsizetype c = 0; c < cells.size(); ++c)
            text += c + 1 < cells.size() ? cells[c].leftJustified(width[c] + 2) : cells[c];
        out << text << '\n';
    };
    line(header);
    for (const QStringList &row : rows)
        line(row);
}

struct Options {
    bool json = false;
    std::optional<QString> rulesFile;
    QStringList texts;
};

// Options first; "--" ends them so a text may start with a dash. Returns false after a usage error.
bool parseOptions(const QStringList &args, bool takesRules, bool takesTexts, Options &options, CommandIo &io, int &status)
{
    bool optionsDone = false;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString &arg = args[i];
        if (optionsDone || !arg.startsWith(QLatin1String("--"))) {
            if (!takesTexts) {
                status = usageError(io, QStringLiteral("unexpected argument '%1'").arg(arg));
                return false;
            }
            options.texts << arg;
        } else if (arg == QLatin1String("--")) {
            optionsDone = true;
        } else if (arg == QLatin1String("--json")) {
            options.json = true;
        } else if (takesRules && arg == QLatin1String("--rules")) {
            if (i + 1 >= args.size()) {
                status = usageError(io, QStringLiteral("--rules needs a FILE"));
                return false;
            }
            options.rulesFile = args[++i];
        } else if (takesRules && arg.startsWith(QLatin1String("--rules="))) {
            options.rulesFile = arg.mid(8);
        } else {
            status = usageError(io, QStringLiteral("unknown option '%1'").arg(arg));
            return false;
        }
    }
    if (takesTexts && options.texts.isEmpty()) {
        status = usageError(io, QStringLiteral("give at least one TEXT"));
        return false;
    }
    if (options.rulesFile && options.rulesFile->isEmpty()) {
        status = usageError(io, QStringLiteral("--rules needs a FILE"));
        return false;
    }
    return true;
}

int runNumber(const QStringList &args, CommandIo &io)
{
    Options options;
    int status = kExitOk;
    if (!parseOptions(args, false, true, options, io, status))
        return status;

    std::vector<QStringList> rows;
    for (const QString &text : options.texts) {
        const PhoneNumberType type = CommonUtils::phoneNumberType(text);
        const bool call = CommonUtils::isNumberValidforCall(text);
        const bool sms = CommonUtils::isNumberValidforSMS(text);
        const QString canonical = CommonUtils::toCanonicalPhoneNumber(text);
        const QString international = CommonUtils::toInternationalPhoneNumber(text);
        if (options.json) {
            io.out << "{\"input\":" << json(text) << ",\"type\":" << type << ",\"call\":" << json(call)
                   << ",\"sms\":" << json(sms) << ",\"canonical\":" << json(canonical)
                   << ",\"international\":" << json(international) << "}\n";
        } else {
            rows.push_back({text, QStringLiteral("%1 %2").arg(type).arg(typeName(type)),
                            call ? QStringLiteral("yes") : QStringLiteral("no"),
                            sms ? QStringLiteral("yes") : QStringLiteral("no"), canonical, international});
        }
    }
    if (!options.json)
        printTable(io.out, {"INPUT", "TYPE", "CALL", "SMS", "CANONICAL", "INTERNATIONAL"}, rows);
    return kExitOk;
}

// The rules as the tweak would load them. A file named on the command line must be usable; the
// device's own file may be missing, which just means no rules.
std::unique_ptr<DialRuleHandler> loadRules(const Options &options, CommandIo &io)
{
    const QString path = options.rulesFile.value_or(rv::devicePath(QLatin1String(rv::paths::kRules)));
    auto handler = std::make_unique<DialRuleHandler>(path);
    if (options.rulesFile && !handler->hasRuleFile()) {
        usageError(io, QStringLiteral("rules file '%1' is missing, unreadable or not a dictionary property list")
                           .arg(path));
        return nullptr;
    }
    // The tweak leaves these out too; say so rather than let a rule vanish silently.
    if (const int skipped = handler->skippedKeys())
        io.err << "ringvane: " << skipped << (skipped == 1 ? " rule key" : " rule keys") << " longer than "
               << DialRuleHandler::kMaxKeyLength << " characters skipped (no number is that long)\n";
    return handler;
}

int runRulesExplain(const QStringList &args, CommandIo &io)
{
    Options options;
    int status = kExitOk;
    if (!parseOptions(args, true, true, options, io, status))
        return status;
    const auto handler = loadRules(options, io);
    if (!handler)
        return kExitUsage;

    std::vector<QStringList> rows;
    for (const QString &text : options.texts) {
        // As the dial path does: only routed numbers meet the rules, in canonical form.
        const QString canonical = CommonUtils::toCanonicalPhoneNumber(text);
        const bool routed = CommonUtils::isNumberValidforCall(text);
        const auto rule = routed ? handler->matchingRule(canonical) : std::nullopt;
        const DialMode mode = rule ? rule->mode : kDialModeNone;
        if (options.json) {
            io.out << "{\"input\":" << json(text) << ",\"canonical\":" << json(canonical)
                   << ",\"rule\":" << (rule ? json(rule->key) : QStringLiteral("null")) << ",\"mode\":" << mode
                   << ",\"routed\":" << json(routed) << "}\n";
            continue;
        }
        QString decision;
        if (!routed)
            decision = QStringLiteral("not routed (carrier)");
        else if (!rule)
            decision = QStringLiteral("-1 no rule: auto-dial recipients or default mode decide");
        else if (mode == kDialModeNone)
            decision = QStringLiteral("-1 rule without a mode: auto-dial recipients or default mode decide");
        else
            decision = QStringLiteral("%1 %2").arg(mode).arg(modeName(mode));
        rows.push_back({text, canonical, rule ? rule->key : QStringLiteral("(none)"), decision});
    }
    if (!options.json)
        printTable(io.out, {"INPUT", "CANONICAL", "RULE", "MODE"}, rows);
    return kExitOk;
}

int runRulesList(const QStringList &args, CommandIo &io)
{
    Options options;
    int status = kExitOk;
    if (!parseOptions(args, true, false, options, io, status))
        return status;
    const auto handler = loadRules(options, io);
    if (!handler)
        return kExitUsage;

    std::vector<QStringList> rows;
    for (const DialRuleHandler::Rule &rule : handler->rules()) {
        if (options.json)
            io.out << "{\"rule\":" << json(rule.key) << ",\"mode\":" << rule.mode << ",\"name\":" << json(modeName(rule.mode))
                   << "}\n";
        else
            rows.push_back({rule.key, QString::number(rule.mode), modeName(rule.mode)});
    }
    if (!options.json) {
        if (rows.empty())
            io.out << "no rules\n";
        else
            printTable(io.out, {"RULE", "MODE", "NAME"}, rows);
    }
    return kExitOk;
}

int runRules(const QStringList &args, CommandIo &io)
{
    if (args.isEmpty())
        return usageError(io, QStringLiteral("rules needs 'explain' or 'list'"));
    const QString sub = args.first();
    if (sub == QLatin1String("explain"))
        return runRulesExplain(args.mid(1), io);
    if (sub == QLatin1String("list"))
        return runRulesList(args.mid(1), io);
    return usageError(io, QStringLiteral("unknown rules command '%1' (explain, list)").arg(sub));
}

const CommandRegistrar numberCommand(Command{
    "number",
    "  number [--json] TEXT...\n"
    "                          each dialled text's type, routing, canonical and international forms",
    runNumber});

const CommandRegistrar rulesCommand(Command{
    "rules",
    "  rules explain [--rules FILE] [--json] TEXT... | list [--rules FILE] [--json]\n"
    "                          the dial rule that decides each text's mode; the rules in key order",
    runRules});

} // namespace
