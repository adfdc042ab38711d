// The phone application host's automation interface, called over a real bus as any peer on it
// may call it, with arbitrary arguments: the method is chosen by the first byte, its text
// arguments are the rest (split at a NUL, which no bus string may hold; "@" at the start of a
// path stands for the device's screenshots folder, "~" for the device root, so the search can
// reach the paths a screenshot may and may not go to). Every call is answered (a reply or an
// error, never silence); the keypad's number holds only what a keypad types; a tab is shown
// only by its name; a screenshot lands only as NAME.png in the screenshots folder, never on
// another file of the device nor through a link, and never past the folder's thousand files.
#include "Automation.h"
#include "HostContext.h"
#include "PhoneUI.h"

#include "activator/LAActivator.h"
#include "coretelephony/TelephonyBackend.h"
#include "coretelephony/TelephonyCenter.h"
#include "foundation/DeviceRoot.h"
#include "uikit/AlertCenter.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStackedWidget>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <signal.h>
#include <sys/prctl.h>

namespace {

struct Host {
    QTemporaryDir root;
    QProcess bus;
    QString address;
    rv::AlertCenter alerts;
    std::shared_ptr<rv::InMemoryTelephonyBackend> telephony = std::make_shared<rv::InMemoryTelephonyBackend>();
    std::unique_ptr<QStackedWidget> pages;
    std::unique_ptr<host::PhoneUI> phone;
    host::HostContext context;
    std::unique_ptr<host::Automation> automation;
    QString screenshots, settingsFile, outside;
    QByteArray settingsBytes, outsideBytes;
};

Host *host_ = nullptr;

} // namespace

// fontconfig drops the patterns it matches for each new font request it caches (the first text
// of a size and weight drawn): its own, not a call's.
extern "C" const char *__lsan_default_suppressions()
{
    return "leak:libfontconfig.so\n";
}

namespace {

// A file whose bytes no call may change: the settings inside the root, one outside it.
void plant(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(bytes) != bytes.size())
        abort();
}

QByteArray contents(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("(gone)");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static QApplication app(*argc, *argv);
    host_ = new Host;
    Host &h = *host_;
    // A bus of its own, so the calls are real bus calls and nothing else hears them; it ends
    // with this process, however that ends.
    h.bus.setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGTERM); });
    h.bus.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address")});
    if (!h.bus.waitForStarted(30000) || !h.bus.waitForReadyRead(30000)) {
        fprintf(stderr, "fuzz_automation: no dbus-daemon\n");
        abort();
    }
    h.address = QString::fromUtf8(h.bus.readLine()).trimmed();
    qputenv("DBUS_SESSION_BUS_ADDRESS", h.address.toUtf8());
    qputenv("RINGVANE_ROOT", h.root.path().toUtf8());

    rv::bindTelephonyBackend(h.telephony);
    h.pages = std::make_unique<QStackedWidget>();
    h.phone = std::make_unique<host::PhoneUI>(h.pages.get(), rv::TelephonyCenter::shared());
    h.context.bundleId = QStringLiteral("com.apple.mobilephone");
    h.context.role = QStringLiteral("MobilePhone");
    h.context.alerts = &h.alerts;
    h.context.activator = LAActivator::sharedInstance();
    h.context.screen = h.pages.get();
    h.context.phone = h.phone.get();
    h.automation = std::make_unique<host::Automation>(h.context);
    QString error;
    if (!h.automation->publish(&error)) {
        fprintf(stderr, "fuzz_automation: %s\n", qPrintable(error));
        abort();
    }
    // The screens drawn once before the search, so the first input does not pay for it.
    h.automation->Dial(QStringLiteral("12125551212"));
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::processEvents();
        h.pages->grab();
    }
    h.phone->hangUp();
    QCoreApplication::processEvents();
    h.phone->showRecents();
    h.pages->grab();
    h.phone->showKeypad();
    h.screenshots = rv::devicePath(QString::fromLatin1(rv::paths::kScreenshots));
    QDir().mkpath(h.screenshots);
    h.settingsFile = rv::devicePath(QString::fromLatin1(rv::paths::kSettings));
    h.settingsBytes = "<plist><dict/></plist>";
    plant(h.settingsFile, h.settingsBytes);
    h.outside = QDir(h.root.path()).filePath(QStringLiteral("../") + QFileInfo(h.root.path()).fileName() + QStringLiteral(".outside"));
    h.outsideBytes = "not the device's";
    plant(h.outside, h.outsideBytes);
    // Links a path could go through: a folder link out of the root, a file link at a NAME.png.
    QFile::link(QFileInfo(h.outside).absolutePath(), QDir(h.screenshots).filePath(QStringLiteral("out")));
    QFile::link(h.outside, QDir(h.screenshots).filePath(QStringLiteral("link.png")));
    QFile::link(h.settingsFile, QDir(h.screenshots).filePath(QStringLiteral("settings.png")));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    Host &h = *host_;
    static const char *const methods[] = {"Dial", "Key", "ShowTab", "Tap", "FireActivatorEvent", "SaveScreenshot",
                                          "Open", "TapControl", "SetControl", "PressCall", "Hangup", "Answer",
                                          "TapNoteInfo", "Recents", "PhoneScreen", "Ping"};
    const QString method = QLatin1String(methods[data[0] % (sizeof methods / sizeof *methods)]);
    const QByteArray rest(reinterpret_cast<const char *>(data + 1), static_cast<qsizetype>(size - 1));
    const qsizetype nul = rest.indexOf('\0');
    QString first = QString::fromUtf8(nul < 0 ? rest : rest.left(nul));
    const QString second = nul < 0 ? QString() : QString::fromUtf8(rest.mid(nul + 1).replace('\0', ""));
    if (first.startsWith(QLatin1Char('@')))
        first = h.screenshots + first.mid(1);
    else if (first.startsWith(QLatin1Char('~')))
        first = h.root.path() + first.mid(1);

    QDBusMessage call = QDBusMessage::createMethodCall(QLatin1String(host::kServicePrefix) + h.context.role,
                                                       QLatin1String(host::kAutomationPath),
                                                       QLatin1String(host::kAutomationInterface), method);
    if (method == QLatin1String("SetControl"))
        call << first << second;
    else if (method == QLatin1String("Dial") || method == QLatin1String("Key") || method == QLatin1String("ShowTab") ||
             method == QLatin1String("Tap") || method == QLatin1String("FireActivatorEvent") ||
             method == QLatin1String("SaveScreenshot") || method == QLatin1String("Open") ||
             method == QLatin1String("TapControl"))
        call << first;
    static QDBusConnection caller = QDBusConnection::connectToBus(h.address, QStringLiteral("fuzz-caller"));
    if (!caller.isConnected())
        abort();
    const QDBusMessage reply = caller.call(call, QDBus::BlockWithGui, 30000);
    if (reply.type() != QDBusMessage::ReplyMessage && reply.type() != QDBusMessage::ErrorMessage)
        abort();
    if (reply.type() == QDBusMessage::ErrorMessage &&
        (reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.NoReply") ||
         reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.Timeout") ||
         reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.UnknownMethod")))
        abort();
    const bool yes = reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty() &&
                     reply.arguments().first().toBool();

    // The keypad's number: what a keypad types, with the phone's own grouping.
    for (const QChar c : h.phone->numberField()) {
        if (!((c >= QLatin1Char('0') && c <= QLatin1Char('9')) || QStringLiteral("*#+() -").contains(c)))
            abort();
    }
    if (method == QLatin1String("ShowTab") && yes != (first == QLatin1String("recents") || first == QLatin1String("keypad")))
        abort();
    if (method == QLatin1String("SaveScreenshot")) {
        if (contents(h.settingsFile) != h.settingsBytes || contents(h.outside) != h.outsideBytes)
            abort();
        const QFileInfo written(first);
        if (yes && (QFileInfo(written.absolutePath()).canonicalFilePath() != QFileInfo(h.screenshots).canonicalFilePath() ||
                    !written.fileName().endsWith(QLatin1String(".png"), Qt::CaseInsensitive) || written.isSymLink() ||
                    !written.isFile()))
            abort();
        if (QDir(h.screenshots).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System | QDir::Hidden).size() > 1000)
            abort();
    }
    // Calls the dials placed end now and then, so inputs do not pile them up (ending each one
    // at once would rebuild recents every time: most of an input's cost).
    if (h.telephony->currentCalls().size() > 3) {
        for (const CTCallRef &c : h.telephony->currentCalls())
            h.telephony->hangUp(c);
        QCoreApplication::processEvents();
    }
    return 0;
}
