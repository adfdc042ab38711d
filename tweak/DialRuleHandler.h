#pragma once
#include "DialMode.h"

#include <QString>
#include <QStringList>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

// Guards one rule set for the length of a lookup or a pointer swap, never across file access.
// Hold times are a few dozen nanoseconds, so a spin costs less than a futex mutex on the dial path.
class RulesLock {
public:
    void lock() noexcept
    {
        while (locked_.exchange(true, std::memory_order_acquire)) {
            for (int spins = 0; locked_.load(std::memory_order_relaxed); ++spins) {
                if (spins >= 64)
                    std::this_thread::yield();
            }
        }
    }
    void unlock() noexcept { locked_.store(false, std::memory_order_release); }

private:
    std::atomic<bool> locked_{false};
};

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

    struct Rule {
        QString key;
        DialMode mode;
    };
    // The deciding rule with its value, read under one holding of the lock.
    std::optional<Rule> matchingRule(const QString &number) const;
    // Every rule in key order.
    std::vector<Rule> rules() const;
    // False when the last reload found no readable dictionary file.
    bool hasRuleFile() const;
    // Bytes held by the lookup index (keys and values excluded); for measurements.
    size_t indexBytes() const;

private:
    struct Rules;
    QString rulesPath_;
    mutable RulesLock dialRulesLock_;
    std::unique_ptr<const Rules> rules_; // null: no rules file
    // Orders reloads that overlap, so an older read never replaces a newer one.
    std::atomic<quint64> nextReload_{0};
    quint64 installedReload_ = 0; // guarded by dialRulesLock_
};
