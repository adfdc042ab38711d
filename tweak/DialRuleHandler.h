#pragma once
#include "DialMode.h"

#include <QString>
#include <QStringList>

#include <memory>
#include <mutex>
#include <optional>

// The user's per-prefix rules: which DialMode applies to a canonical number. The exact rule
// wins, else the longest rule that is a proper prefix, else none (-1).
class DialRuleHandler {
public:
    explicit DialRuleHandler(QString rulesPath); // reads the file
    ~DialRuleHandler();
    DialRuleHandler(const DialRuleHandler &) = delete;
    DialRuleHandler &operator=(const DialRuleHandler &) = delete;

    void readRuleFile();
    DialMode dialMode(const QString &number);
    // The deciding prefix key (exact or longest proper prefix), or nothing.
    std::optional<QString> findMatchingPrefixKey(const QString &number) const;
    QStringList ruleKeys() const; // sorted; empty when there are no rules

private:
    struct Rules;
    QString rulesPath_;
    mutable std::mutex dialRulesLock_;
    std::unique_ptr<const Rules> rules_; // null: no rules file
};
