#include "HostWindow.h"

#include "uikit/AlertView.h"

#include <QLabel>
#include <QStackedWidget>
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

    // Until the phone UI adds its own, a plain page that says which host this is.
    auto *home = new QLabel(role, pages_);
    home->setObjectName(QStringLiteral("homePage"));
    home->setAlignment(Qt::AlignCenter);
    home->setStyleSheet(QStringLiteral("QLabel { background: #1c2a3a; color: #ffffff; font-size: 18px; }"));
    pages_->addWidget(home);

    // Not in the layout: it covers the whole screen above the pages.
    alertView_ = new rv::AlertView(alerts, this);
}

} // namespace host
