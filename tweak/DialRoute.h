#pragma once
#include "DialMode.h"
#include "DialNotices.h"
#include "DialRuleHandler.h"

#include <QString>

#include <optional>

// How a dialled text is placed, as the dial path decides it: the stage that decided, the
// mode, and what the stages looked at. Built without side effects but the rule search's own
// log lines on the phone's dial path.
struct DialRoute {
    enum class Stage { NotRoutable, Rule, Recipients, Default };
    Stage decidedBy = Stage::NotRoutable;
    // kDialModeNone when not routable: the phone dials the text itself.
    DialMode mode = kDialModeNone;
    QString canonical;
    // The rule that matched (its mode may be -1, which goes on); nothing when none matched or
    // the rules were not consulted.
    std::optional<DialRuleHandler::Rule> rule;
    // Whether the number is an auto-dial recipient; nothing when they were not consulted.
    std::optional<bool> recipient;
    // The notice the mode ends in without a call, with the settings as they are now and no
    // answer from the service (for GV Direct Dial: its fallback's); null when it places a call
    // or shows the ask menu.
    QString notice;

    static const char *stageName(Stage stage); // "not-routable", "rule", "recipients", "default"
};
