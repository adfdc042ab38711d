#include "GVNoteView.h"

#include "GVInterface.h"
#include "Logger.h"
#include "TweakServices.h"
#include "uikit/AlertCenter.h"

#include <QApplication>
#include <QLabel>
#include <QThread>
#include <QToolButton>
#include <QVariant>

UpdateCurrentCallDisplayFn orig_updateCurrentCallDisplay = nullptr;

namespace {

QString dialTypeName(DialMode mode)
{
    // GV calls only: the note never shows a carrier call.
    if (mode != kDialModeGVDirect && mode != kDialModeGVCallback && mode != kDialModeGVOffline)
        return {};
    return QLatin1String(dialModeTitle(mode));
}

// Tests for null, not empty: an empty but non-null text is shown as it is.
QString orUnknown(const QString &text)
{
    return text.isNull() ? QString::fromLatin1(GVNoteView::kUnknownValue) : text;
}

// Widgets live on the main thread; a change asked for elsewhere is carried there.
template <class Fn>
void onWidgetThread(QObject *context, Fn fn)
{
    if (!context)
        return;
    // On the widget's own thread the change is done before this returns. From another thread it is
    // queued, and Qt drops it if the context is destroyed first.
    if (context->thread() == QThread::currentThread())
        fn();
    else
        QMetaObject::invokeMethod(context, std::move(fn), Qt::QueuedConnection);
}

// The controller's "_lcd": a property holding the view, or a child of that name.
QWidget *lcdView(QObject *controller)
{
    if (!controller)
        return nullptr;
    const QVariant property = controller->property("_lcd");
    // The property may hold the view as a QWidget or as a plain QObject pointer, so both are
    // tried. If neither yields a widget, the search goes on among the children.
    if (property.isValid()) {
        if (QWidget *w = qvariant_cast<QWidget *>(property))
            return w;
        if (QWidget *w = qobject_cast<QWidget *>(qvariant_cast<QObject *>(property)))
            return w;
    }
    return controller->findChild<QWidget *>(QStringLiteral("_lcd"));
}

} // namespace

void GVNoteUIActionDelegate::buttonInfoPressed()
{
    const QString info = note_.gvCallDisplayInfo();
    // The last call may end between the display of the button and the tap; the info is then null
    // and no alert appears.
    if (info.isNull() || !note_.alerts())
        return;
    rv::AlertSpec spec;
    spec.title = QLatin1String(GVNoteView::kAlertTitle);
    spec.message = info;
    spec.cancelButtonTitle = QLatin1String(GVNoteView::kAlertButton);
    note_.alerts()->showAlert(std::move(spec));
}

GVNoteView::GVNoteView(rv::AlertService *alerts, BalanceSource balance, DisplayUpdate original)
    : alerts_(alerts), balance_(std::move(balance)), original_(std::move(original))
{
    // The global is read at each update, not here, so a hook installed after construction still
    // takes effect.
    if (!original_)
        original_ = [](QObject *controller, const char *method) {
            if (UpdateCurrentCallDisplayFn fn = orig_updateCurrentCallDisplay)
                fn(controller, method);
        };
    // Must come before buildViews, which connects the button to this delegate.
    gvNoteActiondelegate_ = std::make_unique<GVNoteUIActionDelegate>(*this);
    buildViews();
}

GVNoteView::~GVNoteView()
{
    // Each QPointer is null if the display view has already deleted its widget, so nothing is
    // deleted twice. The button goes before the delegate it signals to.
    delete gvNoteButton_.data();
    delete gvNoteLabel_.data();
}

GVNoteView &GVNoteView::sharedInstance()
{
    // Never deleted, so no widget is destroyed after the application object at exit. The first
    // call builds widgets and therefore belongs on the main thread, with QApplication already
    // running.
    static GVNoteView *note = new GVNoteView(TweakServices::process().alerts,
                                             [] { return GVInterface::sharedInstance().gvBalance(); });
    return *note;
}

void GVNoteView::buildViews()
{
    auto *label = new QLabel;
    label->setGeometry(0, 95, 320, 22);
    label->setText(QStringLiteral("GV Call"));
    label->setAlignment(Qt::AlignCenter);
    QFont font = QApplication::font();
    font.setBold(true);
    font.setPixelSize(18); // the display view's units are points at 1:1
    label->setFont(font);
    label->setStyleSheet(QStringLiteral("QLabel { background-color: rgba(0, 0, 0, 102); color: white; }"));
    label->hide();

    // The light information button: a white ring around a white "i", on a clear background.
    auto *button = new QToolButton;
    // Shares its centre line with the strip: 85 + 42/2 = 106 and 95 + 22/2 = 106. The 10px margin
    // in the style leaves a ring 22 high, the height of the strip.
    button->setGeometry(190, 85, 42, 42);
    button->setText(QStringLiteral("i"));
    button->setAutoRaise(true);
    button->setStyleSheet(QStringLiteral(
        "QToolButton { background: transparent; color: white; border: 2px solid white; border-radius: 10px;"
        " margin: 10px; padding: 0px; font: bold 13px; }"));
    button->hide();
    QObject::connect(button, &QToolButton::clicked, gvNoteActiondelegate_.get(),
                     &GVNoteUIActionDelegate::buttonInfoPressed);

    gvNoteLabel_ = label;
    gvNoteButton_ = button;
}

// The length is kept and only the characters between the two marks change. In "555,1234#,777" the
// comma is at 3 and the '#' at 8, so indexes 4 to 7 are starred, giving "555,****#,777". A second
// comma before the '#' is starred too.
QString GVNoteView::maskOfflinePin(const QString &dialString)
{
    QString out = dialString;
    const qsizetype comma = out.indexOf(QLatin1Char(','));
    if (comma < 0)
        return out;
    qsizetype end = out.indexOf(QLatin1Char('#'), comma + 1);
    if (end < 0)
        end = out.size(); // no terminator: hide everything after the comma rather than show a PIN
    for (qsizetype i = comma + 1; i < end; ++i)
        out[i] = QLatin1Char('*');
    return out;
}

void GVNoteView::addGVCallDisplayInfo(DialMode mode, const QString &accessNumber, const QString &key)
{
    const QString name = dialTypeName(mode);
    if (name.isEmpty())
        return;
    // Only the offline mode is masked; in the other modes the access number is shown in full.
    const QString shown = mode == kDialModeGVOffline && !accessNumber.isNull() ? maskOfflinePin(accessNumber)
                                                                               : accessNumber;
    const QString balance = balance_ ? balance_() : QString();
    // The three-argument arg() fills all places in one pass, so a "%1" inside a value is not
    // expanded again.
    const QString entry = QString::fromLatin1(kEntryFormat).arg(name, orUnknown(shown), orUnknown(balance));
    std::lock_guard guard(lock_);
    // Adding under a key already present replaces its entry.
    gvCallDisplayInfo_.insert(key, entry);
}

void GVNoteView::removeGVCallDisplayInfo(const QString &key)
{
    bool empty;
    {
        std::lock_guard guard(lock_);
        gvCallDisplayInfo_.remove(key);
        // Read under the same lock as the removal, so the answer belongs to this change. An
        // unknown key removes nothing, but an empty map still leads to hiding.
        empty = gvCallDisplayInfo_.isEmpty();
    }
    if (empty)
        hideGVNote();
}

QString GVNoteView::gvCallDisplayInfo() const
{
    QStringList entries;
    {
        std::lock_guard guard(lock_);
        // Copied in ascending key order, not in the order the calls began.
        entries = gvCallDisplayInfo_.values();
    }
    if (entries.isEmpty()) {
        Logger::log(kMismatchLog);
        return {};
    }
    return entries.join(QLatin1String("\n\n"));
}

bool GVNoteView::hasDisplayInfo() const
{
    std::lock_guard guard(lock_);
    return !gvCallDisplayInfo_.isEmpty();
}

void GVNoteView::showGVNote(QWidget *view)
{
    if (!view)
        return;
    if (!gvNoteLabel_ || !gvNoteButton_) {
        // A display view that went away took the note with it: build a new one.
        delete gvNoteLabel_.data();
        delete gvNoteButton_.data();
        buildViews();
    }
    gvNoteLabel_->show();
    gvNoteButton_->show();
    // Label first, then the button, so the button lies above the strip.
    for (QWidget *w : {static_cast<QWidget *>(gvNoteLabel_.data()), static_cast<QWidget *>(gvNoteButton_.data())}) {
        if (w->parentWidget() != view) {
            // setParent moves the widget to the parent's origin and hides it, so the geometry is
            // saved and put back and show() is called again.
            const QRect frame = w->geometry();
            w->setParent(view);
            w->setGeometry(frame);
            w->show();
        }
        w->raise();
    }
}

void GVNoteView::hideGVNote()
{
    // The lambda holds QPointer copies and not this, because it may run after the widgets or the
    // note are gone.
    QPointer<QLabel> label = gvNoteLabel_;
    QPointer<QToolButton> button = gvNoteButton_;
    onWidgetThread(label.data(), [label, button] {
        if (label)
            label->hide();
        if (button)
            button->hide();
    });
}

void GVNoteView::gvViewtobeDisplayed(QObject *controller, const char *method)
{
    // Runs whether or not a GV call is live, and before the note is raised, so that the note ends
    // up above what the phone has drawn.
    original_(controller, method);
    if (!hasDisplayInfo())
        return;
    if (QWidget *view = lcdView(controller))
        showGVNote(view);
    else
        Logger::log(kNoViewLog);
}
