#pragma once
#include "RingvaneProPane.h"

#include <QJsonObject>
#include <QWidget>

class QLabel;
class QStackedWidget;
class QToolButton;

namespace host {

// The phone's Settings application: its list (where the tweak's entry sits, "Ringvane Pro")
// and, one tap further, the tweak's pane, under a navigation bar whose back button returns to
// the list.
class SettingsApp final : public QWidget {
    Q_OBJECT
public:
    SettingsApp(const QString &settingsPath, rv::NotificationCenter *center, rv::AlertService *alerts,
                QWidget *parent = nullptr);

    static constexpr auto kPaneTitle = "Ringvane Pro";
    static constexpr int kBarHeight = 44;

    void showList();
    void openPane();
    // "Settings" (the list) or "Ringvane Pro" (the pane): the navigation bar's title.
    QString page() const;
    RingvaneProPane *pane() const { return pane_; }

    // A tap by what it shows: the list's "Ringvane Pro", the back button ("Settings"), or a
    // switch of the pane. False when nothing on this page has that title.
    bool tap(const QString &title);
    // The pane's controls, while it shows.
    RingvaneProPane::SetResult set(const QString &title, const QString &value, QString *why);
    // {"page", "rows" (the pane's, while it shows)}.
    QJsonObject describe() const;

private:
    void placeTitle();

    QStackedWidget *pages_;
    QWidget *list_;
    RingvaneProPane *pane_;
    QToolButton *back_;
    QLabel *title_;
};

} // namespace host
