#include "AutoRuleHandler.h"

#include "Logger.h"
#include "foundation/DeviceRoot.h"
#include "foundation/PropertyList.h"

#include <QStringList>

#include <algorithm>

namespace {
constexpr auto kLogSet = "Set of rule keys: %@";
} // namespace

AutoRuleHandler::AutoRuleHandler(QString recipientsPath) : path_(std::move(recipientsPath))
{
    readRuleFile(); // nothing while disabled, as at creation
}

AutoRuleHandler &AutoRuleHandler::sharedInstance()
{
    static AutoRuleHandler *handler =
        new AutoRuleHandler(rv::devicePath(QLatin1String(rv::paths::kAutoRules))); // lives until exit
    return *handler;
}

void AutoRuleHandler::setEnableAutoDialRules(bool on)
{
    enableAutoRules_.store(on);
    if (on)
        readRuleFile();
}

void AutoRuleHandler::readRuleFile()
{
    if (!enableAutoRules_.load())
        return;
    // Only texts can equal a dialled number; anything else in the file is left out.
    QSet<QString> fresh;
    if (const auto array = rv::plist::readArray(path_)) {
        for (const QVariant &item : *array) {
            if (item.typeId() == QMetaType::QString)
                fresh.insert(item.toString());
        }
    }
    QStringList listing;
    if (Logger::sharedInstance().enableLogging()) {
        listing = QStringList(fresh.cbegin(), fresh.cend());
        std::sort(listing.begin(), listing.end());
    }
    {
        std::lock_guard<std::mutex> lock(sendRulesLock_);
        sendRules_ = std::move(fresh);
    }
    Logger::log(kLogSet, listing);
}

bool AutoRuleHandler::recipientFound(const QString &number) const
{
    // Qt counts a null text equal to an empty one; an absent number is in no set.
    if (!enableAutoRules_.load() || number.isNull())
        return false;
    std::lock_guard<std::mutex> lock(sendRulesLock_);
    return sendRules_ && sendRules_->contains(number);
}
