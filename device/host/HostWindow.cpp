#include "HostWindow.h"

#include "uikit/AlertView.h"

#include <QDateTime>
#include <QLabel>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

namespace host {

HostWindow::HostWindow(const QString &role, rv::AlertCenter &alerts, QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("hostScreen"));
    setWindowTitle(QStringLiteral("Ringvane %1").arg(role));
    setFixedSize(kWidth, kHeight);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    pages_ = new QStackedWidget(this);
    layout->addWidget(pages_);

    // The home screen: the time and date, and which host this is (the phone application's
    // pages are added on top of it).
    auto *home = new QWidget(pages_);
    home->setObjectName(QStringLiteral("homePage"));
    home->setAttribute(Qt::WA_StyledBackground);
    home->setStyleSheet(QStringLiteral("#homePage { background: qlineargradient(x1:0, y1:0, x2:0, y2:1,"
                                       " stop:0 #1c2a3a, stop:1 #3a5068); }"
                                       "QLabel { color: white; background: transparent; }"));
    auto *homeLayout = new QVBoxLayout(home);
    homeLayout->setContentsMargins(0, 60, 0, 40);
    auto *clock = new QLabel(home);
    clock->setObjectName(QStringLiteral("homeClock"));
    clock->setAlignment(Qt::AlignCenter);
    clock->setStyleSheet(QStringLiteral("QLabel { font-size: 64px; font-weight: 300; }"));
    auto *date = new QLabel(home);
    date->setAlignment(Qt::AlignCenter);
    date->setStyleSheet(QStringLiteral("QLabel { font-size: 17px; }"));
    auto *caption = new QLabel(role, home);
    caption->setAlignment(Qt::AlignCenter);
    caption->setStyleSheet(QStringLiteral("QLabel { font-size: 13px; color: #c7d2de; }"));
    homeLayout->addWidget(clock);
    homeLayout->addWidget(date);
    homeLayout->addStretch(1);
    homeLayout->addWidget(caption);
    auto showTime = [clock, date] {
        const QDateTime now = QDateTime::currentDateTime();
        clock->setText(now.toString(QStringLiteral("H:mm")));
        date->setText(now.toString(QStringLiteral("dddd, d MMMM")));
    };
    showTime();
    auto *minute = new QTimer(home);
    minute->setInterval(15000);
    connect(minute, &QTimer::timeout, home, showTime);
    minute->start();
    pages_->addWidget(home);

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
    bannerTimer_->start();
}

QString HostWindow::banner() const
{
    return banner_->isHidden() ? QString() : banner_->text();
}

} // namespace host
