#include "uikit/UIApplication.h"

#include <QApplication>
#include <QMetaObject>
#include <QWidget>

namespace rv {
namespace {

class QtUIApplication final : public UIApplication {
public:
    void suspend() override
    {
        QCoreApplication *app = QCoreApplication::instance();
        if (!qobject_cast<QApplication *>(app))
            return; // no windows to send away
        // Widgets belong to the main thread; a call from elsewhere is carried there.
        QMetaObject::invokeMethod(app, [] {
            for (QWidget *w : QApplication::topLevelWidgets())
                if (w->isVisible() && !w->isMinimized())
                    w->showMinimized();
        }, Qt::AutoConnection);
    }
};

} // namespace

UIApplication &UIApplication::shared()
{
    static QtUIApplication application;
    return application;
}

} // namespace rv
