/*
 * Draws the phone application's keypad, recents and in-call pages and turns taps and typed keys
 * into telephony calls. Keys gather in digits_, which the Call button hands to CTCallDial; the
 * outcome comes back as a status notification, not as a return value. Each notification queues
 * followCalls, which reads the current calls afresh, picks one for InCallController and switches
 * the page stack. History records enter at the front of history_ and go to the store when one is
 * open. The drawn list, calling back and describe() all take their rows from recentsEntries, so
 * their order agrees.
 */
#include "PhoneUI.h"

#include "coretelephony/CallHistoryStore.h"
#include "coretelephony/DialSequence.h"
#include "coretelephony/TelephonyBackend.h"
#include "coretelephony/TelephonyCenter.h"
#include "substrate/Hookable.h"

#include <QDateTime>
#include <QDebug>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QJsonArray>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

namespace host {
namespace {

using UpdateCurrentCallDisplay = void (*)(QObject *controller, const char *method);

// What the slot holds until a hook replaces it. The second argument is the method name, which this
// body has no use for; an object of another class makes the cast null and nothing happens.
void unhookedUpdateCurrentCallDisplay(QObject *controller, const char *)
{
    if (auto *inCall = qobject_cast<InCallController *>(controller))
        inCall->updateDisplayUnhooked();
}

// The method's entry; the hooking platform swaps it and hands back what it held.
rv::substrate::HookSlot updateCurrentCallDisplaySlot{reinterpret_cast<void *>(&unhookedUpdateCurrentCallDisplay)};

// Used both to register the slot and as the argument at each call, so a hook is told the same name
// it was installed under.
constexpr auto kMethodName = "_updateCurrentCallDisplay";
constexpr int kWidth = 320;
constexpr int kHeight = 568;
constexpr int kTabBarHeight = 50;

// Which call the in-call screen shows when several are current: the one asking for the user.
int attention(CTCallState state)
{
    // Only the order of the numbers matters: an incoming call (4) takes the screen from a
    // connected one (2), and a held call (1) shows only when nothing livelier is current. States
    // outside these four rank lowest.
    switch (state) {
    case CTCallStateIncoming:
        return 4;
    case CTCallStateDialing:
        return 3;
    case CTCallStateConnected:
        return 2;
    case CTCallStateHeld:
        return 1;
    default:
        return 0;
    }
}

QPushButton *roundButton(const QString &text, const QString &colour, const QString &textColour, int size,
                         QWidget *parent)
{
    auto *b = new QPushButton(text, parent);
    b->setFixedSize(size, size);
    b->setCursor(Qt::PointingHandCursor);
    // Radius and font follow from the size: 72 gives a radius of 36, a full circle, and a 24px
    // font; 52 gives 26 and 17px. Callers that need another font size append a rule to this sheet,
    // and the later rule wins.
    b->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: %3px;"
                                    " font-size: %4px; }"
                                    "QPushButton:pressed { background: #8e8e93; }")
                         .arg(colour, textColour)
                         .arg(size / 2)
                         .arg(size / 3));
    return b;
}

} // namespace

// Publishes the slot's address under the class and method name. Hooks put there take effect at the
// next refresh, because _updateCurrentCallDisplay loads the slot on every call.
void registerPhoneHooks()
{
    rv::substrate::registerHookableMethod("InCallController", kMethodName, &updateCurrentCallDisplaySlot);
}

// ---- InCallController ----

InCallController::InCallController(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("InCallController"));
    setFixedSize(kWidth, kHeight);
    // A plain QWidget subclass does not paint a style sheet background without this attribute. In
    // the sheet's selector the namespace's "::" is written "--".
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(QStringLiteral("host--InCallController { background: #1c1c1e; }"));

    // The call display: the note a library adds sits across its lower part (y 95 to 117).
    lcd_ = new QWidget(this);
    lcd_->setObjectName(QStringLiteral("_lcd"));
    lcd_->setGeometry(0, 40, kWidth, 150);
    // The dynamic property lets code that holds the controller only as a QObject find the call
    // display by name. Its value is a plain pointer; the display still belongs to the controller.
    setProperty("_lcd", QVariant::fromValue<QWidget *>(lcd_));

    number_ = new QLabel(lcd_);
    number_->setObjectName(QStringLiteral("callNumber"));
    number_->setGeometry(10, 14, kWidth - 20, 40);
    number_->setAlignment(Qt::AlignCenter);
    number_->setStyleSheet(QStringLiteral("QLabel { color: white; font-size: 28px; }"));

    status_ = new QLabel(lcd_);
    status_->setObjectName(QStringLiteral("callStatus"));
    status_->setGeometry(10, 56, kWidth - 20, 26);
    status_->setAlignment(Qt::AlignCenter);
    status_->setStyleSheet(QStringLiteral("QLabel { color: #aeaeb2; font-size: 16px; }"));

    // The familiar controls; the emulated phone has no audio to route, so they only look the part.
    const QStringList controls{QStringLiteral("mute"),    QStringLiteral("keypad"),   QStringLiteral("speaker"),
                               QStringLiteral("add call"), QStringLiteral("hold"), QStringLiteral("contacts")};
    for (int i = 0; i < controls.size(); ++i) {
        auto *b = roundButton(controls[i], QStringLiteral("#3a3a3c"), QStringLiteral("#d1d1d6"), 72, this);
        b->setStyleSheet(b->styleSheet() + QStringLiteral("QPushButton { font-size: 12px; }"));
        // Two rows of three, 96 points apart: "hold" is i = 4, so it lands at x 28 + 96 = 124 and
        // y 240 + 96 = 336. The last column ends at 220 + 72 = 292, leaving the same 28 points at
        // the right as at the left.
        b->move(28 + (i % 3) * 96, 240 + (i / 3) * 96);
        b->setFocusPolicy(Qt::NoFocus);
        // The keypad sends tones; the rest have nothing to work on here.
        if (controls[i] == QLatin1String("keypad")) {
            b->setObjectName(QStringLiteral("inCallKeypadButton"));
            connect(b, &QPushButton::clicked, this, [this] { showKeypad(true); });
        } else {
            b->setEnabled(false);
        }
    }

    // The in-call keypad, over the controls while it shows.
    keys_ = new QWidget(this);
    keys_->setObjectName(QStringLiteral("inCallKeypad"));
    // Spans y 180 to 442, which covers both rows of controls (240 to 408) and stops short of the
    // End button at 450, so a call can be ended with the keypad open.
    keys_->setGeometry(0, 180, kWidth, 262);
    // Needed for the opaque background; without it the controls beneath would show between the
    // keys.
    keys_->setAttribute(Qt::WA_StyledBackground);
    keys_->setStyleSheet(QStringLiteral("#inCallKeypad { background: #1c1c1e; }"));
    keyed_ = new QLabel(keys_);
    keyed_->setObjectName(QStringLiteral("keyedTones"));
    keyed_->setGeometry(10, 0, kWidth - 20, 30);
    keyed_->setAlignment(Qt::AlignCenter);
    keyed_->setStyleSheet(QStringLiteral("QLabel { color: white; font-size: 22px; }"));
    const char *tones[] = {"1", "2", "3", "4", "5", "6", "7", "8", "9", "*", "0", "#"};
    for (int i = 0; i < 12; ++i) {
        const QString tone = QLatin1String(tones[i]);
        auto *b = roundButton(tone, QStringLiteral("#3a3a3c"), QStringLiteral("white"), 52, keys_);
        b->setObjectName(QStringLiteral("tone") + tone);
        b->setFocusPolicy(Qt::NoFocus);
        // "0" is i = 10, so column 1 and row 3: x 60 + 76 = 136, y 34 + 171 = 205. The bottom row
        // ends at 257, inside the widget's height of 262.
        b->move(60 + (i % 3) * 76, 34 + (i / 3) * 57);
        // The tone is only announced here. PhoneUI sends it and calls addKeyed when the backend
        // took it, so the line above the keys shows tones that went out and not mere presses.
        connect(b, &QPushButton::clicked, this, [this, tone] { Q_EMIT tonePressed(tone); });
    }
    keys_->hide();

    end_ = roundButton(QStringLiteral("End"), QStringLiteral("#ff3b30"), QStringLiteral("white"), 72, this);
    end_->setObjectName(QStringLiteral("endButton"));
    answer_ = roundButton(QStringLiteral("Answer"), QStringLiteral("#34c759"), QStringLiteral("white"), 72, this);
    answer_->setObjectName(QStringLiteral("answerButton"));
    answer_->setStyleSheet(answer_->styleSheet() + QStringLiteral("QPushButton { font-size: 15px; }"));
    end_->setStyleSheet(end_->styleSheet() + QStringLiteral("QPushButton { font-size: 17px; }"));
    hideKeys_ = new QPushButton(QStringLiteral("Hide"), this);
    hideKeys_->setObjectName(QStringLiteral("hideKeypadButton"));
    hideKeys_->setFlat(true);
    hideKeys_->setFocusPolicy(Qt::NoFocus);
    // Centred at y 486, level with the End button (450 + 36), and to the right of that button's
    // in-call place, which ends at x 196.
    hideKeys_->setGeometry(kWidth - 80, 466, 64, 40);
    hideKeys_->setStyleSheet(QStringLiteral("QPushButton { color: white; font-size: 17px; border: none; }"));
    hideKeys_->hide();
    connect(hideKeys_, &QPushButton::clicked, this, [this] { showKeypad(false); });
    for (QPushButton *b : {end_, answer_})
        b->setFocusPolicy(Qt::NoFocus);
    connect(end_, &QPushButton::clicked, this, &InCallController::endPressed);
    connect(answer_, &QPushButton::clicked, this, &InCallController::answerPressed);
    // Sets the empty state: no call, so no text and neither Answer nor End. The direct call goes
    // past the slot, so an installed hook does not run on a controller still under construction.
    updateDisplayUnhooked();
}

void InCallController::setCall(CTCallRef call)
{
    // Compares which call object it is, not its state. The same call set again after a state
    // change keeps its open keypad and keyed tones; a different one, or null, starts over.
    if (call != call_) {
        // Another call: its own keypad, nothing keyed yet.
        keyed_->clear();
        showKeypad(false);
    }
    call_ = std::move(call);
}

void InCallController::showKeypad(bool shown)
{
    keys_->setVisible(shown);
    hideKeys_->setVisible(shown);
    // The controls are siblings of the keypad, so it has to be raised to cover them and take their
    // clicks.
    if (shown)
        keys_->raise();
}

bool InCallController::keypadShown() const
{
    // Reads the widget's own flag. isVisible() would also be false whenever the in-call page or
    // the window is not showing.
    return !keys_->isHidden();
}

void InCallController::addKeyed(const QString &tones)
{
    keyed_->setText(keyed_->text() + tones);
}

QString InCallController::keyed() const
{
    return keyed_->text();
}

void InCallController::_updateCurrentCallDisplay()
{
    // The slot may hold a hook or the plain body, both with this signature. Code that wants hooks
    // to run must refresh through this method; updateDisplayUnhooked is the part that actually
    // fills the labels.
    auto fn = reinterpret_cast<UpdateCurrentCallDisplay>(updateCurrentCallDisplaySlot.load());
    fn(this, kMethodName);
}

QString InCallController::numberText() const
{
    // Every look at the number asks the telephony, as the phone does: a hook may answer.
    return call_ ? CTCallCopyAddress(nullptr, call_) : QString();
}

QString InCallController::statusText() const
{
    if (!call_)
        return {};
    switch (call_->state()) {
    case CTCallStateDialing:
        return QStringLiteral("calling…");
    case CTCallStateIncoming:
        return QStringLiteral("incoming call");
    case CTCallStateHeld:
        return QStringLiteral("on hold");
    case CTCallStateDisconnected:
        // A failed call is also in the disconnected state, so the failure flag is what separates
        // the two texts.
        return call_->failed() ? QStringLiteral("Call Failed") : QStringLiteral("Call Ended");
    case CTCallStateConnected: {
        const double start = call_->startTime();
        // A start time of zero or less counts as not started and shows 00:00, as does one ahead of
        // the clock, which the max() holds at zero.
        const qint64 seconds =
            start > 0 ? std::max<qint64>(0, QDateTime::currentSecsSinceEpoch() - static_cast<qint64>(start)) : 0;
        // Minutes are not carried into hours: 125 seconds give "02:05" and 3725 seconds give
        // "62:05".
        return QStringLiteral("%1:%2").arg(seconds / 60, 2, 10, QLatin1Char('0')).arg(seconds % 60, 2, 10, QLatin1Char('0'));
    }
    default:
        return {};
    }
}

void InCallController::updateDisplayUnhooked()
{
    // The number is formatted for the label only; numberText() keeps returning what the address
    // query gave.
    number_->setText(PhoneUI::formatted(numberText()));
    status_->setText(statusText());
    // A ringing call is live too, so Answer and End both show. A disconnected call that is still
    // set shows neither, which leaves only its final status text on the page.
    const bool ringing = call_ && call_->state() == CTCallStateIncoming;
    const bool live = call_ && call_->state() != CTCallStateDisconnected;
    answer_->setVisible(ringing);
    end_->setVisible(live);
    if (ringing) {
        answer_->move(48, 450);
        // Mirrors Answer: that one starts 48 points from the left, this one ends 48 from the
        // right, at x 200. Any other live call has the button alone in the middle, at x 124.
        end_->move(kWidth - 48 - 72, 450);
        end_->setText(QStringLiteral("Decline"));
        end_->setStyleSheet(end_->styleSheet() + QStringLiteral("QPushButton { font-size: 15px; }"));
    } else {
        end_->move((kWidth - 72) / 2, 450);
        end_->setText(QStringLiteral("End"));
    }
}

// ---- PhoneUI ----

PhoneUI::PhoneUI(QStackedWidget *pages, rv::TelephonyCenter &center, QObject *parent)
    : QObject(parent), pages_(pages)
{
    tabs_ = new QWidget;
    tabs_->setObjectName(QStringLiteral("phoneTabs"));
    tabs_->setAttribute(Qt::WA_StyledBackground);
    tabs_->setStyleSheet(QStringLiteral("#phoneTabs { background: white; }"));
    auto *tabsLayout = new QVBoxLayout(tabs_);
    tabsLayout->setContentsMargins(0, 0, 0, 0);
    tabsLayout->setSpacing(0);
    tabPages_ = new QStackedWidget(tabs_);
    tabsLayout->addWidget(tabPages_, 1);

    // Keypad: the number field, twelve keys, call and delete.
    keypad_ = new QWidget;
    keypad_->setObjectName(QStringLiteral("keypad"));
    field_ = new QLabel(keypad_);
    field_->setObjectName(QStringLiteral("numberField"));
    field_->setGeometry(10, 40, kWidth - 20, 60);
    field_->setAlignment(Qt::AlignCenter);
    field_->setStyleSheet(QStringLiteral("QLabel { color: black; font-size: 32px; }"));
    const char *keys[] = {"1", "2", "3", "4", "5", "6", "7", "8", "9", "*", "0", "#"};
    const char *letters[] = {"", "ABC", "DEF", "GHI", "JKL", "MNO", "PQRS", "TUV", "WXYZ", "", "+", ""};
    for (int i = 0; i < 12; ++i) {
        const QString key = QLatin1String(keys[i]);
        auto *b = roundButton(QString(), QStringLiteral("#e5e5ea"), QStringLiteral("black"), 72, keypad_);
        b->setObjectName(QStringLiteral("key") + key);
        // The filter on the window gets the key presses either way, but a focused button would
        // also react to Space by itself.
        b->setFocusPolicy(Qt::NoFocus); // the keyboard's keys reach the keypad, not a focused key
        // Columns start at 40, 128 and 216, and rows are 82 apart from y 118. The Call button
        // takes the middle column of a fifth row at y 446 and ends at 518, exactly where the
        // 50-point tab bar begins.
        b->move(40 + (i % 3) * 88, 118 + (i / 3) * 82);
        // The digit large, its letters small beneath, as on the phone's own keypad.
        auto *caption = new QLabel(b);
        caption->setGeometry(0, 0, 72, 72);
        caption->setAlignment(Qt::AlignCenter);
        // The label covers the whole button; without this, clicks would land on the label first.
        caption->setAttribute(Qt::WA_TransparentForMouseEvents);
        caption->setStyleSheet(QStringLiteral("QLabel { background: transparent; color: black; }"));
        caption->setText(QStringLiteral("<div style='font-size:28px'>%1</div>%2")
                             .arg(key.toHtmlEscaped(),
                                  letters[i][0] ? QStringLiteral("<div style='font-size:9px; font-weight:bold'>%1</div>")
                                                      .arg(QLatin1String(letters[i]))
                                                : QString()));
        connect(b, &QPushButton::clicked, this, [this, key] { pressKeys(key); });
    }
    auto *call = roundButton(QStringLiteral("Call"), QStringLiteral("#34c759"), QStringLiteral("white"), 72, keypad_);
    call->setObjectName(QStringLiteral("callButton"));
    call->setStyleSheet(call->styleSheet() + QStringLiteral("QPushButton { font-size: 18px; }"));
    call->move(128, 118 + 4 * 82);
    call->setFocusPolicy(Qt::NoFocus);
    connect(call, &QPushButton::clicked, this, [this] { pressCall(); });
    auto *erase = new QPushButton(QStringLiteral("⌫"), keypad_);
    erase->setObjectName(QStringLiteral("deleteButton"));
    erase->setFlat(true);
    // The extra 16 centres the 40-point button on the 72-point Call button: both have their middle
    // at y 482.
    erase->setGeometry(232, 118 + 4 * 82 + 16, 48, 40);
    erase->setStyleSheet(QStringLiteral("QPushButton { color: #8e8e93; font-size: 24px; border: none; }"));
    erase->setFocusPolicy(Qt::NoFocus);
    connect(erase, &QPushButton::clicked, this, &PhoneUI::eraseKey);
    tabPages_->addWidget(keypad_);

    // Recents.
    recentsPage_ = new QWidget;
    recentsPage_->setObjectName(QStringLiteral("recents"));
    auto *recentsLayout = new QVBoxLayout(recentsPage_);
    recentsLayout->setContentsMargins(0, 24, 0, 0);
    auto *title = new QLabel(QStringLiteral("Recents"), recentsPage_);
    title->setStyleSheet(QStringLiteral("QLabel { color: black; font-size: 28px; font-weight: bold; padding-left: 14px; }"));
    recentsLayout->addWidget(title);
    recents_ = new QListWidget(recentsPage_);
    recents_->setObjectName(QStringLiteral("recentsList"));
    recents_->setFocusPolicy(Qt::NoFocus);
    // A row tapped calls its number back, as the phone's recents do.
    connect(recents_, &QListWidget::itemClicked, this, [this](QListWidgetItem *item) { callBack(recents_->row(item)); });
    recents_->setStyleSheet(QStringLiteral("QListWidget { border: none; font-size: 17px; color: black; background: white; }"
                                           "QListWidget::item { border-bottom: 1px solid #e5e5ea; }"));
    recentsLayout->addWidget(recents_, 1);
    tabPages_->addWidget(recentsPage_);

    // Tab bar.
    auto *bar = new QWidget(tabs_);
    bar->setObjectName(QStringLiteral("tabBar"));
    bar->setFixedHeight(kTabBarHeight);
    bar->setAttribute(Qt::WA_StyledBackground);
    bar->setStyleSheet(QStringLiteral("#tabBar { background: #f7f7f7; border-top: 1px solid #d1d1d6; }"
                                      "QToolButton { border: none; color: #8e8e93; font-size: 14px; }"
                                      "QToolButton:checked { color: #007aff; font-weight: bold; }"));
    auto *barLayout = new QHBoxLayout(bar);
    barLayout->setContentsMargins(0, 0, 0, 0);
    recentsTab_ = new QToolButton(bar);
    recentsTab_->setText(QStringLiteral("Recents"));
    keypadTab_ = new QToolButton(bar);
    keypadTab_->setText(QStringLiteral("Keypad"));
    for (QToolButton *t : {recentsTab_, keypadTab_}) {
        t->setCheckable(true);
        // Checking one tab unchecks the other, since both share the bar as parent. That is why
        // showKeypad and showRecents only ever set a check and never clear one.
        t->setAutoExclusive(true);
        t->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
        barLayout->addWidget(t);
    }
    connect(keypadTab_, &QToolButton::clicked, this, &PhoneUI::showKeypad);
    connect(recentsTab_, &QToolButton::clicked, this, &PhoneUI::showRecents);
    tabsLayout->addWidget(bar);

    inCall_ = new InCallController;
    // The controller only reports presses. Lookup of the call and the telephony work stay in
    // PhoneUI, where the automation's calls to the same methods end up as well.
    connect(inCall_, &InCallController::answerPressed, this, [this] { answer(); });
    connect(inCall_, &InCallController::endPressed, this, [this] { hangUp(); });
    connect(inCall_, &InCallController::tonePressed, this, [this](const QString &tone) { sendTone(tone); });

    pages_->addWidget(tabs_);
    pages_->addWidget(inCall_);
    pages_->setCurrentWidget(tabs_);
    // Must come after inCall_ is created and the tabs are on the stack, because showKeypad
    // compares the current page with inCall_ before it switches.
    showKeypad();
    // The filter sits on the top-level window, so the stack must already be inside that window
    // when PhoneUI is built; window() is read only this once.
    pages_->window()->installEventFilter(this);

    tick_ = new QTimer(this);
    tick_->setInterval(1000);
    // Runs each second while a call is current so that the elapsed time moves on. It goes through
    // the hookable method, so a hook runs once a second too.
    connect(tick_, &QTimer::timeout, inCall_, &InCallController::_updateCurrentCallDisplay);
    leaveInCall_ = new QTimer(this);
    leaveInCall_->setSingleShot(true);
    leaveInCall_->setInterval(1200);
    // Ends the short stay of a finished or failed call. Clearing the call also empties the keyed
    // tones and closes the in-call keypad, and from then on describe() has no call to report.
    connect(leaveInCall_, &QTimer::timeout, this, [this] {
        inCall_->setCall({});
        pages_->setCurrentWidget(tabs_);
    });

    center.addObserver(QLatin1String(kCTCallStatusChangeNotification), [this](const QString &, const QVariantMap &info) {
        // An absent or foreign value converts to a null call. callStatusChanged accepts that and
        // still looks over the current calls.
        callStatusChanged(info.value(QLatin1String(kCTCall)).value<CTCallRef>());
    });
    // Drawn after every observer of the record (a library may store what the row shows). A
    // backend without a history hook (calls kept in memory) gets its record here.
    center.addObserver(QLatin1String(kCTCallHistoryRecordAddNotification),
                       [this](const QString &, const QVariantMap &userInfo) {
                           const CTCallRef call = userInfo.value(QLatin1String(kCTCall)).value<CTCallRef>();
                           // A record already put in by recordHistory is the same object, so the
                           // pointer search finds it and the call is not listed twice.
                           if (call && std::find(history_.begin(), history_.end(), call) == history_.end())
                               recordHistory(call);
                           QTimer::singleShot(0, this, &PhoneUI::refreshRecents);
                       });
}

// Formats for display only; digits_, the history and dialling keep the plain number. "5550123456"
// and "15550123456" both give "(555) 012-3456", "011442079460000" gives "+442079460000", and
// "5550123" comes back as it is.
QString PhoneUI::formatted(const QString &number)
{
    QString digits;
    for (QChar c : number)
        if (c.isDigit())
            digits += c;
    // A size difference means that some character was not a digit, so "*67" or a number already
    // written with "+" is returned untouched. An empty number passes this test and falls through
    // to the last return, still empty.
    if (digits.size() != number.size())
        return number; // tone strings, short codes with symbols: as dialled
    if (digits.size() == 11 && digits.startsWith(QLatin1Char('1')))
        digits.remove(0, 1);
    if (digits.size() == 10)
        return QStringLiteral("(%1) %2-%3").arg(digits.left(3), digits.mid(3, 3), digits.mid(6));
    if (digits.startsWith(QLatin1String("011")) && digits.size() > 3)
        return QLatin1Char('+') + digits.mid(3); // the international prefix, as the phone prints it
    return number;
}

// Does no display work itself. Several changes in one turn queue several followCalls, which does
// no harm, as each reads the calls' states at the time it runs and not those of the notification.
void PhoneUI::callStatusChanged(const CTCallRef &call)
{
    // A dial the telephony could not place is never current: it is shown on its own.
    if (call && call->failed() && call->state() == CTCallStateDisconnected)
        failed_ = call;
    // The display is refreshed only once every observer of this change has run: its address
    // query must not get ahead of a library that acts on the change first (answering a
    // callback it waits for, say).
    QTimer::singleShot(0, this, &PhoneUI::followCalls);
}

// Brings the page in line with the current calls, in three cases: a current call takes the screen,
// a failed dial is shown briefly, and a call that has just gone away leaves its last status up for
// 1.2 seconds.
void PhoneUI::followCalls()
{
    CTCallRef pick;
    for (const CTCallRef &call : CTCallCenter().currentCalls()) {
        // Noted while the call still rings, because the state moves on once it is answered or
        // ended and recents need the direction afterwards.
        if (call->state() == CTCallStateIncoming)
            incoming_.insert(call->callID());
        // With ">=" the later of two equally ranked calls wins: held then connected picks the
        // connected one (2 over 1), and two held calls pick the second.
        if (!pick || attention(call->state()) >= attention(pick->state()))
            pick = call;
    }
    if (pick) {
        failed_.reset(); // the call on screen is what the user follows now
        // Tested before the page switch below, so the typed number is dropped only on the way into
        // the in-call screen and not at each later change of the call.
        if (pages_->currentWidget() != inCall_)
            clearNumber();
        // A second call may begin within the 1.2 seconds after the first. Without the stop, the
        // old timer would clear the new call and go back to the tabs.
        leaveInCall_->stop();
        inCall_->setCall(pick);
        pages_->setCurrentWidget(inCall_);
        // Starting an active timer would begin its second anew, and frequent changes could then
        // hold the clock back.
        if (!tick_->isActive())
            tick_->start();
        inCall_->_updateCurrentCallDisplay();
        return;
    }
    tick_->stop();
    // The exchange empties failed_ as it is read, so one failure is shown once and a later status
    // change does not bring it up again.
    if (CTCallRef failed = std::exchange(failed_, CTCallRef())) {
        // "Call Failed" with the number, for a moment; the keypad keeps what was typed, to
        // mend and try again.
        inCall_->setCall(failed);
        pages_->setCurrentWidget(inCall_);
        inCall_->_updateCurrentCallDisplay();
        leaveInCall_->start();
        return;
    }
    // The controller still holds the ended call, which is where the final text comes from. The
    // timer test keeps further notifications from extending the stay.
    if (pages_->currentWidget() == inCall_ && !leaveInCall_->isActive()) {
        inCall_->_updateCurrentCallDisplay(); // "Call Ended" for a moment
        leaveInCall_->start();
    }
}

PhoneUI::~PhoneUI() = default;

void PhoneUI::useHistoryStore(std::unique_ptr<rv::CallHistoryStore> store)
{
    store_ = std::move(store);
    // A store that did not open is kept all the same: recents then live in memory, and
    // recordHistory checks isOpen() before it writes. The pointer itself must not be null.
    if (!store_->isOpen())
        qWarning().noquote() << "recents are not kept across restarts:" << store_->error();
    // Oldest first, so the newest ends up on top. Their own call ids: a live call's id never
    // finds one of them.
    const std::vector<rv::CallHistoryEntry> stored = store_->entries();
    // The store lists newest first. For C, B, A the loop inserts A, then B, then C at the front,
    // which restores C, B, A.
    for (auto it = stored.rbegin(); it != stored.rend(); ++it) {
        const QString id = QStringLiteral("history:%1").arg(it->id);
        auto call = std::make_shared<rv::CallRecord>(id, it->address, it->incoming ? CTCallStateIncoming : CTCallStateDialing,
                                                     std::weak_ptr<rv::TelephonyBackend>(), it->failure);
        // A start time of zero is kept as such, since recentsEntries reads it as a call that was
        // never answered.
        call->setStartTime(it->startTime);
        call->setState(CTCallStateDisconnected);
        // The record is disconnected by now, so its direction survives only as this id in the set.
        if (it->incoming)
            incoming_.insert(id);
        endedAt_.insert(id, it->endedAt);
        history_.insert(history_.begin(), call);
    }
    // The newest stand at the front, so cutting the end drops the oldest.
    if (history_.size() > static_cast<size_t>(kMaxRecents))
        history_.resize(kMaxRecents);
    refreshRecents();
}

void PhoneUI::recordHistory(const CTCallRef &call)
{
    if (!call)
        return;
    // Has to come before the store is written and the list redrawn: both take the direction from
    // incoming_.
    if (call->state() == CTCallStateIncoming || call->incoming())
        incoming_.insert(call->callID());
    history_.insert(history_.begin(), call);
    // One record is added at a time, so removing one is enough to keep the limit.
    if (history_.size() > static_cast<size_t>(kMaxRecents))
        history_.pop_back();
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // Kept for calls without a start time, whose row shows when they ended. The store gets the
    // same moment, so the row reads the same after a restart.
    endedAt_.insert(call->callID(), now);
    // The real address: rows ask the (possibly hooked) address query each time they are drawn.
    if (store_ && store_->isOpen() &&
        !store_->add({0, call->callID(), call->address(), call->startTime(), now, incoming_.contains(call->callID()),
                      call->failure()}))
        qWarning().noquote() << "a call was not written to the call history:" << store_->error();
    refreshRecents();
}

// Builds the rows afresh on each call and asks the address query for every one, so a hook on that
// query decides the number that is shown, matched and called back.
QJsonArray PhoneUI::recentsEntries() const
{
    QJsonArray rows;
    for (const CTCallRef &call : history_) {
        const QString number = CTCallCopyAddress(nullptr, call);
        const bool incoming = incoming_.contains(call->callID());
        const double start = call->startTime();
        // An incoming call with start 0 is missed and shows its end time; an answered one shows
        // when it began. The time is formatted in the local zone.
        const qint64 when = start > 0 ? static_cast<qint64>(start) : endedAt_.value(call->callID());
        rows.append(QJsonObject{
            {QStringLiteral("number"), number},
            {QStringLiteral("shown"), formatted(number)},
            {QStringLiteral("direction"), incoming ? QStringLiteral("incoming") : QStringLiteral("outgoing")},
            {QStringLiteral("missed"), incoming && start <= 0},
            {QStringLiteral("failed"), call->failed()},
            {QStringLiteral("time"), QDateTime::fromSecsSinceEpoch(when).toString(QStringLiteral("HH:mm"))}});
    }
    return rows;
}

QStringList PhoneUI::recentsRows() const
{
    QStringList rows;
    for (const QJsonValue &row : recentsEntries())
        rows << row[QStringLiteral("number")].toString();
    return rows;
}

void PhoneUI::refreshRecents()
{
    // Clearing deletes the old items, and pointers to them are void afterwards. The list owns the
    // cell widgets given to it below, so they need no separate clean-up.
    recents_->clear();
    for (const QJsonValue &v : recentsEntries()) {
        const QJsonObject row = v.toObject();
        const bool missed = row[QStringLiteral("missed")].toBool();
        // Number above, kind beneath, time on the right; a missed call in red.
        auto *cell = new QWidget;
        auto *grid = new QGridLayout(cell);
        grid->setContentsMargins(16, 6, 16, 6);
        grid->setVerticalSpacing(0);
        auto *number = new QLabel(row[QStringLiteral("shown")].toString(), cell);
        number->setStyleSheet(QStringLiteral("QLabel { font-size: 17px; font-weight: bold; color: %1; }")
                                  .arg(missed ? QStringLiteral("#ff3b30") : QStringLiteral("black")));
        // Missed is tested before failed, so an incoming call that has both flags reads "missed",
        // matching its red number.
        const QString kindText = missed                                 ? QStringLiteral("missed")
                                 : row[QStringLiteral("failed")].toBool() ? QStringLiteral("failed")
                                                                          : row[QStringLiteral("direction")].toString();
        auto *kind = new QLabel(kindText, cell);
        kind->setStyleSheet(QStringLiteral("QLabel { font-size: 13px; color: #8e8e93; }"));
        auto *time = new QLabel(row[QStringLiteral("time")].toString(), cell);
        time->setStyleSheet(QStringLiteral("QLabel { font-size: 14px; color: #8e8e93; }"));
        grid->addWidget(number, 0, 0);
        grid->addWidget(kind, 1, 0);
        grid->addWidget(time, 0, 1, 2, 1, Qt::AlignRight | Qt::AlignVCenter);
        // One item per entry, in the order of recentsEntries: callBack relies on this when it uses
        // the clicked item's row as an index.
        auto *item = new QListWidgetItem(recents_);
        item->setSizeHint(QSize(kWidth, 58));
        recents_->setItemWidget(item, cell);
    }
}

// Shared by the on-screen keys and the keyboard, and takes whole strings as well. Characters that
// are neither digits nor * # + are dropped, so "555-01a" adds "55501".
void PhoneUI::pressKeys(const QString &keys)
{
    for (QChar c : keys) {
        // A digit of another script ("２", "٢") is its keypad digit: only 0-9 reach the dial.
        if (c.isDigit() && c.digitValue() >= 0 && c.digitValue() <= 9)
            digits_ += QChar(u'0' + c.digitValue());
        else if (c == QLatin1Char('*') || c == QLatin1Char('#') || c == QLatin1Char('+'))
            digits_ += c;
    }
    field_->setText(formatted(digits_));
}

void PhoneUI::eraseKey()
{
    // Works on the plain digits, not on the field's text: "(555) 012-3456" becomes "555012345",
    // ungrouped, with no bracket or dash to delete first. On an empty number chop() does nothing.
    digits_.chop(1);
    field_->setText(formatted(digits_)); // as typed, grouped once it is a whole number
}

// True means that a dial was requested, not that a call was placed; the result shows up through
// the status notification. A row out of range or without a number, as from a withheld caller,
// dials nothing.
bool PhoneUI::callBack(int row)
{
    const QJsonArray rows = recentsEntries();
    if (row < 0 || row >= rows.size())
        return false;
    const QString number = rows.at(row)[QStringLiteral("number")].toString();
    if (number.isEmpty())
        return false;
    CTCallDial(rv::keypadDigits(number));
    return true;
}

// The checks run left to right and sending comes last, so a tone goes out only for a connected
// call that is on screen. The keyed line grows only after the backend accepted it.
bool PhoneUI::sendTone(const QString &tone)
{
    const CTCallRef call = inCall_->call();
    auto backend = rv::telephonyBackend();
    if (pages_->currentWidget() != inCall_ || !call || call->state() != CTCallStateConnected || !backend ||
        !backend->sendTones(call, tone))
        return false;
    inCall_->addKeyed(tone);
    return true;
}

bool PhoneUI::tapControl(const QString &title)
{
    if (screenName() == QLatin1String("recents")) {
        const QJsonArray rows = recentsEntries();
        // Accepts the number as drawn or as returned by the address query, and takes the first
        // match, which is the newest call with that number.
        for (int i = 0; i < rows.size(); ++i)
            if (rows.at(i)[QStringLiteral("shown")].toString() == title || rows.at(i)[QStringLiteral("number")].toString() == title)
                return callBack(i);
        return false;
    }
    if (screenName() != QLatin1String("incall") || !inCall_->call() || inCall_->call()->state() == CTCallStateDisconnected)
        return false;
    if (title == QLatin1String("keypad") || title == QLatin1String("Hide")) {
        inCall_->showKeypad(title == QLatin1String("keypad"));
        return true;
    }
    static const QString kTones = QStringLiteral("0123456789*#");
    // The length test is needed because contains() looks for substrings: "12" or an empty title
    // would otherwise pass as a tone.
    if (inCall_->keypadShown() && title.size() == 1 && kTones.contains(title))
        return sendTone(title);
    return false;
}

// Returning true consumes the key; false lets the window handle it as usual. On the keypad each
// usable key is consumed, on recents none is.
bool PhoneUI::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() != QEvent::KeyPress)
        return QObject::eventFilter(watched, event);
    const auto *key = static_cast<QKeyEvent *>(event);
    if (key->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier))
        return false; // the desktop's shortcuts (Alt+F4) are not the phone's
    // Keys without a single character of text, such as arrows, give a null QChar, which fails
    // every test below and is passed on.
    const QChar c = key->text().size() == 1 ? key->text().at(0) : QChar();
    const QString screen = screenName();
    if (screen == QLatin1String("keypad")) {
        switch (key->key()) {
        case Qt::Key_Backspace:
        case Qt::Key_Delete:
            eraseKey();
            return true;
        case Qt::Key_Return:
        case Qt::Key_Enter:
            pressCall();
            return true;
        case Qt::Key_Escape:
            clearNumber();
            return true;
        default:
            break;
        }
        if (c.isDigit() || c == u'*' || c == u'#' || c == u'+') {
            pressKeys(QString(c));
            return true;
        }
        // Comes after the direct characters, so only what pressKeys would not take as it stands is
        // offered for translation. A null result means that the character has no keypad digit.
        if (const QChar digit = rv::keypadDigit(c); !digit.isNull()) {
            pressKeys(QString(digit));
            return true;
        }
        return false;
    }
    if (screen == QLatin1String("incall") && (c.isDigit() || c == u'*' || c == u'#')) {
        // Typed during a call: the keypad opens, as a finger on it would, and the tone goes out.
        const CTCallRef call = inCall_->call();
        // A digit typed while the call is ringing or dialling is consumed without a tone and does
        // not open the keypad.
        if (call && call->state() == CTCallStateConnected) {
            inCall_->showKeypad(true);
            sendTone(QString(c));
        }
        return true;
    }
    return false;
}

void PhoneUI::clearNumber()
{
    digits_.clear();
    field_->setText(formatted(digits_));
}

// False only when nothing was typed. True says that the number was passed on; followCalls clears
// the field once a call takes the screen.
bool PhoneUI::pressCall()
{
    if (digits_.isEmpty())
        return false;
    // The possibly hooked entry, as the phone's keypad calls it. The number stays in the field
    // until a call takes the screen: a routing menu or a refusal leaves it for another try.
    CTCallDial(digits_);
    return true;
}

bool PhoneUI::answer()
{
    // Looks for the ringing call itself and does not rely on the one on screen, so it works before
    // the queued display update has run. The first incoming call in the list is taken.
    for (const CTCallRef &call : CTCallCenter().currentCalls())
        if (call->state() == CTCallStateIncoming)
            return CTCallAnswer(call);
    return false;
}

bool PhoneUI::hangUp()
{
    auto backend = rv::telephonyBackend();
    CTCallRef call = inCall_->call();
    // The call on screen comes first. When there is none, or it has already ended, the last of the
    // current calls is taken instead; with no current call the result is false. Declining a
    // ringing call uses this path too.
    if (!call || call->state() == CTCallStateDisconnected) {
        const auto calls = CTCallCenter().currentCalls();
        call = calls.empty() ? CTCallRef() : calls.back();
    }
    return call && backend && backend->hangUp(call);
}

void PhoneUI::showRecents()
{
    refreshRecents();
    tabPages_->setCurrentWidget(recentsPage_);
    recentsTab_->setChecked(true);
    // During a call only the tab underneath changes, and it is what appears when the in-call
    // screen leaves.
    if (pages_->currentWidget() != inCall_)
        pages_->setCurrentWidget(tabs_);
}

void PhoneUI::showKeypad()
{
    tabPages_->setCurrentWidget(keypad_);
    keypadTab_->setChecked(true);
    if (pages_->currentWidget() != inCall_)
        pages_->setCurrentWidget(tabs_);
}

QString PhoneUI::screenName() const
{
    // The in-call page is tested first because the tab stack keeps its own current page beneath
    // it.
    if (pages_->currentWidget() == inCall_)
        return QStringLiteral("incall");
    return tabPages_->currentWidget() == recentsPage_ ? QStringLiteral("recents") : QStringLiteral("keypad");
}

QString PhoneUI::numberField() const
{
    // The digits as they will be dialled, without the grouping that the field displays.
    return digits_;
}

namespace {
// The note a library put on the call display: its "GV Call" strip and the button beside it.
QLabel *noteLabel(QWidget *lcd)
{
    // Recognised by its text alone and only among direct children of the display. A label nested
    // deeper or worded differently is not found.
    for (QLabel *label : lcd->findChildren<QLabel *>(QString(), Qt::FindDirectChildrenOnly))
        if (label->text() == QLatin1String("GV Call"))
            return label;
    return nullptr;
}
} // namespace

bool PhoneUI::noteVisible() const
{
    QLabel *label = noteLabel(inCall_->lcd());
    // isVisibleTo() checks for hidden widgets between the label and the window but not the
    // window's own state, so the answer holds while the window is not shown.
    return label && pages_->currentWidget() == inCall_ && label->isVisibleTo(pages_->window()) &&
           !label->isHidden();
}

bool PhoneUI::tapNoteInfo()
{
    if (!noteVisible())
        return false;
    // The button is not matched by text: the first tool button directly on the display that is not
    // hidden is clicked, and the result tells whether there was one.
    for (QToolButton *b : inCall_->lcd()->findChildren<QToolButton *>(QString(), Qt::FindDirectChildrenOnly)) {
        if (!b->isHidden()) {
            b->click();
            return true;
        }
    }
    return false;
}

QJsonObject PhoneUI::describe() const
{
    QJsonObject out{{QStringLiteral("screen"), screenName()}, {QStringLiteral("numberField"), digits_}};
    // The in-call part needs both the page and a call. Once the leave timer has cleared the call
    // it is null, while a call that has just ended is still described with its last status.
    if (pages_->currentWidget() == inCall_ && inCall_->call()) {
        // Fetched once for both fields below, so the plain and the formatted number cannot differ
        // through a second query.
        const QString number = inCall_->numberText();
        out.insert(QStringLiteral("inCall"),
                   QJsonObject{{QStringLiteral("number"), number},
                               {QStringLiteral("shown"), formatted(number)},
                               {QStringLiteral("status"), inCall_->statusText()},
                               {QStringLiteral("keypad"), QJsonObject{{QStringLiteral("shown"), inCall_->keypadShown()},
                                                                      {QStringLiteral("keyed"), inCall_->keyed()}}},
                               {QStringLiteral("state"), static_cast<int>(inCall_->call()->state())}});
    } else {
        out.insert(QStringLiteral("inCall"), QJsonValue::Null);
    }
    out.insert(QStringLiteral("note"), QJsonObject{{QStringLiteral("visible"), noteVisible()}});
    out.insert(QStringLiteral("recents"), recentsEntries());
    return out;
}

} // namespace host
