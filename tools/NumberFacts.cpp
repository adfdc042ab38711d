/*
 * Works out what the tool reports about a dialled text and loads the rules that such texts are
 * matched against. numberFacts() gathers the answers of CommonUtils into one struct, and the
 * toJson() overloads give that struct and a rule their fixed JSON keys. loadRules() builds a rule
 * handler and turns a failed read into a message and an exit code, so callers need only test for
 * null.
 */
#include "NumberFacts.h"

#include "CommonUtils.h"
#include "SettingsSchema.h"
#include "foundation/DeviceRoot.h"
#include "foundation/PropertyList.h"

#include <memory>

namespace facts {

namespace {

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

} // namespace

// Only plain numbers are reformatted; the length test returns all else untouched, including digits
// outside 0-9. "+12125551212" calls the function again without its plus, loses the 1 and becomes
// "(212) 555-1212". "011441234" becomes "+441234", while a bare "011" stays as it is.
QString shownNumber(const QString &number)
{
    QString digits;
    for (const QChar c : number)
        if (c.isDigit() && c.unicode() <= '9')
            digits += c;
    const bool plus = number.startsWith(QLatin1Char('+'));
    if (digits.isEmpty() || digits.size() + (plus ? 1 : 0) != number.size())
        return number; // already written for people, or not only a number
    if (plus)
        return digits.size() == 11 && digits.startsWith(QLatin1Char('1')) ? shownNumber(digits) : number;
    if (digits.size() == 11 && digits.startsWith(QLatin1Char('1')))
        digits.remove(0, 1);
    if (digits.size() == 10)
        return QStringLiteral("(%1) %2-%3").arg(digits.left(3), digits.mid(3, 3), digits.mid(6));
    if (digits.startsWith(QLatin1String("011")) && digits.size() > 3)
        return QLatin1Char('+') + digits.mid(3);
    return number;
}

NumberFacts numberFacts(const QString &text)
{
    NumberFacts n;
    n.input = text;
    n.type = CommonUtils::phoneNumberType(text);
    n.typeName = typeName(n.type);
    n.call = CommonUtils::isNumberValidforCall(text);
    n.sms = CommonUtils::isNumberValidforSMS(text);
    n.canonical = CommonUtils::toCanonicalPhoneNumber(text);
    n.international = CommonUtils::toInternationalPhoneNumber(text);
    return n;
}

QJsonObject toJson(const NumberFacts &n)
{
    return {{QStringLiteral("input"), n.input},          {QStringLiteral("type"), n.type},
            {QStringLiteral("typeName"), n.typeName},    {QStringLiteral("call"), n.call},
            {QStringLiteral("sms"), n.sms},              {QStringLiteral("canonical"), n.canonical},
            {QStringLiteral("international"), n.international}};
}

QJsonObject toJson(const DialRuleHandler::Rule &rule)
{
    return {{QStringLiteral("key"), rule.key},
            {QStringLiteral("mode"), rule.mode},
            {QStringLiteral("modeName"), settings::modeTitle(rule.mode)}};
}

// Writes status only when it returns null, so the caller has to initialise it.
std::unique_ptr<DialRuleHandler> loadRules(Invocation &run, int &status)
{
    const bool named = run.isSet("rules");
    const QString path = named ? run.value("rules") : rv::devicePath(QLatin1String(rv::paths::kRules));
    if (named && path.isEmpty()) {
        status = run.usageError(QStringLiteral("--rules needs a FILE"));
        return nullptr;
    }
    // The handler reads the file on a thread of its own; what that read found is kept (without
    // the rules) to say why there are none, so the file is read once.
    auto found = std::make_shared<rv::plist::FileRead>();
    // The lambda and this function share one FileRead, so the reason for a failed read is still at
    // hand after the handler has been built. The lambda returns true only for a read without a
    // problem.
    auto handler = std::make_unique<DialRuleHandler>(path, [found](const QString &file, const rv::plist::EntryVisitor &visit) {
        found->problem = rv::plist::walkDictionaryFileWithReason(file, visit, &found->detail);
        return found->problem == rv::plist::ReadProblem::None;
    });
    const bool missing = !handler->hasRuleFile() && found->problem == rv::plist::ReadProblem::Missing;
    // A missing file passes only when it is the device's own: the handler then comes back without
    // rules. The same absence with --rules FILE is reported as an error, as is an unreadable file
    // in either place.
    if (handler->hasRuleFile() || (!named && missing)) {
        // The tweak leaves these out too; say so rather than let a rule vanish silently.
        if (const int skipped = handler->skippedKeys()) {
            run.io.err << "ringvane: " << skipped << (skipped == 1 ? " rule key" : " rule keys") << " longer than "
                       << DialRuleHandler::kMaxKeyLength << " characters skipped (no number is that long)\n";
            run.io.err.flush();
        }
        return handler;
    }
    run.io.err << "ringvane: rules file '" << path << "' "
               << (missing ? QStringLiteral("is missing") : QStringLiteral("is unreadable: ") + rv::plist::describe(*found))
               << '\n';
    run.io.err.flush();
    status = kExitUsage;
    return nullptr;
}

} // namespace facts
