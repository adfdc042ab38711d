/*
 * Builds a grouped settings list from the table of keys and keeps it in step with the settings
 * file. An edit travels one way: a control's signal leads to store(), which writes through writer_
 * and then calls reload(), so the rows end up showing what the file holds rather than what was
 * typed. Outside changes reach the same reload() through a folder watcher. While loading_ is set,
 * signals caused by filling the controls are not written back. Callers that act by title drive the
 * same controls, so their changes take the user's path.
 */
#include "RingvaneProPane.h"
#include "Switch.h"

#include "uikit/AlertCenter.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QHBoxLayout>
#include <QJsonObject>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QScrollArea>
#include <QVBoxLayout>

namespace host {
namespace {

// The groupHeader and rowTitle selectors match the dynamic "class" property set on the labels, and
// host--RingvaneProPane is the way a style sheet spells a class inside a namespace. Renaming
// either side alone silently drops the style.
constexpr auto kStyle = R"(
host--RingvaneProPane, QWidget#paneContent { background: #f2f2f7; }
QLabel.groupHeader { color: #6d6d72; font-size: 13px; padding: 0 16px 6px 16px; }
QLabel.rowTitle { color: black; font-size: 16px; }
QLineEdit { border: none; background: transparent; color: #3c3c43; font-size: 16px; }
QComboBox { border: none; background: transparent; color: #8e8e93; font-size: 16px; padding-right: 2px; }
QComboBox::drop-down { width: 0px; border: none; }
QComboBox QAbstractItemView { font-size: 16px; color: black; background: white; selection-background-color: #d1d1d6; }
)";

constexpr int kHeaderHeight = 38;
// Serves both as the side margin of a row and as the start of its hairline, so the line begins
// exactly under the title.
constexpr int kInset = 16;
// Placeholder for a stored secret. Its length is fixed, so it tells nothing about the length of
// the secret.
constexpr auto kSecretSet = u"\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";

// A row of a grouped list: white, with the hairline under it that stops short of the left edge.
class RowWidget final : public QWidget {
public:
    RowWidget(bool last, QWidget *parent) : QWidget(parent), last_(last)
    {
        setFixedHeight(RingvaneProPane::kRowHeight);
        setAutoFillBackground(false);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.fillRect(rect(), Qt::white);
        // The rectangle keeps the full width even when it starts at kInset; the 16 pixels that
        // then reach past the right edge are clipped by the painter.
        p.fillRect(QRect(last_ ? 0 : kInset, height() - 1, width(), 1), QColor(0xc8, 0xc7, 0xcc));
    }

private:
    bool last_;
};

// Keys the hosts read only when they start (the tweak's hooks are installed then).
bool readAtStart(const settings::Key &key)
{
    // The names are C strings, so they are compared by content; == would compare their addresses.
    return qstrcmp(key.name, "thisTweak") == 0 || qstrcmp(key.name, "omnigv") == 0;
}

// These are only requests to the input method, such as which keyboard to offer. Masking the
// characters in the field itself is done by the echo mode that buildRow() sets for secret keys.
Qt::InputMethodHints hintsFor(settings::TextForm form)
{
    switch (form) {
    case settings::TextForm::Email:
        return Qt::ImhEmailCharactersOnly | Qt::ImhNoAutoUppercase | Qt::ImhNoPredictiveText;
    case settings::TextForm::PhoneNumber:
        return Qt::ImhDialableCharactersOnly;
    case settings::TextForm::Pin:
        return Qt::ImhDigitsOnly | Qt::ImhNoPredictiveText | Qt::ImhSensitiveData | Qt::ImhHiddenText;
    case settings::TextForm::Password:
        return Qt::ImhNoAutoUppercase | Qt::ImhNoPredictiveText | Qt::ImhSensitiveData | Qt::ImhHiddenText;
    case settings::TextForm::Plain:
        break;
    }
    return Qt::ImhNone;
}

// As wide as the choice it shows, so the choice sits against the right edge like the other values;
// never wider than the row leaves beside its title: a longer choice (a value no choice stands
// for, written by hand) is elided, so no row grows past the pane and pushes the others' controls
// off it.
void fitPicker(QComboBox *picker, const QLabel *title)
{
    // What remains beside the title: both insets, the 8 pixels of layout spacing and the 8 pixels
    // of slack added to the width below are taken off. For a title 120 wide that is kWidth - 32 -
    // 8 - 120 - 8, or kWidth - 168. The floor of 40 keeps a picker usable beside a very long
    // title.
    const int room = std::max(40, RingvaneProPane::kWidth - 2 * kInset - 8 - title->sizeHint().width() - 8);
    const QFontMetrics metrics = picker->fontMetrics();
    QString text = picker->currentText();
    if (metrics.horizontalAdvance(text) > room && picker->currentIndex() >= 0) {
        text = metrics.elidedText(text, Qt::ElideRight, room);
        // This replaces the item's own text, so currentText(), and with it shownValue(), returns
        // the elided form from here on. The item's data is untouched, so findData() still finds
        // it.
        picker->setItemText(picker->currentIndex(), text);
    }
    picker->setFixedWidth(std::min(metrics.horizontalAdvance(text), room) + 8);
}

// A missing key gives an invalid QVariant, whose string is empty, so missing and empty both count
// as not set. Callers get only the yes or no, never the text.
bool storedSecret(const settings::Key &key, const QVariantMap &file)
{
    return !file.value(QLatin1String(key.name)).toString().isEmpty();
}

} // namespace

// The path is moved into writer_, so the body must ask writer_.path() for it. A null alerts is
// allowed: errors are then kept in readError_ and storeError_ without an alert being shown.
RingvaneProPane::RingvaneProPane(QString settingsPath, rv::NotificationCenter *center, rv::AlertService *alerts,
                                 QWidget *parent)
    : QWidget(parent), writer_(std::move(settingsPath), center), alerts_(alerts)
{
    setObjectName(QStringLiteral("RingvaneProPane"));
    // A QWidget subclass does not paint a style sheet background unless this attribute is set.
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(QLatin1String(kStyle));
    setFixedWidth(kWidth);

    auto *scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("paneScroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    // Makes the content follow the width of the viewport, so that the rows fill the pane.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff); // touch screens scroll without bars
    auto *content = new QWidget;
    content->setObjectName(QStringLiteral("paneContent"));
    content->setAttribute(Qt::WA_StyledBackground);
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 24);
    column->setSpacing(0);

    // The table's order within each group; the groups in the order a phone's settings show them.
    const auto keys = settings::keys();
    rows_.reserve(keys.size());
    // Only the groups listed here are built: a key whose group is absent from this list gets no
    // row.
    for (settings::Group group : {settings::Group::Account, settings::Group::Dialing, settings::Group::AskMenu,
                                  settings::Group::Callback, settings::Group::Offline, settings::Group::Advanced}) {
        std::vector<const settings::Key *> members;
        for (const settings::Key &k : keys)
            if (k.group == group)
                members.push_back(&k);
        // An empty group gets neither header nor notes. If that is the ask menu, askMenuWarning_
        // is not created, which is why updateWarnings() and warnings() test the pointer.
        if (members.empty())
            continue;
        auto *header = new QLabel(QString::fromLatin1(settings::groupTitle(group)).toUpper(), content);
        header->setProperty("class", QStringLiteral("groupHeader"));
        header->setFixedHeight(kHeaderHeight);
        header->setAlignment(Qt::AlignLeft | Qt::AlignBottom);
        column->addWidget(header);
        QStringList atStart;
        for (const settings::Key *k : members) {
            column->addWidget(buildRow(*k, content));
            if (readAtStart(*k))
                atStart << QLatin1String(k->title);
        }
        // The hosts read these only when they start: a change shows in the file at once, in the
        // running phone only after it restarts.
        if (!atStart.isEmpty()) {
            // One title gives "A takes effect when the phone restarts.", two give "A and B take
            // effect when the phone restarts." Both values go into a single arg() call, so a
            // percent sign in a title is not taken for a placeholder.
            auto *footer = new QLabel(QStringLiteral("%1 take%2 effect when the phone restarts.")
                                          .arg(atStart.join(QStringLiteral(" and ")), atStart.size() == 1 ? QStringLiteral("s") : QString()),
                                      content);
            footer->setObjectName(QStringLiteral("footer:") + QLatin1String(settings::groupTitle(group)));
            footer->setWordWrap(true);
            footer->setStyleSheet(QStringLiteral("QLabel { color: #6d6d72; font-size: 12px; padding: 6px 16px 0 16px; }"));
            column->addWidget(footer);
        }
        // Said where the switches are, as soon as the last one goes off.
        if (group == settings::Group::AskMenu) {
            // Starts hidden and empty; the reload() at the end of the constructor decides whether
            // it shows.
            askMenuWarning_ = new QLabel(content);
            askMenuWarning_->setObjectName(QStringLiteral("askMenuWarning"));
            askMenuWarning_->setWordWrap(true);
            askMenuWarning_->setStyleSheet(QStringLiteral("QLabel { color: #c0392b; font-size: 12px; padding: 6px 16px 0 16px; }"));
            askMenuWarning_->hide();
            column->addWidget(askMenuWarning_);
        }
    }
    // Takes up the height left over, so the rows stay packed at the top.
    column->addStretch(1);
    scroll->setWidget(content);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(scroll);

    // Another writer (the command line, say) may change the file while the pane shows it.
    watcher_ = new QFileSystemWatcher(this);
    // The folder is watched rather than the file, because QFileSystemWatcher stops following a
    // file that is removed or renamed and cannot watch one that does not exist yet. The cost is
    // that changes to neighbouring files also cause a reload.
    const QString folder = QFileInfo(writer_.path()).absolutePath();
    if (QFileInfo(folder).isDir())
        watcher_->addPath(folder);
    connect(watcher_, &QFileSystemWatcher::directoryChanged, this, [this] { reload(); });
    // Must come after the rows and the watcher exist, since reload() fills the first and queries
    // the second.
    reload();
}

QWidget *RingvaneProPane::buildRow(const settings::Key &key, QWidget *parent)
{
    // The last row of a group has its hairline across the whole width.
    const auto siblings = [&] {
        // Counts the keys of the same group that follow this one in the table. With a group at
        // positions 2, 5 and 7, the key at 5 gets 1 and the key at 7 gets 0, which makes it the
        // last row.
        int after = 0;
        bool seen = false;
        for (const settings::Key &k : settings::keys()) {
            // Compares addresses, so key must refer to the very table that settings::keys()
            // returns, not to a copy. The row keeps a pointer to it as well, so the table has to
            // outlive the pane.
            if (&k == &key)
                seen = true;
            else if (seen && k.group == key.group)
                ++after;
        }
        return after;
    }();
    auto *widget = new RowWidget(siblings == 0, parent);
    widget->setObjectName(QStringLiteral("row:") + QLatin1String(key.name));
    auto *line = new QHBoxLayout(widget);
    line->setContentsMargins(kInset, 0, kInset, 0);
    line->setSpacing(8);

    // Exactly one of toggle, picker and field is set below and the other two stay null; the rest
    // of the class tells the kind of a row by which one is set.
    Row row{&key, new QLabel(QLatin1String(key.title), widget)};
    row.title->setProperty("class", QStringLiteral("rowTitle"));
    line->addWidget(row.title);
    // The position this row takes when it is pushed at the end. The lambdas capture this index
    // because the local row is gone by the time they run, so nothing may be pushed to rows_ in
    // between.
    const size_t index = rows_.size();
    const QString name = QLatin1String(key.name);

    if (key.type == settings::KeyType::Boolean) {
        row.toggle = new Switch(widget);
        row.toggle->setObjectName(name);
        line->addStretch(1);
        line->addWidget(row.toggle);
        // clicked, not toggled: showing the file's value must not write it back.
        connect(row.toggle, &Switch::clicked, this, [this, index](bool on) { store(*rows_[index].key, QVariant(on)); });
    } else if (!settings::choices(key).empty()) {
        row.picker = new QComboBox(widget);
        row.picker->setObjectName(name);
        row.picker->setFocusPolicy(Qt::NoFocus);
        for (const settings::Choice &c : settings::choices(key))
            row.picker->addItem(QLatin1String(c.title), QVariant(c.value));
        line->addStretch(1);
        line->addWidget(row.picker);
        // Connected only after the items are in: adding the first item moves the current index
        // from -1 to 0, and the lambda would then look up a row that is not in rows_ yet.
        connect(row.picker, &QComboBox::currentIndexChanged, this, [this, index](int i) {
            const Row &r = rows_[index];
            fitPicker(r.picker, r.title);
            // The "Unknown" item made by showValue() carries an invalid QVariant, so selecting it
            // stores nothing.
            const QVariant value = r.picker->itemData(i);
            if (!loading_ && value.isValid())
                store(*r.key, value);
        });
    } else {
        row.field = new QLineEdit(widget);
        row.field->setObjectName(name);
        row.field->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        row.field->setInputMethodHints(hintsFor(key.form));
        if (key.secret)
            row.field->setEchoMode(QLineEdit::Password);
        // Replaces the hints chosen from the form, so this must stay after the call to hintsFor().
        if (key.type == settings::KeyType::Integer)
            row.field->setInputMethodHints(Qt::ImhDigitsOnly);
        line->addWidget(row.field, 1);
        // Fires on Return and on loss of focus, and Return also causes a loss of focus. The
        // modified flag that textEdited() clears keeps one edit from being written twice.
        connect(row.field, &QLineEdit::editingFinished, this, [this, index] { textEdited(rows_[index]); });
        // Return puts the keyboard away, as on the phone.
        connect(row.field, &QLineEdit::returnPressed, row.field, [field = row.field] { field->clearFocus(); });
    }
    rows_.push_back(row);
    return widget;
}

// Brings every row in line with the file. When the file cannot be read, the rows are filled from
// an empty map and so show the defaults, and the reason waits in readError_ for showEvent().
void RingvaneProPane::reload()
{
    QString error;
    const std::optional<QVariantMap> file = writer_.read(&error);
    readError_ = file ? QString() : error;
    shown_ = file.value_or(QVariantMap());
    // Filling a picker emits currentIndexChanged just as a user's choice does; without this flag
    // each reload could write to the file and so start another one.
    loading_ = true;
    for (const Row &row : rows_)
        showValue(row, shown_);
    loading_ = false;
    updateWarnings();
    // No folder is watched if it was missing at construction or has been removed since. Each
    // reload tries again, so watching begins once the folder exists.
    if (!watcher_->directories().isEmpty())
        return;
    const QString folder = QFileInfo(writer_.path()).absolutePath();
    if (QFileInfo(folder).isDir())
        watcher_->addPath(folder);
}

void RingvaneProPane::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // The defaults the pane shows over a file it cannot read are not the user's settings: say
    // so once per reason, when the user opens the pane.
    if (readError_.isEmpty() || readError_ == toldReadError_ || !alerts_)
        return;
    // Only the last reason told is remembered: the same reason on every opening alerts once, while
    // A, then B, then A again alerts three times.
    toldReadError_ = readError_;
    rv::AlertSpec alert;
    alert.title = QStringLiteral("Settings");
    alert.message = QStringLiteral("The settings cannot be read: %1. The pane shows the defaults; no change is saved until the "
                                   "file can be read.")
                        .arg(readError_);
    alert.cancelButtonTitle = QStringLiteral("OK");
    alerts_->showAlert(std::move(alert));
}

// Must run with loading_ set, as reload() does, because the picker branch changes the selection.
void RingvaneProPane::showValue(const Row &row, const QVariantMap &file)
{
    const settings::Key &key = *row.key;
    const QVariant value = settings::effectiveValue(key, file);
    if (row.toggle) {
        row.toggle->setChecked(value.toBool());
    } else if (row.picker) {
        // A value no choice stands for (written by hand, say) shows as it is until one is picked.
        const int known = int(settings::choices(key).size());
        // Items from index known onwards are left over from an earlier unknown value. With three
        // choices at 0 to 2, a stored 7 is added at index 3 as "Unknown (7)"; the next call
        // removes it before looking again, so such items never pile up.
        while (row.picker->count() > known)
            row.picker->removeItem(known);
        int at = row.picker->findData(QVariant(value.toLongLong()));
        if (at < 0) {
            row.picker->addItem(QStringLiteral("Unknown (%1)").arg(value.toLongLong()), QVariant());
            at = known;
        }
        row.picker->setCurrentIndex(at);
        // Needed although the signal handler also calls it: setCurrentIndex() emits nothing when
        // the index stays the same.
        fitPicker(row.picker, row.title);
    } else if (row.field && !row.field->isModified()) { // what the user is typing stays
        // The secret itself never enters the field; only the placeholder tells whether one is
        // stored. What is typed there replaces the old secret as a whole.
        if (key.secret) {
            row.field->clear();
            row.field->setPlaceholderText(storedSecret(key, file) ? QString::fromUtf16(kSecretSet) : QStringLiteral("Not Set"));
        } else {
            row.field->setText(value.toString());
            row.field->setPlaceholderText(key.form == settings::TextForm::Email ? QStringLiteral("name@example.com")
                                                                                : QStringLiteral("Not Set"));
        }
    }
}

void RingvaneProPane::textEdited(const Row &row)
{
    // Leaving a field untouched must not write. This matters most for a stored secret, whose field
    // is empty: without the check, merely passing through it would remove the key.
    if (loading_ || !row.field->isModified())
        return;
    const QString text = row.field->text();
    // Cleared before storing, because showValue() skips modified fields and the reload that
    // follows could not put the file's value into this one.
    row.field->setModified(false);
    // An emptied field removes the key: the phone then has no such number, name or secret.
    if (text.isEmpty()) {
        store(*row.key, std::nullopt);
        return;
    }
    if (row.key->type == settings::KeyType::Integer) {
        QString why;
        // Text that does not parse is not stored; reload() puts the file's value back, which works
        // because the field no longer counts as modified.
        const std::optional<QVariant> value = settings::parseValue(*row.key, text, &why);
        if (value)
            store(*row.key, value);
        else
            reload();
        return;
    }
    store(*row.key, QVariant(text));
}

// The one way from the controls to the file. A value of nullopt asks for the key to be removed.
void RingvaneProPane::store(const settings::Key &key, std::optional<QVariant> value)
{
    const settings::WriteOutcome outcome = writer_.apply({{QLatin1String(key.name), std::move(value)}});
    // Every call overwrites this, success with an empty string; set() reads it to learn how its
    // own change went.
    storeError_ = outcome.status == settings::WriteOutcome::Status::Written ? QString() : outcome.error;
    if (outcome.status != settings::WriteOutcome::Status::Written && alerts_) {
        rv::AlertSpec alert;
        alert.title = QStringLiteral("Settings");
        alert.message = QStringLiteral("The change to %1 was not saved: %2").arg(QLatin1String(key.title), outcome.error);
        alert.cancelButtonTitle = QStringLiteral("OK");
        alerts_->showAlert(std::move(alert));
    }
    // Runs after a failure too, so that a switch or picker that was moved returns to what the file
    // holds.
    reload();
    // Emitted after the reload, so a listener that queries the pane sees the new values.
    if (outcome.status == settings::WriteOutcome::Status::Written)
        Q_EMIT saved();
}

// Ignores case and takes the first match in the order the pane shows its rows; null when there is
// none.
const RingvaneProPane::Row *RingvaneProPane::rowByTitle(const QString &title) const
{
    for (const Row &row : rows_)
        if (row.title->text().compare(title, Qt::CaseInsensitive) == 0)
            return &row;
    return nullptr;
}

namespace {
// The row in view, as a user scrolls to it before touching it.
void bringIntoView(QWidget *control)
{
    // Climbs from the control to the nearest enclosing scroll area and does nothing if there is
    // none.
    for (QWidget *w = control; w; w = w->parentWidget())
        if (auto *scroll = qobject_cast<QScrollArea *>(w)) {
            // The control's parent is its row, so the title comes into view together with the
            // control.
            scroll->ensureWidgetVisible(control->parentWidget(), 0, 0);
            return;
        }
}
} // namespace

// False when no row has the title or the row is not a switch. True means the switch was clicked,
// not that the file was written.
bool RingvaneProPane::tap(const QString &title)
{
    const Row *row = rowByTitle(title);
    if (!row || !row->toggle)
        return false;
    bringIntoView(row->toggle);
    // A click rather than setChecked(), because the row stores its value on clicked.
    row->toggle->click();
    return true;
}

RingvaneProPane::SetResult RingvaneProPane::set(const QString &title, const QString &value, QString *why)
{
    // Clears the error of an earlier change, since apply() may finish without storing anything, as
    // when a switch is already in the wanted state. The signals run directly, so any store() has
    // finished when apply() returns.
    storeError_.clear();
    const SetResult result = apply(title, value, why);
    if (result == SetResult::Done && !storeError_.isEmpty()) {
        if (why)
            *why = QStringLiteral("the change to %1 was not saved: %2").arg(title, storeError_);
        return SetResult::NotSaved;
    }
    return result;
}

RingvaneProPane::SetResult RingvaneProPane::apply(const QString &title, const QString &value, QString *why)
{
    const Row *row = rowByTitle(title);
    if (!row)
        return SetResult::NoSuchRow;
    const settings::Key &key = *row->key;
    if (row->toggle) {
        QString error;
        const std::optional<QVariant> on = settings::parseValue(key, value, &error);
        if (!on) {
            *why = QStringLiteral("'%1' is not on or off for %2").arg(value, QLatin1String(key.title));
            return SetResult::BadValue;
        }
        bringIntoView(row->toggle);
        // A click inverts the switch, so asking for "on" when it is already on must not click; in
        // that case nothing is written.
        if (row->toggle->isChecked() != on->toBool())
            row->toggle->click();
        return SetResult::Done;
    }
    if (row->picker) {
        QStringList titles;
        for (const settings::Choice &c : settings::choices(key)) {
            titles << QLatin1String(c.title);
            if (value.compare(QLatin1String(c.title), Qt::CaseInsensitive) == 0) {
                bringIntoView(row->picker);
                // The picker's signal handler does the storing. Choosing what is already selected
                // emits no signal and writes nothing.
                row->picker->setCurrentIndex(row->picker->findData(QVariant(c.value)));
                return SetResult::Done;
            }
        }
        *why = QStringLiteral("no choice '%1' for %2 (%3)").arg(value, QLatin1String(key.title), titles.join(QStringLiteral(", ")));
        return SetResult::BadValue;
    }
    // Typed over whatever the field holds, then Return, as on the phone's keyboard.
    bringIntoView(row->field);
    row->field->setFocus(Qt::OtherFocusReason);
    // With everything selected, insert() replaces the old text, and an empty value simply deletes
    // it.
    row->field->selectAll();
    row->field->insert(value);
    // A stored secret shows as an empty field, so inserting an empty value changes nothing there;
    // only this flag lets textEdited() go on and remove the key.
    row->field->setModified(true); // an emptied field counts as an edit too
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    // sendEvent() delivers the key at once, so the edit has been handled before this method
    // returns, and set() relies on that.
    QCoreApplication::sendEvent(row->field, &press);
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_Return, Qt::NoModifier);
    QCoreApplication::sendEvent(row->field, &release);
    return SetResult::Done;
}

void RingvaneProPane::updateWarnings()
{
    if (!askMenuWarning_)
        return;
    // The menu adds a button for each Offer switch that is on, and Cancel always.
    bool offered = false;
    // Reads the switches themselves, not the file, so it has to run after reload() has filled
    // them.
    for (const Row &row : rows_)
        if (row.key->group == settings::Group::AskMenu && row.toggle && row.toggle->isChecked())
            offered = true;
    // The text is emptied as well as hidden because warnings() goes by the text. Visibility would
    // not serve there: a label in a pane that is not on screen does not count as visible.
    askMenuWarning_->setText(offered ? QString()
                                     : QStringLiteral("The ask menu offers no route: a dial that asks shows only Cancel. "
                                                      "Turn on one of the Offer switches."));
    askMenuWarning_->setVisible(!offered);
}

QStringList RingvaneProPane::warnings() const
{
    QStringList out;
    if (askMenuWarning_ && !askMenuWarning_->text().isEmpty())
        out << askMenuWarning_->text();
    return out;
}

// The value as the user sees it, which for a picker may be an elided title or "Unknown (7)".
QString RingvaneProPane::shownValue(const Row &row) const
{
    if (row.toggle)
        return row.toggle->isChecked() ? QStringLiteral("on") : QStringLiteral("off");
    if (row.picker)
        return row.picker->currentText();
    if (!row.key->secret)
        return row.field->text();
    // A secret is never read into the pane: only whether one is stored.
    const bool set = storedSecret(*row.key, shown_);
    // The answer comes from the last values read, as the field of a secret stays empty. Passwords
    // report "set" or "unset"; other secrets, such as a PIN, report the mask or an empty string.
    if (row.key->form == settings::TextForm::Password)
        return set ? QStringLiteral("set") : QStringLiteral("unset");
    return set ? QLatin1String(settings::kMask) : QString();
}

QJsonArray RingvaneProPane::rows() const
{
    QJsonArray out;
    for (const Row &row : rows_) {
        // Tests the pointers in the same order as shownValue(), so the kind reported fits the
        // value beside it.
        const QString control = row.toggle ? QStringLiteral("switch")
                                : row.picker ? QStringLiteral("picker")
                                : row.key->secret ? QStringLiteral("secure")
                                                  : QStringLiteral("text");
        out.append(QJsonObject{{QStringLiteral("group"), QLatin1String(settings::groupTitle(row.key->group))},
                               {QStringLiteral("title"), QLatin1String(row.key->title)},
                               {QStringLiteral("key"), QLatin1String(row.key->name)},
                               {QStringLiteral("control"), control},
                               {QStringLiteral("value"), shownValue(row)},
                               {QStringLiteral("atRestart"), readAtStart(*row.key)}});
    }
    return out;
}

// Looks up by the key's name, with case, unlike rowByTitle(). The widget still belongs to the
// pane; null when no row has that key.
QWidget *RingvaneProPane::control(const QString &key) const
{
    for (const Row &row : rows_)
        if (key == QLatin1String(row.key->name))
            return row.toggle ? static_cast<QWidget *>(row.toggle)
                   : row.picker ? static_cast<QWidget *>(row.picker)
                                : static_cast<QWidget *>(row.field);
    return nullptr;
}

} // namespace host
