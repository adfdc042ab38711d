/*
 * Builds the home page and reports what the user taps on it; opening apps is left to whoever
 * listens to its signals. The constructor lays out clock, date, icon grid, caption and a hidden
 * dock, and addIcon() then fills the grid or the dock. iconTitles() and tap() find the icons again
 * by the "icon:" prefix of their object names, so that prefix has to stay the same in all three. A
 * tap by title goes through the button itself and so takes the same path as a mouse click.
 */
#include "HomeScreen.h"

#include <QEvent>

#include <QDateTime>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QSvgRenderer>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace host {
namespace {

// The selectors rely on the object names homePage and dock and on the class property appIcon, all
// set below. A name changed on one side only loses its styling without an error.
constexpr auto kStyle = R"(
QWidget#homePage { background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 #1c2a3a, stop:1 #3a5068); }
QLabel { color: white; background: transparent; }
QWidget#dock { background: rgba(255, 255, 255, 60); border-radius: 22px; }
QToolButton.appIcon { border: none; background: transparent; color: white; font-size: 12px; }
)";

// Four cells of 76 take 304 pixels, and the grid's side margins of 4 bring the page to at least
// 312.
constexpr int kColumns = 4;
constexpr int kCell = 76;

} // namespace

QPixmap HomeScreen::iconPixmap(const QString &svg, int size)
{
    // Drawn at the screen's density, so icons stay sharp on a high-density display too.
    const qreal ratio = 2.0;
    // For size 60 the pixmap holds 120 x 120 real pixels, but with the ratio set the painter still
    // works in 0 to 60.
    QPixmap pixmap(QSize(size, size) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QSvgRenderer renderer(svg);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    // An SVG that cannot be loaded becomes a grey square, so the icon keeps its place and can
    // still be tapped.
    if (renderer.isValid())
        renderer.render(&p, QRectF(0, 0, size, size));
    else
        p.fillRect(QRectF(0, 0, size, size), QColor(0x8e, 0x8e, 0x93));
    return pixmap;
}

HomeScreen::HomeScreen(const QString &caption, QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("homePage"));
    // A QWidget subclass does not paint its style sheet background without this attribute.
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(QLatin1String(kStyle));

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 36, 0, 12);
    layout->setSpacing(0);
    auto *clock = new QLabel(this);
    clock->setObjectName(QStringLiteral("homeClock"));
    // QLabel has no double-click signal, so the page watches the label's events in eventFilter().
    clock->installEventFilter(this);
    clock_ = clock;
    clock->setAlignment(Qt::AlignCenter);
    clock->setStyleSheet(QStringLiteral("QLabel { font-size: 64px; font-weight: 300; }"));
    auto *date = new QLabel(this);
    date->setObjectName(QStringLiteral("homeDate"));
    date->setAlignment(Qt::AlignCenter);
    date->setStyleSheet(QStringLiteral("QLabel { font-size: 17px; }"));
    layout->addWidget(clock);
    layout->addWidget(date);
    layout->addSpacing(28);

    auto *page = new QWidget(this);
    grid_ = new QGridLayout(page);
    grid_->setContentsMargins(4, 0, 4, 0);
    grid_->setSpacing(0);
    for (int c = 0; c < kColumns; ++c)
        grid_->setColumnMinimumWidth(c, kCell);
    grid_->setAlignment(Qt::AlignTop | Qt::AlignHCenter);
    layout->addWidget(page);
    // Takes up the spare height, which keeps the caption and the dock at the bottom.
    layout->addStretch(1);

    auto *label = new QLabel(caption, this);
    label->setAlignment(Qt::AlignCenter);
    label->setStyleSheet(QStringLiteral("QLabel { font-size: 13px; color: #c7d2de; }"));
    caption_ = label;
    layout->addWidget(label);

    dock_ = new QWidget(this);
    dock_->setObjectName(QStringLiteral("dock"));
    dock_->setAttribute(Qt::WA_StyledBackground);
    dock_->setFixedHeight(92);
    dockRow_ = new QHBoxLayout(dock_);
    dockRow_->setContentsMargins(8, 4, 8, 4);
    dockRow_->setAlignment(Qt::AlignCenter);
    auto *dockLine = new QHBoxLayout;
    dockLine->setContentsMargins(8, 0, 8, 0);
    dockLine->addWidget(dock_);
    layout->addLayout(dockLine);
    dock_->hide();

    // Holds plain pointers to the labels. They and the timer are children of this page, and the
    // connection ends with it.
    auto showTime = [clock, date] {
        const QDateTime now = QDateTime::currentDateTime();
        clock->setText(now.toString(QStringLiteral("H:mm")));
        date->setText(now.toString(QStringLiteral("dddd, d MMMM")));
    };
    showTime();
    auto *minute = new QTimer(this);
    // Four ticks a minute: the shown time lags by about 15 seconds at most, where a 60-second tick
    // could lag by nearly a whole minute.
    minute->setInterval(15000);
    connect(minute, &QTimer::timeout, this, showTime);
    minute->start();
}

void HomeScreen::addIcon(const QString &app, const QString &title, const QString &svg, Place place)
{
    auto *icon = new QToolButton(place == Place::Dock ? dock_ : this);
    icon->setObjectName(QStringLiteral("icon:") + app);
    icon->setProperty("class", QStringLiteral("appIcon"));
    icon->setText(title);
    icon->setAccessibleName(title);
    icon->setIcon(QIcon(iconPixmap(svg, kIconSize)));
    icon->setIconSize(QSize(kIconSize, kIconSize));
    icon->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    icon->setFixedSize(kCell, kIconSize + 24);
    icon->setCursor(Qt::PointingHandCursor);
    connect(icon, &QToolButton::clicked, this, [this, app] { Q_EMIT iconTapped(app); });
    if (place == Place::Dock) {
        dockRow_->addWidget(icon);
        dock_->show();
        caption_->hide(); // the dock takes the caption's place, as on the phone
    } else {
        // Fills row by row: with onPage_ at 5 the icon lands in row 1, column 1, counted from 0.
        // Dock icons do not advance the count.
        grid_->addWidget(icon, onPage_ / kColumns, onPage_ % kColumns);
        ++onPage_;
    }
}

QStringList HomeScreen::iconTitles() const
{
    QStringList out;
    for (const QToolButton *b : findChildren<QToolButton *>())
        if (b->objectName().startsWith(QLatin1String("icon:")))
            out << b->text();
    return out;
}

bool HomeScreen::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == clock_ && event->type() == QEvent::MouseButtonDblClick) {
        Q_EMIT timeDoubleTapped();
        // The double click stops here; other events go on to the label as usual.
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

bool HomeScreen::tap(const QString &title)
{
    // Checked before the icons, so an icon titled "Time" could not be reached by this method.
    if (title.compare(QLatin1String("time"), Qt::CaseInsensitive) == 0) {
        Q_EMIT timeDoubleTapped();
        return true;
    }
    for (QToolButton *b : findChildren<QToolButton *>())
        if (b->objectName().startsWith(QLatin1String("icon:")) && b->text().compare(title, Qt::CaseInsensitive) == 0) {
            // The return value says that an icon was found and clicked, not that its app opened.
            b->click();
            return true;
        }
    return false;
}

} // namespace host
