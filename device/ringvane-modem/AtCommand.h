#pragma once
#include <QByteArray>
#include <QList>

#include <optional>

namespace rv::modem {

// One command of an AT command line, as ITU-T V.250 writes them: basic ("D", "A", "H", "E")
// or extended ("+CLCC", "%CPI"), in one of four forms.
struct AtCommand {
    enum class Form { Action, Set, Query, Test }; // AT+X, AT+X=arg, AT+X?, AT+X=?
    QByteArray name;     // upper case
    Form form = Form::Action;
    QByteArray argument; // after '=' for Set, the value of a basic command, the dial string of D

    bool operator==(const AtCommand &) const = default;
};

// Splits one command line ("AT+VTS=1;+VTS=2", "ATD+4420;", "ATE0V1") into its commands, in
// order; an empty list for a bare "AT"; nothing when the line is not an AT command line.
std::optional<QList<AtCommand>> parseCommandLine(const QByteArray &line);

} // namespace rv::modem
