/*
 * Presents the rule table to Qt views as a flat list. Reads go straight to the table, with no
 * second copy to keep current. Changes flow back through the observer callbacks, which become the
 * begin/end pairs and signals that keep views and persistent indexes in step.
 */
#include "RuleListModel.h"

namespace lanternbook {

RuleListModel::RuleListModel(RuleTable table, QObject *parent)
    : QAbstractListModel(parent), table_(std::move(table))
{
    // Set after the move, since the pointer must name this model, not whatever the incoming table
    // carried.
    table_.setObserver(this);
}

RuleListModel::~RuleListModel()
{
    table_.setObserver(nullptr);
}

int RuleListModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : table_.count();
}

QVariant RuleListModel::data(const QModelIndex &index, int role) const
{
    // Refuses a row past the end, such as row 3 of 3 rules.
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return QVariant();
    switch (role) {
    case Qt::DisplayRole:
        return table_.keyAt(index.row());
    case ModeRole:
        return table_.modeAt(index.row());
    case ModeNameRole:
        return table_.detailTextAt(index.row());
    default:
        return QVariant();
    }
}

QHash<int, QByteArray> RuleListModel::roleNames() const
{
    return {{Qt::DisplayRole, "prefix"}, {ModeRole, "mode"}, {ModeNameRole, "modeName"}};
}

void RuleListModel::rowAboutToBeInserted(int row)
{
    beginInsertRows(QModelIndex(), row, row);
}

void RuleListModel::rowInserted()
{
    endInsertRows();
}

void RuleListModel::rowAboutToBeRemoved(int row)
{
    beginRemoveRows(QModelIndex(), row, row);
}

void RuleListModel::rowRemoved()
{
    endRemoveRows();
}

void RuleListModel::rowChanged(int row)
{
    const QModelIndex i = index(row);
    Q_EMIT dataChanged(i, i);
}

void RuleListModel::aboutToReload()
{
    beginResetModel();
}

void RuleListModel::reloaded()
{
    endResetModel();
}

} // namespace lanternbook
