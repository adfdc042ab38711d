/*
 * Builds a phone-style settings screen: a navigation bar above a stack of two pages, the list with
 * its one entry and the tweak's pane. showList and openPane change the page, and both set the
 * stack, the title and the back button together before placeTitle lays the title out from the last
 * two. The tap, set and describe calls drive and read the screen by its shown texts, and choose
 * between list and pane by the stack's current widget.
 */
#include "SettingsApp.h"
#include "HomeScreen.h"

#include <QHBoxLayout>
#include <QJsonArray>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace host {
namespace {

// Apart from the first, the selectors match object names set in the constructor, so renaming an
// object there drops its style without an error. Qt writes the :: of a namespace as -- in a
// selector. The entry's 58px padding clears its icon, which ends at 15 + 29 = 44.
constexpr auto kStyle = R"(
host--SettingsApp { background: #f2f2f7; }
QWidget#settingsBar { background: #f7f7f7; border-bottom: 1px solid #c8c7cc; }
QLabel#settingsTitle { color: black; font-size: 17px; font-weight: bold; }
QToolButton#settingsBack { border: none; color: #007aff; font-size: 17px; }
QWidget#settingsList { background: #f2f2f7; }
QPushButton#paneEntry { border: none; border-top: 1px solid #c8c7cc; border-bottom: 1px solid #c8c7cc;
                        background: white; color: black; font-size: 16px; text-align: left; padding-left: 58px; }
QPushButton#paneEntry:pressed { background: #d1d1d6; }
)";

constexpr auto kListTitle = "Settings";

} // namespace

SettingsApp::SettingsApp(const QString &settingsPath, rv::NotificationCenter *center, rv::AlertService *alerts,
                         QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("SettingsApp"));
    // A QWidget subclass does not paint a style sheet background by itself; this attribute makes
    // it do so.
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(QLatin1String(kStyle));

    auto *bar = new QWidget(this);
    bar->setObjectName(QStringLiteral("settingsBar"));
    bar->setAttribute(Qt::WA_StyledBackground);
    bar->setFixedHeight(kBarHeight);
    back_ = new QToolButton(bar);
    back_->setObjectName(QStringLiteral("settingsBack"));
    back_->setText(QStringLiteral("‹ ") + QLatin1String(kListTitle));
    back_->ensurePolished(); // its style sheet's font, so the hint is the label's true width
    const int backWidth = back_->sizeHint().width();
    back_->setGeometry(4, 0, backWidth, kBarHeight);
    title_ = new QLabel(bar);
    title_->setObjectName(QStringLiteral("settingsTitle"));
    title_->setAlignment(Qt::AlignCenter);

    connect(back_, &QToolButton::clicked, this, &SettingsApp::showList);

    // The list: the tweak's entry with its icon, as a settings bundle appears there.
    list_ = new QWidget;
    list_->setObjectName(QStringLiteral("settingsList"));
    list_->setAttribute(Qt::WA_StyledBackground);
    auto *entry = new QPushButton(QLatin1String(kPaneTitle), list_);
    entry->setObjectName(QStringLiteral("paneEntry"));
    entry->setGeometry(0, 35, 320, RingvaneProPane::kRowHeight);
    auto *icon = new QLabel(entry);
    icon->setPixmap(HomeScreen::iconPixmap(QStringLiteral(":/icons/ringvane-phone.svg"), 29));
    icon->setGeometry(15, 7, 29, 29);
    // Mouse events pass through to the button underneath, so a tap on the icon opens the pane too.
    icon->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto *chevron = new QLabel(QStringLiteral("›"), entry);
    chevron->setStyleSheet(QStringLiteral("QLabel { color: #c7c7cc; font-size: 22px; }"));
    chevron->setGeometry(296, 0, 16, RingvaneProPane::kRowHeight);
    chevron->setAttribute(Qt::WA_TransparentForMouseEvents);
    connect(entry, &QPushButton::clicked, this, &SettingsApp::openPane);

    // Made without a parent, like the list: addWidget below hands both pages to the stack, which
    // then owns them.
    pane_ = new RingvaneProPane(settingsPath, center, alerts);
    pages_ = new QStackedWidget(this);
    pages_->addWidget(list_);
    pages_->addWidget(pane_);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(bar);
    layout->addWidget(pages_, 1);
    // Comes last because it uses the pane, the stack, the back button and the title, which must
    // all exist by then.
    showList();
}

// Must run after the title's text and the back button's visibility are set, since both decide the
// result. With a back label 90 wide its right() is 93, so the title may start no further left than
// 93 + 1 + 12 = 106: a title 100 wide stays centred at 110, while one 120 wide moves from 100 to
// 106.
void SettingsApp::placeTitle()
{
    // Centred on the bar, as the phone's bars do, unless that would bring it nearer the back
    // label than a gap: then it moves right of the label.
    constexpr int kGap = 12;
    title_->ensurePolished();
    const int width = title_->fontMetrics().horizontalAdvance(title_->text()) + 4;
    constexpr int barWidth = RingvaneProPane::kWidth; // the phone's screen
    int left = (barWidth - width) / 2;
    // isHidden() tells only whether the button itself was hidden; isVisible() would also be false
    // while the window is not yet shown, and the label would be overlooked.
    if (!back_->isHidden())
        left = std::max(left, back_->geometry().right() + 1 + kGap);
    title_->setGeometry(left, 0, std::min(width, barWidth - left - 4), kBarHeight);
}

void SettingsApp::showList()
{
    // Leaving the pane ends an edit in progress, as the keyboard going away does on the phone.
    if (QWidget *focus = pane_->focusWidget())
        focus->clearFocus();
    pages_->setCurrentWidget(list_);
    title_->setText(QLatin1String(kListTitle));
    back_->hide();
    placeTitle();
}

void SettingsApp::openPane()
{
    // Read before the page is switched, so the pane appears with the file's present values.
    pane_->reload();
    pages_->setCurrentWidget(pane_);
    title_->setText(QLatin1String(kPaneTitle));
    back_->show();
    placeTitle();
}

QString SettingsApp::page() const
{
    return title_->text();
}

bool SettingsApp::tap(const QString &title)
{
    // On the list only the entry's title matches, in any case. On the pane the back button's names
    // are tried before the switches, so a switch titled "Settings" could not be reached from here.
    if (pages_->currentWidget() == list_) {
        if (title.compare(QLatin1String(kPaneTitle), Qt::CaseInsensitive) != 0)
            return false;
        openPane();
        return true;
    }
    if (title == back_->text() || title.compare(QLatin1String(kListTitle), Qt::CaseInsensitive) == 0) {
        // Goes through the button's clicked signal, the same path to showList as a real tap.
        back_->click();
        return true;
    }
    return pane_->tap(title);
}

RingvaneProPane::SetResult SettingsApp::set(const QString &title, const QString &value, QString *why)
{
    // While the list shows, no row can be set, and `why` is left untouched.
    if (pages_->currentWidget() != pane_)
        return RingvaneProPane::SetResult::NoSuchRow;
    return pane_->set(title, value, why);
}

// Both pages give the same three keys, and the list's entry has the same fields as a pane row, so
// a reader needs no special case for either.
QJsonObject SettingsApp::describe() const
{
    QJsonObject out{{QStringLiteral("page"), page()}};
    if (pages_->currentWidget() == pane_) {
        out.insert(QStringLiteral("rows"), pane_->rows());
        out.insert(QStringLiteral("warnings"), QJsonArray::fromStringList(pane_->warnings()));
    } else {
        // The list's one entry, a row that leads to the pane.
        out.insert(QStringLiteral("rows"), QJsonArray{QJsonObject{{QStringLiteral("group"), QString()},
                                                                  {QStringLiteral("title"), QLatin1String(kPaneTitle)},
                                                                  {QStringLiteral("key"), QString()},
                                                                  {QStringLiteral("control"), QStringLiteral("link")},
                                                                  {QStringLiteral("value"), QString()},
                                                                  {QStringLiteral("atRestart"), false}}});
        out.insert(QStringLiteral("warnings"), QJsonArray());
    }
    return out;
}

} // namespace host
