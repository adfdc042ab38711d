/*
 * Drives a real alert widget through its center and examines the widgets it builds: texts, button
 * order, positions and the index reported by a tap. A test changes the center, lets the event loop
 * run through settle(), and only then looks at the view. Button pointers are looked up afresh for
 * each check, because the view's content follows the item being shown.
 */
#include "uikit/AlertView.h"

#include <QCoreApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

namespace {

// A 320x568 screen with the alert layer over it, following its own center.
class AlertViewTest : public ::testing::Test {
protected:
    AlertViewTest()
    {
        // The view already exists as a member when this body runs, so the later geometry check
        // also shows that it follows a resize of its parent.
        screen.resize(320, 568);
        screen.show();
    }
    void settle() { QCoreApplication::processEvents(); }

    // Buttons as drawn: top to bottom, then left to right.
    std::vector<QPushButton *> buttons() const
    {
        // The search order says nothing about position, so the buttons are sorted by their place
        // on screen: two at the same height are ordered by x, otherwise the higher one comes
        // first.
        auto list = view.findChildren<QPushButton *>(QStringLiteral("alertButton"));
        std::vector<QPushButton *> out(list.begin(), list.end());
        std::sort(out.begin(), out.end(), [](QPushButton *a, QPushButton *b) {
            const QPoint pa = a->mapToGlobal(QPoint()), pb = b->mapToGlobal(QPoint());
            return pa.y() != pb.y() ? pa.y() < pb.y() : pa.x() < pb.x();
        });
        return out;
    }
    QStringList buttonTitles() const
    {
        QStringList t;
        for (QPushButton *b : buttons())
            t << b->text();
        return t;
    }
    QString label(const char *name) const
    {
        auto *l = view.findChild<QLabel *>(QLatin1String(name));
        // A label that doesn't exist gives a null string, which compares equal to empty text.
        return l ? l->text() : QString();
    }

    // The order of these members matters: the view is destroyed first, while the center it follows
    // and its parent widget still exist.
    rv::AlertCenter center;
    QWidget screen;
    rv::AlertView view{center, &screen};
};

TEST_F(AlertViewTest, HiddenUntilSomethingIsShownAndAgainAfterTheTap)
{
    settle();
    EXPECT_FALSE(view.isVisible());
    // Starts at -1, which is no button index, so a handler that never ran can't pass for a tap.
    qint64 tapped = -1;
    center.showAlert({QStringLiteral("Ringvane Pro"), QStringLiteral("Pending call <b>busy</b>"), QStringLiteral("Dismiss"),
                      {QStringLiteral("Retry")}, [&](qint64 i) { tapped = i; }});
    settle();
    ASSERT_TRUE(view.isVisible());
    EXPECT_EQ(view.geometry(), screen.rect());
    EXPECT_EQ(label("alertTitle"), QStringLiteral("Ringvane Pro"));
    EXPECT_EQ(label("alertMessage"), QStringLiteral("Pending call <b>busy</b>"));
    // The message contains markup, and plain text format makes the label show the tags literally.
    EXPECT_EQ(view.findChild<QLabel *>(QStringLiteral("alertMessage"))->textFormat(), Qt::PlainText);
    // Two buttons side by side, the cancel one on the left.
    EXPECT_EQ(buttonTitles(), (QStringList{"Dismiss", "Retry"}));
    EXPECT_EQ(buttons()[0]->mapToGlobal(QPoint()).y(), buttons()[1]->mapToGlobal(QPoint()).y());

    QTest::mouseClick(buttons()[1], Qt::LeftButton);
    EXPECT_EQ(tapped, 1);
    settle();
    EXPECT_FALSE(view.isVisible());
    EXPECT_TRUE(center.items().empty());
}

TEST_F(AlertViewTest, ManyButtonsStackWithCancelLast)
{
    // With three buttons the layout changes from a row to a stack, and the cancel button, on the
    // left in a pair, moves to the bottom.
    center.showAlert({QStringLiteral("t"), QStringLiteral("m"), QStringLiteral("Cancel"),
                      {QStringLiteral("One"), QStringLiteral("Two")}, {}});
    settle();
    EXPECT_EQ(buttonTitles(), (QStringList{"One", "Two", "Cancel"}));
}

TEST_F(AlertViewTest, ActionSheetRisesFromTheBottomWithCancelApart)
{
    qint64 tapped = -1;
    center.showActionSheet({{QStringLiteral("GV Direct Dial"), QStringLiteral("GV Call Back"), QStringLiteral("Cancel")},
                            2,
                            [&](qint64 i) { tapped = i; }});
    settle();
    ASSERT_TRUE(view.isVisible());
    EXPECT_EQ(buttonTitles(), (QStringList{"GV Direct Dial", "GV Call Back", "Cancel"}));
    const auto b = buttons();
    // Maps the button's lower edge into screen coordinates; on a screen 568 high it must lie below
    // 528. The next check compares cancel's top edge with the lower edge of the button above, so
    // touching buttons would fail.
    const int cancelBottom = b[2]->mapTo(&screen, QPoint(0, b[2]->height())).y();
    EXPECT_GT(cancelBottom, 568 - 40); // sits at the bottom edge, not in the middle
    EXPECT_GT(b[2]->mapTo(&screen, QPoint()).y(), b[1]->mapTo(&screen, QPoint(0, b[1]->height())).y());
    QTest::mouseClick(b[2], Qt::LeftButton);
    EXPECT_EQ(tapped, 2);
}

TEST_F(AlertViewTest, ShowsTheNewestItemAndFollowsChangesFromOtherThreads)
{
    center.showAlert({QStringLiteral("first"), {}, QStringLiteral("OK"), {}, {}});
    rv::AlertId second = 0;
    std::thread worker([&] { second = center.showAlert({QStringLiteral("second"), {}, QStringLiteral("OK"), {}, {}}); });
    // Joining first makes the id written by the worker visible here and ensures the change is made
    // before events are processed.
    worker.join();
    settle();
    EXPECT_EQ(label("alertTitle"), QStringLiteral("second"));
    EXPECT_EQ(view.shownId(), second);

    // Closing the newest alert from another thread must bring back the older one, which stayed in
    // the center underneath.
    std::thread closer([&] { center.dismiss(second, 0, true); });
    closer.join();
    settle();
    EXPECT_EQ(label("alertTitle"), QStringLiteral("first"));
}

} // namespace
