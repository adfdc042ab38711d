/*
 * Runs the rule list screen and links the rule table, the row delegate, the edit screen and the
 * alerts. Mouse events on the list's viewport are matched to a part of a row, and a completed tap
 * deletes the row, shows its Delete button or opens its rule. Opening fills the one shared edit
 * screen and pushes it; the edited values come back through
 * navigationControllerWillShowViewController(), so this object must be set as the navigation's
 * delegate. After a delete or a return from editing, the table's failure texts decide whether an
 * alert is shown.
 */
#include "RootViewController.h"

#include "DialRuleViewController.h"
#include "NumberForms.h"
#include "RuleListModel.h"
#include "uikit/AlertCenter.h"

#include <QAction>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMouseEvent>
#include <QVBoxLayout>

namespace lanternbook {
namespace {

// Qt style sheets write the "::" of a namespaced class as "--". The two # selectors depend on the
// object names set in the constructor, so change them together.
constexpr auto kStyle = R"(
lanternbook--RootViewController { background: white; }
QListView#rules { border: none; background: white; outline: none; }
QLabel#emptyHint { color: #8e8e93; font-size: 15px; }
)";

constexpr auto kAlertTitle = "Ringvane Pro Rules";
constexpr auto kAlertButton = "Dismiss";
// %1 is the file name of the copy and %2 the reason. The templates are read as Latin-1, so keep
// them to plain ASCII.
constexpr auto kNotKeptMessage = "Your rules were not saved: the unreadable rules file could not be kept as %1 (%2). "
                                 "Your changes stay in the list and are saved with the next change.";
// %2 takes the sentence from whyRuleNeverMatches(), which has no closing period because the
// template adds it.
constexpr auto kNeverMatchesMessage = "The rule %1 is saved, but it never matches a call: %2.";
constexpr auto kNotWrittenMessage =
    "Your rules were not saved: %1. Your changes stay in the list and are saved with the next change.";

} // namespace

RootViewController::RootViewController(const QString &rulesPath, rv::NotificationCenter *center,
                                       const rv::AddressBook *addressBook, rv::AlertService *alerts,
                                       RuleTable::Clock clock, QWidget *parent)
    : ViewController(parent), model_(new RuleListModel(RuleTable(rulesPath, center, std::move(clock)), this)),
      alerts_(alerts)
{
    // Without this attribute a QWidget subclass does not paint the background its style sheet
    // gives it.
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(QLatin1String(kStyle));
    setTitle(QStringLiteral("Rules"));

    tableView_ = new QListView(this);
    tableView_->setObjectName(QStringLiteral("rules"));
    // The view's own selection, editing and focus are turned off because eventFilter() handles the
    // taps.
    tableView_->setSelectionMode(QAbstractItemView::NoSelection);
    tableView_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    tableView_->setFocusPolicy(Qt::NoFocus);
    tableView_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    // Every row is as tall as the first: the view lays out any number of rules without asking each.
    tableView_->setUniformItemSizes(true);
    // Touch screens scroll without bars, and a bar would narrow the rows.
    tableView_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    tableView_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    delegate_ = new RuleCellDelegate(tableView_);
    tableView_->setItemDelegate(delegate_);
    tableView_->setModel(model_);
    // A scroll area gets its mouse events on the viewport, so a filter on the view itself would
    // miss them.
    tableView_->viewport()->installEventFilter(this);
    emptyHint_ = new QLabel(QStringLiteral("No rules yet. Tap + to add one."), this);
    emptyHint_->setObjectName(QStringLiteral("emptyHint"));
    emptyHint_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    emptyHint_->setContentsMargins(0, 24, 0, 0);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // The list and the hint have the same stretch and only one shows at a time; a hidden widget
    // takes no room, so the visible one fills the screen.
    layout->addWidget(tableView_, 1);
    layout->addWidget(emptyHint_, 1);
    // These two signals have the same signature and can share a loop; modelReset has another and
    // is connected on its own.
    for (auto signal : {&QAbstractItemModel::rowsInserted, &QAbstractItemModel::rowsRemoved})
        connect(model_, signal, this, &RootViewController::updateEmptyHint);
    connect(model_, &QAbstractItemModel::modelReset, this, &RootViewController::updateEmptyHint);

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

    // One edit screen serves every rule. As a child it would appear on top of the list when this
    // screen is shown, so it stays hidden until it is pushed.
    dialRuleViewController_ = new DialRuleViewController(addressBook, this);
    dialRuleViewController_->setObjectName(QStringLiteral("dialRuleViewController"));
    dialRuleViewController_->hide();

    // The signals are connected by now; the direct call below sets the hint even if loading emits
    // none of them.
    model_->table().load();
    updateEmptyHint();
}

const RuleTable &RootViewController::table() const
{
    return model_->table();
}

void RootViewController::updateEmptyHint()
{
    const bool empty = model_->rowCount() == 0;
    tableView_->setVisible(!empty);
    emptyHint_->setVisible(empty);
}

// Handled presses and releases still return false, so the view receives them as well.
bool RootViewController::eventFilter(QObject *watched, QEvent *event)
{
    if (watched != tableView_->viewport())
        return ViewController::eventFilter(watched, event);
    const auto type = event->type();
    // The second press of a double click arrives as MouseButtonDblClick and is ignored here. The
    // first tap has cleared pressedIndex_, so the second release matches nothing and a double
    // click counts as one tap.
    if (type != QEvent::MouseButtonPress && type != QEvent::MouseButtonRelease)
        return false;
    auto *mouse = static_cast<QMouseEvent *>(event);
    if (mouse->button() != Qt::LeftButton)
        return false;
    const QPoint pos = mouse->position().toPoint();
    // Below the last row the index is invalid. The part is then Row, but the release branch asks
    // for a valid index, so nothing opens.
    const QModelIndex index = tableView_->indexAt(pos);
    const RuleCellDelegate::Part part =
        index.isValid() ? delegate_->hitTest(tableView_->visualRect(index), index, pos) : RuleCellDelegate::Part::Row;
    if (type == QEvent::MouseButtonPress) {
        // The persistent index follows its row if rows are inserted or removed before the release,
        // and turns invalid if the row goes away.
        pressedIndex_ = index;
        pressedPart_ = part;
    } else if (index.isValid() && index == pressedIndex_ && part == pressedPart_) {
        // A tap: down and up on the same piece of the same row.
        pressedIndex_ = QPersistentModelIndex();
        // The press is forgotten before this call, which may delete the row or push another
        // screen.
        tapped(index, part);
    }
    return false;
}

void RootViewController::tapped(const QModelIndex &index, RuleCellDelegate::Part part)
{
    switch (part) {
    case RuleCellDelegate::Part::DeleteControl:
        // Reveals the row's Delete button, or hides it again; one row at a time.
        delegate_->setConfirming(delegate_->confirming() == index ? QModelIndex() : index);
        // setConfirming() only stores the index, so the repaint has to be requested here.
        tableView_->viewport()->update();
        break;
    case RuleCellDelegate::Part::DeleteConfirmation:
        commitDeleteRow(index.row());
        break;
    case RuleCellDelegate::Part::Row:
        if (!editing_) // rows do not open while the delete controls show
            openRow(index.row());
        break;
    }
}

void RootViewController::setEditing(bool editing)
{
    editing_ = editing;
    // This also clears the delegate's confirming row, so no Delete button stays open when the mode
    // changes.
    delegate_->setEditing(editing);
    setLeftBarButtonItem(editing ? doneButton_ : editButton_);
    // A null item leaves the right side without a button, so Add is not offered while editing.
    setRightBarButtonItem(editing ? nullptr : addButton_);
    tableView_->viewport()->update();
}

void RootViewController::btnClicked_edit()
{
    setEditing(!editing_);
}

void RootViewController::btnClicked_add()
{
    model_->table().add();
}

void RootViewController::commitDeleteRow(int row)
{
    if (model_->table().deleteRow(row))
        reportFailedSave();
}

void RootViewController::openRow(int row)
{
    const auto rule = model_->table().openRow(row);
    if (!rule)
        return;
    // The edit screen still holds the values of the rule opened before, so both are replaced
    // before it is shown.
    dialRuleViewController_->setPrefix(rule->prefix, rule->mode);
    // The pointer is null while this screen is in no navigation controller, and then nothing is
    // pushed.
    if (NavigationController *nav = navigationController())
        nav->pushViewController(dialRuleViewController_, true);
    dialRuleViewController_->txtPrefix()->setFocus(Qt::OtherFocusReason);
}

void RootViewController::navigationControllerWillShowViewController(NavigationController &, ViewController &controller,
                                                                    bool)
{
    // The push of the edit screen is announced here too; only a return to this list takes the
    // values back.
    if (&controller != this)
        return;
    const auto key = model_->table().takeBack(dialRuleViewController_->prefix(), dialRuleViewController_->mode());
    if (!key)
        return;
    reportFailedSave();
    const RuleTable &t = model_->table();
    const QString why = whyRuleNeverMatches(*key);
    // The message says the rule is saved, so it must not appear after a failed save.
    // reportFailedSave() has already spoken in that case, and the user gets at most one alert.
    if (why.isEmpty() || !t.saveRefusal().isEmpty() || !t.writeFailure().isEmpty() || !alerts_)
        return;
    rv::AlertSpec alert;
    alert.title = QLatin1String(kAlertTitle);
    // Passing both values to one arg() call fills the placeholders in a single pass, so a key such
    // as "%11" is not itself taken for a placeholder.
    alert.message = QString::fromLatin1(kNeverMatchesMessage).arg(*key, why);
    alert.cancelButtonTitle = QLatin1String(kAlertButton);
    alerts_->showAlert(std::move(alert));
}

// Shows nothing when both failure texts are empty, so callers can call it without checking first.
// If both are set, the refusal is the one reported.
void RootViewController::reportFailedSave()
{
    const RuleTable &t = model_->table();
    if ((t.saveRefusal().isEmpty() && t.writeFailure().isEmpty()) || !alerts_)
        return;
    rv::AlertSpec alert;
    alert.title = QLatin1String(kAlertTitle);
    alert.message = !t.saveRefusal().isEmpty() ? QString::fromLatin1(kNotKeptMessage)
                                                     .arg(QFileInfo(t.unreadableCopy()).fileName(), t.saveRefusal())
                                               : QString::fromLatin1(kNotWrittenMessage).arg(t.writeFailure());
    alert.cancelButtonTitle = QLatin1String(kAlertButton);
    alerts_->showAlert(std::move(alert));
}

} // namespace lanternbook
