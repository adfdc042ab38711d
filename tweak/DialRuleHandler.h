#pragma once
#include "DialMode.h"
#include "foundation/PropertyListWalk.h"

#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <atomic>
#include <condition_variable>
#include <functional>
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
//
// The file is read and indexed on a thread of its own, so a large rules file never holds up the
// host's main thread. Every query waits for the reload asked for before it, so a dial decides
// by the rules in the file exactly as if the reload had run in place.
class DialRuleHandler {
public:
    // Longer keys are skipped (with a log line): a real number has at most 15 digits (18 as
    // "011" and an international number), so no rule a person means comes near. The bound keeps
    // the index's memory in proportion to the file, however long a key a broken file holds.
    static constexpr qsizetype kMaxKeyLength = 64;

    // Hands the rules file's entries to `visit`, one by one; false when it is missing or not a
    // dictionary property list (entries seen before then are dropped).
    using FileReader = std::function<bool(const QString &path, const rv::plist::EntryVisitor &visit)>;

    // Starts reading the file, through the property-list walk unless `reader` is given.
    explicit DialRuleHandler(QString rulesPath, FileReader reader = {});
    ~DialRuleHandler();                          // waits for a reload still running
    DialRuleHandler(const DialRuleHandler &) = delete;
    DialRuleHandler &operator=(const DialRuleHandler &) = delete;

    // Starts a reload from the file and returns; every query made afterwards sees its result.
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
    // Keys the last reload left out for being longer than kMaxKeyLength.
    int skippedKeys() const;
    // Bytes held by the rule set (the lookup index, which is all it keeps); for measurements.
    size_t indexBytes() const;
    // Blocks until the reloads asked for so far are in place (every query does this first).
    void waitForReload() const;

private:
    struct Rules;
    void reloadLoop();
    void install(std::unique_ptr<const Rules> fresh);
    DialMode dialModeLogged(const QString &number);
    [[gnu::noinline]] DialMode dialModeAfterWaiting(const QString &number);
    // The lookup of the dial path, built with and without the processor's bit count.
    DialMode dialModeCountingByInstruction(const QString &number);
    DialMode dialModeCountingByTable(const QString &number);
    template <class Count>
    DialMode lookUp(const QString &number, Count bitsSet);

    QString rulesPath_;
    FileReader reader_;
    // The other queries and the swap hold the lock; the dial path reads under a hazard slot
    // instead (ReadHazard.h), and the swap frees the old set once no dial reads it.
    mutable RulesLock dialRulesLock_;
    std::atomic<const Rules *> rules_{nullptr}; // owned; null: no rules file
    const Rules *held() const { return rules_.load(std::memory_order_relaxed); } // under the lock

    // Reloads asked for and put in place; a query waits while the second is behind the first.
    mutable std::mutex reloadLock_;
    mutable std::condition_variable reloaded_;
    std::atomic<quint64> requested_{0};
    std::atomic<quint64> installed_{0};
    bool reloading_ = false; // a reload thread is at work; guarded by reloadLock_
    std::thread reloader_;   // guarded by reloadLock_
    std::thread previous_;   // the one before, for reloader_ to join; guarded by reloadLock_
};
