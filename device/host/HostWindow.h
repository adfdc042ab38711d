#pragma once
#include <QWidget>

class QLabel;
class QPushButton;
class QStackedWidget;
class QTimer;

namespace rv {
class AlertCenter;
class AlertView;
} // namespace rv

namespace host {

class HomeScreen;

// The desktop entry's name: the windows' class on X, the app id on Wayland.
inline constexpr auto kDesktopClass = "com.fernhollow.Ringvane";

// "Ringvane MobilePhone — ~/phone2": the role and the device, so two phones' windows differ.
QString windowTitle(const QString &role, const QString &root);

// The phone's screen, 320x568 points: the host's own pages (home screen, keypad, in-call
// screen, recents) in a stack, with the alert layer always on top.
class HostWindow final : public QWidget {
    Q_OBJECT
public:
    HostWindow(const QString &role, rv::AlertCenter &alerts, QWidget *parent = nullptr);

    static constexpr int kWidth = 320;
    static constexpr int kHeight = 568;

    // Where the phone UI adds its pages; the first page shows at start.
    QStackedWidget *pages() const { return pages_; }
    HomeScreen *homeScreen() const { return home_; }
    rv::AlertView *alertView() const { return alertView_; }

    // A passing note across the top of the screen (a call that failed, say); it goes by itself.
    void showBanner(const QString &text);
    // The banner's text while it shows; empty otherwise.
    QString banner() const;

    static constexpr int kBannerMs = 4000;

    // The bar at the foot of every page but the home screen; tapping it sends homePressed.
    void setHomeBarEnabled(bool enabled);
    // Shows the window above the others, as the phone does with the app it opens.
    void bringForward();

Q_SIGNALS:
    void homePressed();

private:
    QStackedWidget *pages_;
    rv::AlertView *alertView_;
    QLabel *banner_;
    QTimer *bannerTimer_;
    HomeScreen *home_;
    QPushButton *homeBar_;
    bool homeBarEnabled_ = false;
};

} // namespace host
