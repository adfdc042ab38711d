#pragma once
#include <QByteArray>
#include <QDBusContext>
#include <QObject>
#include <QString>

namespace rv {
class AlertCenter;
}

namespace lanternbook {

class LanternbookAppDelegate;

// Lanternbook's automation object on the session bus: what the home screen's launcher, the
// `ringvane` command line and the tests do in the app as a user would, through its own widgets.
// Its interface is the contract dbus/com.fernhollow.Ringvane.AppAutomation1.xml; the adaptor
// generated from it calls the public methods below of the same names.
class LanternbookAutomation final : public QObject, protected QDBusContext {
    Q_OBJECT
public:
    static constexpr auto kService = "com.fernhollow.Ringvane.App.Lanternbook";
    static constexpr auto kPath = "/com/fernhollow/Ringvane/AppAutomation1";

    // Not owned; both must outlive the object.
    LanternbookAutomation(LanternbookAppDelegate &app, rv::AlertCenter &alerts, QObject *parent = nullptr);

    // Exports the object and takes the app's name; false (and why) without a bus or when another
    // Lanternbook has the name.
    bool publish(QString *error);

    // ---- com.fernhollow.Ringvane.AppAutomation1 ----
    QString Screen();
    bool Tap(const QString &title);
    bool Set(const QString &field, const QString &text);
    bool Activate();
    QByteArray Screenshot();

private:
    LanternbookAppDelegate &app_;
    rv::AlertCenter &alerts_;
};

} // namespace lanternbook
