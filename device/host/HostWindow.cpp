/*
 * Builds the fixed-size phone screen that holds the host's pages. The constructor stacks the home
 * page in a QStackedWidget and lays the home bar, alert layer and banner over it as free children.
 * Page changes and setHomeBarEnabled both recompute the bar's visibility from the same two facts,
 * the enabled flag and the current page. A single-shot timer takes the banner down.
 */
#include "HostWindow.h"
#include "HomeScreen.h"

#include "uikit/AlertView.h"

#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

namespace host {

QString windowTitle(const QString &role, const QString &root)
{
    QString where = QDir::cleanPath(root);
    const QString home = QDir::homePath();
    // The added slash keeps a sibling directory out: with home "/home/user", "/home/user/phone2"
    // becomes "~/phone2" but "/home/user2" stays whole. A home of "/" is skipped, since every
    // absolute path would match it.
    if (home != QLatin1String("/") && (where == home || where.startsWith(home + QLatin1Char('/'))))
        where = QLatin1Char('~') + where.mid(home.size());
    return QStringLiteral("Ringvane %1 \u2014 %2").arg(role, where);
}

HostWindow::HostWindow(const QString &role, rv::AlertCenter &alerts, QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("hostScreen"));
    setWindowTitle(QStringLiteral("Ringvane %1").arg(role));
    setFixedSize(kWidth, kHeight);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    pages_ = new QStackedWidget(this);
    layout->addWidget(pages_);

    // The home screen; the phone application's pages are added on top of it.
    home_ = new HomeScreen(role, pages_);
    pages_->addWidget(home_);

    // The home bar: back to the home screen from any other page (the phone's home button).
    homeBar_ = new QPushButton(this);
    homeBar_->setObjectName(QStringLiteral("homeBar"));
    homeBar_->setGeometry((kWidth - 134) / 2, kHeight - 14, 134, 10);
    homeBar_->setCursor(Qt::PointingHandCursor);
    homeBar_->setStyleSheet(QStringLiteral("QPushButton { background: rgba(0, 0, 0, 150); border: none; border-radius: 3px;"
                                           " margin: 2px 0; }"));
    homeBar_->hide();
    connect(homeBar_, &QPushButton::clicked, this, &HostWindow::homePressed);
    connect(pages_, &QStackedWidget::currentChanged, this, [this] {
        homeBar_->setVisible(homeBarEnabled_ && pages_->currentWidget() != home_);
        // Moving between pages can show the bar again, so its place below the alert layer is
        // restored each time.
        homeBar_->stackUnder(alertView_); // alerts stay above it
    });

    // Not in the layout: it covers the whole screen above the pages.
    alertView_ = new rv::AlertView(alerts, this);

    banner_ = new QLabel(this);
    banner_->setObjectName(QStringLiteral("banner"));
    banner_->setGeometry(8, 8, kWidth - 16, 56);
    banner_->setAlignment(Qt::AlignCenter);
    banner_->setWordWrap(true);
    banner_->setStyleSheet(QStringLiteral("QLabel { background: rgba(30, 30, 30, 230); color: white; border-radius: 12px;"
                                          " font-size: 15px; padding: 4px; }"));
    banner_->hide();
    bannerTimer_ = new QTimer(this);
    bannerTimer_->setSingleShot(true);
    bannerTimer_->setInterval(kBannerMs);
    connect(bannerTimer_, &QTimer::timeout, banner_, &QLabel::hide);
}

void HostWindow::showBanner(const QString &text)
{
    banner_->setText(text);
    banner_->show();
    banner_->raise();
    // Starting a running timer restarts it, so a second banner gets its full 4000 ms instead of
    // the remainder of the first one's.
    bannerTimer_->start();
}

QString HostWindow::banner() const
{
    // isHidden() looks at the label's own flag, so the text is reported even while the window
    // itself is not on screen.
    return banner_->isHidden() ? QString() : banner_->text();
}

} // namespace host

namespace host {

void HostWindow::setHomeBarEnabled(bool enabled)
{
    homeBarEnabled_ = enabled;
    homeBar_->setVisible(enabled && pages_->currentWidget() != home_);
    homeBar_->stackUnder(alertView_);
}

void HostWindow::bringForward()
{
    setWindowState(windowState() & ~Qt::WindowMinimized);
    show();
    raise();
    activateWindow();
}

} // namespace host
