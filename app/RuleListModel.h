#pragma once
#include "RuleTable.h"

#include <QAbstractListModel>

namespace lanternbook {

// The rule table as a Qt list model: one row per rule in key order. It owns the table and
// follows its changes row by row, so a view lays out and draws only what changed and what is
// visible, whatever the number of rules.
class RuleListModel final : public QAbstractListModel, private RuleTable::Observer {
    Q_OBJECT
public:
    enum Role {
        ModeRole = Qt::UserRole + 1, // the DialMode, qint32
        ModeNameRole,                // what the row shows on the right
    };

    // Takes over `table` (loaded or not).
    explicit RuleListModel(RuleTable table, QObject *parent = nullptr);
    ~RuleListModel() override;

    RuleTable &table() { return table_; }
    const RuleTable &table() const { return table_; }

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

private:
    void rowAboutToBeInserted(int row) override;
    void rowInserted() override;
    void rowAboutToBeRemoved(int row) override;
    void rowRemoved() override;
    void rowChanged(int row) override;
    void aboutToReload() override;
    void reloaded() override;

    RuleTable table_;
};

} // namespace lanternbook
