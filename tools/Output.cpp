#include "Output.h"

#include <QJsonDocument>

namespace output {

void table(QTextStream &out, const QStringList &header, const std::vector<QStringList> &rows)
{
    qsizetype columns = header.size();
    for (const QStringList &row : rows)
        columns = std::max(columns, row.size());
    std::vector<qsizetype> width(size_t(columns), 0);
    auto measure = [&](const QStringList &cells) {
        for (qsizetype c = 0; c < cells.size(); ++c)
            width[size_t(c)] = std::max(width[size_t(c)], cells[c].size());
    };
    measure(header);
    for (const QStringList &row : rows)
        measure(row);
    auto line = [&](const QStringList &cells) {
        QString text;
        for (qsizetype c = 0; c < cells.size(); ++c)
            text += c + 1 < cells.size() ? cells[c].leftJustified(width[size_t(c)] + 2) : cells[c];
        out << text << '\n';
    };
    if (!header.isEmpty())
        line(header);
    for (const QStringList &row : rows)
        line(row);
    out.flush();
}

void fields(QTextStream &out, const std::vector<std::pair<QString, QString>> &rows, const QString &indent)
{
    qsizetype width = 0;
    for (const auto &row : rows)
        width = std::max(width, row.first.size() + 1);
    for (const auto &[label, value] : rows)
        out << indent << (label + QLatin1Char(':')).leftJustified(width + 2) << value << '\n';
    out.flush();
}

void json(QTextStream &out, const QJsonValue &value)
{
    const QJsonDocument document = value.isArray() ? QJsonDocument(value.toArray()) : QJsonDocument(value.toObject());
    out << document.toJson(QJsonDocument::Indented);
    out.flush();
}

} // namespace output
