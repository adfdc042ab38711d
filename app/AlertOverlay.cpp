/*
 * Covers a parent window with a dimming layer and a centred box that shows one alert. The center's
 * changed signal leads to refresh(), which picks the last alert in the item list, fills in title
 * and message, rebuilds the buttons, sizes the box and shows the overlay, or hides it when no
 * alert is left. A button click goes back to the center through tap() and leaves the overlay
 * itself as it is. shown_ holds the id of the alert on screen, 0 for none, so that repeated
 * signals do not rebuild it.
 */
#include "AlertOverlay.h"

#include <QEvent>
#include <QFontMetricsF>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QTextLayout>
#include <QVBoxLayout>

#include <cmath>

namespace lanternbook {
namespace {

constexpr auto kStyle = R"(
QWidget#alertBox { background: #f8f8f8; border-radius: 12px; }
QLabel#alertTitle { font-size: 17px; font-weight: bold; color: black; }
#alertMessage { font-size: 13px; color: black; }
QFrame#alertRule { background: #c8c7cc; border: none; }
QPushButton { border: none; background: transparent; color: #007aff; font-size: 17px; min-height: 44px; }
QPushButton:pressed { background: #e5e5e5; }
QPushButton[cancel="true"] { font-weight: bold; }
)";

QFrame *hairline(QWidget *parent, bool vertical)
{
    auto *line = new QFrame(parent);
    line->setObjectName(QStringLiteral("alertRule"));
    if (vertical)
        line->setFixedWidth(1);
    else
        line->setFixedHeight(1);
    return line;
}

} // namespace

// Centred lines broken between words, and inside a word too long for a line (a file path),
// which a label would let run past the box.
class AlertOverlay::MessageText final : public QWidget {
public:
    explicit MessageText(QWidget *parent) : QWidget(parent)
    {
        QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
    }
    void setText(const QString &text)
    {
        text_ = text;
        // The layout has to drop its cached height for the old text, and a new text of the same
        // size would otherwise cause no repaint.
        updateGeometry();
        update();
    }
    QString text() const { return text_; }
    QStringList lines() const
    {
        QTextLayout layout;
        lay(layout, width());
        QStringList shown;
        for (int i = 0; i < layout.lineCount(); ++i)
            shown << layout.text().mid(layout.lineAt(i).textStart(), layout.lineAt(i).textLength()).remove(kBreak);
        return shown;
    }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override
    {
        QTextLayout layout;
        return lay(layout, width);
    }
    QSize sizeHint() const override { return QSize(width(), heightForWidth(width())); }
    // A minimum width of 0 leaves the width to the box. The height follows from the current
    // width(), which may be out of date until the layout has run.
    QSize minimumSizeHint() const override { return QSize(0, heightForWidth(width())); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QTextLayout layout;
        lay(layout, width());
        QPainter p(this);
        p.setPen(palette().color(QPalette::WindowText));
        layout.draw(&p, QPointF(0, 0));
    }

private:
    // A zero-width space: a place where a line may break.
    static constexpr QChar kBreak{0x200B};

    // The text with a break allowed after each '.' and '-' inside a word too long for a line,
    // such as a file name: the line-breaking rules allow none there ("rules.unreadable",
    // "-20261215"), so the word would otherwise break anywhere ("…rules.u" / "nreadable-…").
    QString withBreaks(int width) const
    {
        const QFontMetricsF metrics(font());
        QString out;
        out.reserve(text_.size() + 16);
        // Each pass takes one word and the whitespace after it. Leading whitespace gives an empty
        // word first, and the whitespace loop below still moves the position on.
        for (qsizetype at = 0; at < text_.size();) {
            qsizetype end = at;
            while (end < text_.size() && !text_.at(end).isSpace())
                ++end;
            const QString word = text_.mid(at, end - at);
            const bool tooLong = metrics.horizontalAdvance(word) > width;
            for (qsizetype i = 0; i < word.size(); ++i) {
                out += word.at(i);
                // No mark goes after the last character: a too long "a-b." gets one after the '-'
                // but none after the final '.', where i + 1 equals the size.
                if (tooLong && i + 1 < word.size() && (word.at(i) == QLatin1Char('.') || word.at(i) == QLatin1Char('-')))
                    out += kBreak;
            }
            for (; end < text_.size() && text_.at(end).isSpace(); ++end)
                out += text_.at(end);
            at = end;
        }
        return out;
    }

    // Stacks the lines from y = 0 and returns their total height, rounded up so that no fraction
    // of the last line is cut off. Painting, measuring and lines() all come through here, so they
    // break the text alike at the same width.
    int lay(QTextLayout &layout, int width) const
    {
        layout.setFont(font());
        layout.setText(withBreaks(width));
        QTextOption option(Qt::AlignHCenter);
        // A piece that is still too wide after the added breaks is split between characters
        // instead of running past the edge.
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        layout.setTextOption(option);
        layout.beginLayout();
        qreal y = 0;
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            // The width decides how much text the line takes, so it has to be set before the
            // height is read and before the next createLine() goes on from the line's end.
            line.setLineWidth(width);
            line.setPosition(QPointF(0, y));
            y += line.height();
        }
        layout.endLayout();
        return static_cast<int>(std::ceil(y));
    }

    QString text_;
};

AlertOverlay::AlertOverlay(rv::AlertCenter *center, QWidget *window) : QWidget(window), center_(center)
{
    setStyleSheet(QLatin1String(kStyle));
    box_ = new QWidget(this);
    box_->setObjectName(QStringLiteral("alertBox"));
    box_->setAttribute(Qt::WA_StyledBackground);
    box_->setFixedWidth(270);
    title_ = new QLabel(box_);
    title_->setObjectName(QStringLiteral("alertTitle"));
    title_->setAlignment(Qt::AlignCenter);
    title_->setWordWrap(true);
    title_->setTextFormat(Qt::PlainText);
    message_ = new MessageText(box_);
    message_->setObjectName(QStringLiteral("alertMessage"));
    buttons_ = new QWidget(box_);
    auto *layout = new QVBoxLayout(box_);
    layout->setContentsMargins(0, 19, 0, 0);
    layout->setSpacing(0);
    auto *texts = new QVBoxLayout;
    texts->setContentsMargins(16, 0, 16, 19);
    texts->setSpacing(4);
    texts->addWidget(title_);
    texts->addWidget(message_);
    layout->addLayout(texts);
    layout->addWidget(hairline(box_, false));
    layout->addWidget(buttons_);

    // A child widget does not follow its parent's size by itself, so the overlay watches the
    // window's resize events.
    window->installEventFilter(this);
    // refresh() deletes the buttons. Queued, it runs later from the event loop and not inside the
    // clicked signal of a button it is about to delete.
    connect(center_, &rv::AlertCenter::changed, this, &AlertOverlay::refresh, Qt::QueuedConnection);
    hide();
    // Picks up an alert that was already there before the connection was made.
    refresh();
}

QStringList AlertOverlay::messageLines() const
{
    return message_->isVisible() ? message_->lines() : QStringList();
}

bool AlertOverlay::eventFilter(QObject *watched, QEvent *event)
{
    // A hidden overlay can skip this, because refresh() sets the geometry before showing it. The
    // event is passed on in either case, so the window still gets it.
    if (watched == parentWidget() && event->type() == QEvent::Resize && isVisible())
        setGeometry(parentWidget()->rect());
    return QWidget::eventFilter(watched, event);
}

void AlertOverlay::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.fillRect(rect(), QColor(0, 0, 0, 102));
}

void AlertOverlay::resizeEvent(QResizeEvent *)
{
    // In a window 320 wide the box, 270 wide, lands at x = (320 - 270) / 2 = 25. refresh() calls
    // this with a null event, so the event must stay unused.
    box_->move((width() - box_->width()) / 2, (height() - box_->height()) / 2);
}

void AlertOverlay::refresh()
{
    const std::vector<rv::ScreenItem> items = center_->items();
    const rv::ScreenItem *top = nullptr;
    for (auto it = items.rbegin(); it != items.rend(); ++it)
        if (it->kind == rv::ScreenItem::Kind::Alert) {
            // Points into the local copy of the items, so it is valid only until refresh()
            // returns.
            top = &*it;
            break;
        }
    if (!top) {
        shown_ = 0;
        hide();
        return;
    }
    if (top->id == shown_ && isVisible())
        return;
    shown_ = top->id;
    title_->setText(top->title);
    title_->setVisible(!top->title.isEmpty());
    message_->setText(top->message);
    message_->setVisible(!top->message.isEmpty());

    // A widget accepts a new layout only when it has none. Deleting the layout leaves its widgets
    // alive, so they are deleted next, direct children only, since each takes its own children
    // with it.
    delete buttons_->layout();
    qDeleteAll(buttons_->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly));
    // Two buttons sit side by side, more are stacked, as the phone lays them out.
    const bool sideBySide = top->buttons.size() == 2;
    QBoxLayout *row = sideBySide ? static_cast<QBoxLayout *>(new QHBoxLayout(buttons_))
                                 : static_cast<QBoxLayout *>(new QVBoxLayout(buttons_));
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    // Copied because the click handlers outlive the items. Each button therefore names the alert
    // it was built for, whatever shown_ holds by then.
    const rv::AlertId id = top->id;
    for (qsizetype i = 0; i < top->buttons.size(); ++i) {
        if (i > 0)
            row->addWidget(hairline(buttons_, sideBySide));
        auto *b = new QPushButton(top->buttons.at(i), buttons_);
        b->setObjectName(QStringLiteral("alertButton%1").arg(i));
        // Set before the button is first shown, since the style sheet's [cancel="true"] rule is
        // not evaluated again when a property changes later.
        b->setProperty("cancel", i == top->cancelButtonIndex);
        b->setFocusPolicy(Qt::NoFocus);
        connect(b, &QPushButton::clicked, this, [this, id, i] { center_->tap(id, i); });
        row->addWidget(b, 1);
    }
    // Wrapped texts need their height for the box's fixed width, which adjustSize() misjudges.
    box_->layout()->activate();
    box_->setFixedHeight(box_->layout()->totalHeightForWidth(box_->width()));
    setGeometry(parentWidget()->rect());
    // When the overlay keeps its size no resize event comes, yet the box may have a new height and
    // needs centring again.
    resizeEvent(nullptr);
    show();
    raise();
}

} // namespace lanternbook
