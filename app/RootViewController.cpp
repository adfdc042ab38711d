#include "RootViewController.h"

#include "DialRuleViewController.h"

#include <QAction>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace lanternbook {
namespace {

constexpr int kRowHeight = 44;
constexpr int kSeparatorInset = 15;

constexpr auto kStyle = R"(
lanternbook--RootViewController { background: white; }
QListWidget#rules { border: none; background: white; outline: none; }
QLabel#textLabel { font-size: 17px; color: black; }
QLabel#detailTextLabel { font-size: 17px; color: #8e8e93; }
QLabel#chevron { font-size: 24px; color: #c7c7cc; }
QToolButton#deleteControl { border: none; border-radius: 11px; background: #ff3b30; color: white;
    font-size: 18px; font-weight: bold; min-width: 22px; max-width: 22px; min-height: 22px; max-height: 22px; }
QPushButton#deleteConfirmation { border: none; background: #ff3b30; color: white; font-size: 17px;
    min-height: 44px; max-height: 44px; padding: 0 14px; }
QLabel#emptyHint { color: #8e8e93; font-size: 15px; }
)";

// One row: the prefix on the left, the mode name on the right and a disclosure chevron; in
// editing mode a delete control first, whose tap reveals the Delete button.
class RuleCell final : public QWidget {
public:
    RuleCell(const QString &prefix, const QString &mode, bool editing, std::function<void()> onDelete,
             QWidget *parent)
        : QWidget(parent)
    {
        setObjectName(QStringLiteral("Cell"));
        auto *layout = new QHBoxLayout(this);
        layout->setContentsMargins(kSeparatorInset, 0, 0, 0);
        layout->setSpacing(10);
        control_ = new QToolButton(this);
        control_->setObjectName(QStringLiteral("deleteControl"));
        control_->setText(QStringLiteral("\u2212"));
        control_->setFocusPolicy(Qt::NoFocus);
        control_->setVisible(editing);
        auto *text = new QLabel(prefix, this);
        text->setObjectName(QStringLiteral("textLabel"));
        detail_ = new QLabel(mode, this);
        detail_->setObjectName(QStringLiteral("detailTextLabel"));
        chevron_ = new QLabel(QStringLiteral("\u203a"), this);
        chevron_->setObjectName(QStringLiteral("chevron"));
        chevron_->setContentsMargins(0, 0, 0, 3);
        confirm_ = new QPushButton(QStringLiteral("Delete"), this);
        confirm_->setObjectName(QStringLiteral("deleteConfirmation"));
        confirm_->setFocusPolicy(Qt::NoFocus);
        confirm_->hide();
        for (QLabel *l : {text, detail_, chevron_}) {
            l->setTextFormat(Qt::PlainText);
            // Taps on the texts belong to the row.
            l->setAttribute(Qt::WA_TransparentForMouseEvents);
        }
        layout->addWidget(control_);
        layout->addWidget(text);
        layout->addStretch(1);
        layout->addWidget(detail_);
        layout->addWidget(chevron_);
        layout->addSpacing(editing ? 0 : 5);
        layout->addWidget(confirm_);
        QObject::connect(control_, &QToolButton::clicked, this, [this] {
            const bool reveal = confirm_->isHidden();
            confirm_->setVisible(reveal);
            detail_->setVisible(!reveal);
            chevron_->setVisible(!reveal);
        });
        QObject::connect(confirm_, &QPushButton::clicked, this, [onDelete = std::move(onDelete)] { onDelete(); });
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setPen(QColor(0xc8, 0xc7, 0xcc));
        p.drawLine(kSeparatorInset, height() - 1, width(), height() - 1);
    }

private:
    QToolButton *control_;
    QLabel *detail_;
    QLabel *chevron_;
    QPushButton *confirm_;
};

} // namespace

RootViewController::RootViewController(const QString &rulesPath, rv::NotificationCenter *center,
                                       const rv::AddressBook *addressBook, QWidget *parent)
    : ViewController(parent), table_(rulesPath, center)
{
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(QLatin1String(kStyle));
    setTitle(QStringLiteral("Rules"));

    tableView_ = new QListWidget(this);
    tableView_->setObjectName(QStringLiteral("rules"));
    tableView_->setSelectionMode(QAbstractItemView::NoSelection);
    tableView_->setFocusPolicy(Qt::NoFocus);
    tableView_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    // Touch screens scroll without bars, and a bar would narrow the rows.
    tableView_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    tableView_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    emptyHint_ = new QLabel(QStringLiteral("No rules yet. Tap + to add one."), this);
    emptyHint_->setObjectName(QStringLiteral("emptyHint"));
    emptyHint_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    emptyHint_->setContentsMargins(0, 24, 0, 0);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(tableView_, 1);
    layout->addWidget(emptyHint_, 1);

    editButton_ = new QAction(QStringLiteral("Edit"), this);
    editButton_->setObjectName(QStringLiteral("editButton"));
    doneButton_ = new QAction(QStringLiteral("Done"), this);
    doneButton_->setObjectName(QStringLiteral("doneButton"));
    QFont bold = doneButton_->font();
    bold.setBold(true);
    doneButton_->setFont(bold);
    addButton_ = new QAction(QStringLiteral("+"), this);
    addButton_->setObjectName(QStringLiteral("addButton"));
    addButton_->setToolTip(QStringLiteral("Add"));
    QFont large = addButton_->font();
    large.setPixelSize(26);
    addButton_->setFont(large);
    connect(editButton_, &QAction::triggered, this, &RootViewController::btnClicked_edit);
    connect(doneButton_, &QAction::triggered, this, &RootViewController::btnClicked_edit);
    connect(addButton_, &QAction::triggered, this, &RootViewController::btnClicked_add);
    setLeftBarButtonItem(editButton_);
    setRightBarButtonItem(addButton_);

    connect(tableView_, &QListWidget::itemClicked, this, [this](QListWidgetItem *item) {
        if (!editing_) // rows do not open while the delete controls show
            openRow(tableView_->row(item));
    });

    dialRuleViewController_ = new DialRuleViewController(addressBook, this);
    dialRuleViewController_->setObjectName(QStringLiteral("dialRuleViewController"));
    dialRuleViewController_->hide();

    table_.load();
    reloadData();
}

void RootViewController::reloadData()
{
    tableView_->clear();
    const QStringList keys = table_.sortedKeys();
    for (int row = 0; row < keys.size(); ++row) {
        auto *item = new QListWidgetItem(tableView_);
        item->setSizeHint(QSize(0, kRowHeight));
        const QString key = keys.at(row);
        auto *cell = new RuleCell(key, table_.detailTextAt(row), editing_,
                                  [this, row] {
                                      // Deferred: the tapped button lives in the row the reload replaces.
                                      QMetaObject::invokeMethod(this, [this, row] { commitDeleteRow(row); },
                                                                Qt::QueuedConnection);
                                  },
                                  tableView_);
        tableView_->setItemWidget(item, cell);
    }
    tableView_->setVisible(!keys.isEmpty());
    emptyHint_->setVisible(keys.isEmpty());
}

void RootViewController::setEditing(bool editing)
{
    editing_ = editing;
    setLeftBarButtonItem(editing ? doneButton_ : editButton_);
    setRightBarButtonItem(editing ? nullptr : addButton_);
    reloadData();
}

void RootViewController::btnClicked_edit()
{
    setEditing(!editing_);
}

void RootViewController::btnClicked_add()
{
    table_.add();
    reloadData();
}

void RootViewController::commitDeleteRow(int row)
{
    if (table_.deleteRow(row))
        reloadData();
}

void RootViewController::openRow(int row)
{
    const auto rule = table_.openRow(row);
    if (!rule)
        return;
    dialRuleViewController_->setPrefix(rule->prefix, rule->mode);
    if (NavigationController *nav = navigationController())
        nav->pushViewController(dialRuleViewController_, true);
    dialRuleViewController_->txtPrefix()->setFocus(Qt::OtherFocusReason);
}

void RootViewController::navigationControllerWillShowViewController(NavigationController &, ViewController &controller,
                                                                    bool)
{
    if (&controller != this)
        return;
    if (table_.takeBack(dialRuleViewController_->prefix(), dialRuleViewController_->mode()))
        reloadData();
}

} // namespace lanternbook
