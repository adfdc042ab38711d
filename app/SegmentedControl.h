#pragma once
#include <QStringList>
#include <QWidget>

class QAbstractButton;
class QButtonGroup;

namespace lanternbook {

// A row of segments of which at most one is selected; index -1 means none, which a plain
// exclusive button group cannot express on its own.
class SegmentedControl final : public QWidget {
    Q_OBJECT
public:
    explicit SegmentedControl(const QStringList &titles, QWidget *parent = nullptr);

    int numberOfSegments() const;
    int selectedSegmentIndex() const;
    // Programmatic selection (-1 clears it); like the platform's, it sends no valueChanged.
    void setSelectedSegmentIndex(int index);
    QAbstractButton *segment(int index) const;

Q_SIGNALS:
    // The user tapped a segment.
    void valueChanged();

private:
    QButtonGroup *group_;
};

} // namespace lanternbook
