/*
 * Loads recipient numbers from a file into a set while the rules are enabled, and answers
 * membership queries from that set under a lock.
 */
#pragma once
#include <QSet>
#include <QString>

#include <atomic>
#include <mutex>
#include <optional>

// Favoured recipients: canonical numbers that get the auto-dial mode.
class AutoRuleHandler {
public:
    explicit AutoRuleHandler(QString recipientsPath);
    AutoRuleHandler(const AutoRuleHandler &) = delete;
    AutoRuleHandler &operator=(const AutoRuleHandler &) = delete;

    static AutoRuleHandler &sharedInstance();

    void setEnableAutoDialRules(bool on);
    bool enableAutoRules() const { return enableAutoRules_.load(); }
    void readRuleFile();
    bool recipientFound(const QString &number) const;

private:
    QString path_;
    std::atomic<bool> enableAutoRules_{false};
    mutable std::mutex sendRulesLock_;
    // Absent until the first enabled read; switching the rules off keeps the set, and the flag
    // alone stops matches.
    std::optional<QSet<QString>> sendRules_;
};
