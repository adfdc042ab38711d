#pragma once
// How the tool prints: aligned tables, "nothing here" lines for empty lists, and one JSON
// document per run for --json.
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QStringList>
#include <QTextStream>

#include <vector>

namespace output {

// Rows under a header (no header when it is empty), each column as wide as its widest cell.
void table(QTextStream &out, const QStringList &header, const std::vector<QStringList> &rows);

// Label-value lines ("label:   value"), the values in one column.
void fields(QTextStream &out, const std::vector<std::pair<QString, QString>> &rows, const QString &indent = {});

// The one JSON document of a run.
void json(QTextStream &out, const QJsonValue &value);

} // namespace output
