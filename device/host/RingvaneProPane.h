#pragma once
#include "SettingsSchema.h"
#include "SettingsWriter.h"

#include <QJsonArray>
#include <QString>
#include <QWidget>

#include <vector>

class QComboBox;
class QFileSystemWatcher;
class QLabel;
class QLineEdit;

namespace rv {
class AlertService;
class NotificationCenter;
} // namespace rv

namespace host {

class Switch;

// The Settings app's pane for the tweak: every key of the settings table in its group, with
// the control its type calls for (a switch, a picker of mode names, a text field with the
// keyboard its text needs, a secure field for the secrets). Each change rewrites the whole
// file through the shared settings writer, which keeps keys the pane does not know and posts
// the notifications the tweak's readers observe. A secret is never read into a widget: its
// field only says whether one is stored, and what the user types replaces it.
class RingvaneProPane final : public QWidget {
    Q_OBJECT
public:
    // `center` and `alerts` (may be null) are not owned and must outlive the pane.
    RingvaneProPane(QString settingsPath, rv::NotificationCenter *center, rv::AlertService *alerts,
                    QWidget *parent = nullptr);

    static constexpr int kWidth = 320;
    static constexpr int kRowHeight = 44;

    // Shows what the file holds now (also when it changes under the pane).
    void reload();

    // The rows as shown, in order: {"group", "title", "key", "control", "value", "atRestart"}
    // (atRestart: the running phone takes a change only when it restarts, as the group's
    // footer says). A secret's
    // value is "set" or "unset" for the password and the mask or "" for the PIN.
    QJsonArray rows() const;

    // What the user does, by a row's title: taps its switch; false when no switch has it.
    bool tap(const QString &title);
    enum class SetResult { Done, NoSuchRow, BadValue, NotSaved };
    // Turns a switch to a boolean, picks a picker's choice by its title, or types a text into
    // a field and presses Return. `why` says what was wrong for BadValue, and why the change
    // was not saved (the pane's alert says it too) for NotSaved.
    SetResult set(const QString &title, const QString &value, QString *why);

    // What the pane warns of under its groups, as shown: the ask menu left with no route.
    QStringList warnings() const;

    // The control of a key ("defaultmode" -> its picker), for tests.
    QWidget *control(const QString &key) const;

Q_SIGNALS:
    // After each write the pane made (with the file's new contents shown).
    void saved();

protected:
    void showEvent(QShowEvent *event) override;

private:
    struct Row {
        const settings::Key *key;
        QLabel *title;
        Switch *toggle = nullptr;
        QComboBox *picker = nullptr;
        QLineEdit *field = nullptr;
    };

    QWidget *buildRow(const settings::Key &key, QWidget *parent);
    const Row *rowByTitle(const QString &title) const;
    SetResult apply(const QString &title, const QString &value, QString *why);
    void showValue(const Row &row, const QVariantMap &file);
    void textEdited(const Row &row);
    void store(const settings::Key &key, std::optional<QVariant> value);
    QString shownValue(const Row &row) const;
    void updateWarnings();

    settings::SettingsWriter writer_;
    rv::AlertService *alerts_;
    QFileSystemWatcher *watcher_;
    QLabel *askMenuWarning_ = nullptr;
    std::vector<Row> rows_;
    QVariantMap shown_; // the file as last shown
    bool loading_ = false;
    QString storeError_; // why the last change was not saved; empty once one was
    QString readError_;  // why the file as last read cannot be read; empty when it can
    QString toldReadError_; // the one last said in an alert
};

} // namespace host
