#pragma once
#include <QPixmap>
#include <QString>
#include <QStringList>
#include <QWidget>

class QGridLayout;
class QHBoxLayout;
class QToolButton;

namespace host {

// The action-framework event a double tap on the home screen's time sends.
inline constexpr auto kTimeDoubleTapEvent = "com.fernhollow.Ringvane.event.time.double-tap";

// The home screen: the time and date, the apps' icons on the page and in the dock. A tap on an
// icon asks for its app to open (the launcher decides how).
class HomeScreen final : public QWidget {
    Q_OBJECT
public:
    explicit HomeScreen(const QString &caption, QWidget *parent = nullptr);

    static constexpr int kIconSize = 60;

    enum class Place { Page, Dock };
    // `app` is the launcher's name for it ("phone"); `svg` a resource path (":/icons/x.svg").
    void addIcon(const QString &app, const QString &title, const QString &svg, Place place);
    QStringList iconTitles() const;
    // Taps the icon with this title, or double-taps the time for "time"; false when there is none.
    bool tap(const QString &title);

    // An SVG icon drawn at `size` points (a grey square when it cannot be read).
    static QPixmap iconPixmap(const QString &svg, int size);

Q_SIGNALS:
    void iconTapped(const QString &app);
    // The time double-tapped: a user event of the action framework (kTimeDoubleTapEvent).
    void timeDoubleTapped();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QWidget *clock_ = nullptr;
    QGridLayout *grid_;
    QWidget *dock_;
    QHBoxLayout *dockRow_;
    QWidget *caption_;
    int onPage_ = 0;
};

} // namespace host
