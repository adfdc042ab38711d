#pragma once
// What the tool reports about a dialled text and about a rule, in one shape wherever they
// appear (number, rules, route).
#include "Command.h"

#include "DialRuleHandler.h"

#include <QJsonObject>
#include <QString>

#include <memory>

namespace facts {

struct NumberFacts {
    QString input;
    qint32 type = 0;
    QString typeName;
    bool call = false; // the phone takes a call to it over
    bool sms = false;
    QString canonical;
    QString international;
};

NumberFacts numberFacts(const QString &text);
// A number as the phone's screens show it: "(212) 555-1212" for a US number (with or without
// its 1), "+44..." for one stored with 011, anything else as it is.
QString shownNumber(const QString &number);
// {"input", "type", "typeName", "call", "sms", "canonical", "international"}
QJsonObject toJson(const NumberFacts &number);
// {"key", "mode", "modeName"}
QJsonObject toJson(const DialRuleHandler::Rule &rule);

// The rules as the tweak would load them: --rules FILE when given, else the device's file. A
// missing device file means no rules; a file that is there but unreadable is an error (exit 2,
// with the reason), whichever it is. Nothing after an error.
std::unique_ptr<DialRuleHandler> loadRules(Invocation &run, int &status);

} // namespace facts
