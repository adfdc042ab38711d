// The system installed under a prefix of its own, as `cmake --install --prefix P` lays it out:
// the programs find their companions there and nothing of the build tree.
#include "EmulatedPhone.h"

#include <QDirIterator>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>

#include <gtest/gtest.h>

namespace {

// Runs a program to its end and returns its exit code with both outputs decoded as UTF-8. A crash,
// or the kill after the time limit, gives status -1, so a check for 0 cannot pass on it.
e2e::Run run(const QString &program, const QStringList &args, const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment())
{
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(program, args);
    if (!p.waitForFinished(90000)) {
        p.kill();
        // The second wait collects the killed process, so that the exit status and the outputs
        // read below are final.
        p.waitForFinished();
    }
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, QString::fromUtf8(p.readAllStandardOutput()),
            QString::fromUtf8(p.readAllStandardError())};
}

// Installs once for the whole suite, into a temporary prefix that the tests share through static
// members. A test must leave the prefix as it found it, since the others inspect the same tree.
class Installed : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        prefix_ = new QTemporaryDir;
        // `cmake --install` copies what the build directory already holds and builds nothing, so
        // the build has to be complete before this suite runs.
        const e2e::Run install = run(QStringLiteral(RINGVANE_CMAKE_COMMAND),
                                     {QStringLiteral("--install"), QStringLiteral(RINGVANE_BUILD_DIR), QStringLiteral("--prefix"), prefix_->path()});
        // The outcome is only recorded here. SetUp asserts it, so each test fails with cmake's own
        // output instead of with puzzling missing files.
        installed_ = install.status == 0;
        why_ = install.out + install.err;
    }
    static void TearDownTestSuite()
    {
        // Deleting the QTemporaryDir also removes the installed tree, so programs started from it
        // must have ended by then.
        delete prefix_;
        prefix_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(installed_) << why_.toStdString(); }

    // QDir::filePath returns an absolute argument unchanged, so the install directories have to be
    // relative for the result to lie under the prefix.
    static QString path(const QString &relative) { return QDir(prefix_->path()).filePath(relative); }
    static QString bin(const char *program) { return path(QStringLiteral(RINGVANE_INSTALL_BINDIR "/") + QLatin1String(program)); }
    static QString privateLib(const char *file)
    {
        return path(QStringLiteral(RINGVANE_INSTALL_PRIVATE_LIBDIR "/") + QLatin1String(file));
    }

    static inline QTemporaryDir *prefix_ = nullptr;
    static inline bool installed_ = false;
    static inline QString why_;
};

TEST_F(Installed, LaysOutThePrograms_TheDevicesLibrariesAndTheirDataAndNothingOfTheTests)
{
    // The whole listing is compared, so an extra program, such as a test binary, fails as surely
    // as a missing one. The sort is case sensitive and puts capitals first: "Lanternbook" comes
    // before "gv-service".
    QStringList programs = QDir(path(QStringLiteral(RINGVANE_INSTALL_BINDIR))).entryList(QDir::Files);
    programs.sort();
    EXPECT_EQ(programs, (QStringList{"Lanternbook", "gv-service", "ringvane", "ringvane-host", "ringvane-modem"}));
    QStringList libraries = QDir(path(QStringLiteral(RINGVANE_INSTALL_PRIVATE_LIBDIR))).entryList(QDir::Files);
    libraries.sort();
    EXPECT_EQ(libraries, (QStringList{"Unsnag.plist", "libRingvanePlatform.so", "libRingvanePro.so", "libUnsnag.so"}));
    // These directories are checked for the presence of the named files only; other files beside
    // them are accepted.
    for (const char *file : {"share/applications/com.fernhollow.Lanternbook.desktop", "share/applications/com.fernhollow.Ringvane.desktop",
                             "share/icons/hicolor/scalable/apps/com.fernhollow.Lanternbook.svg",
                             "share/icons/hicolor/scalable/apps/com.fernhollow.Ringvane.svg",
                             "share/metainfo/com.fernhollow.Lanternbook.metainfo.xml", "share/bash-completion/completions/ringvane",
                             "share/bash-completion/completions/Lanternbook",
                             "share/doc/ringvane/README.md", "share/doc/ringvane/copyright", "share/doc/ringvane/changelog.gz",
                             "share/dbus-1/interfaces/com.fernhollow.Ringvane.Automation1.xml"})
        EXPECT_TRUE(QFileInfo(path(QLatin1String(file))).isFile()) << file;
    // Only "%1" is replaced and the ".1" after it is the manual section: "ringvane" gives
    // share/man/man1/ringvane.1.gz.
    for (const char *program : {"ringvane", "Lanternbook", "ringvane-host", "ringvane-modem", "gv-service"})
        EXPECT_TRUE(QFileInfo(path(QStringLiteral("share/man/man1/%1.1.gz").arg(QLatin1String(program)))).isFile()) << program;
}

// GitHub's anchor for a heading: lower case, punctuation dropped, spaces as dashes.
QString headingAnchor(const QString &heading)
{
    QString anchor;
    // Runs of dashes are not collapsed: "Calls & Texts (beta)" becomes "calls--texts-beta",
    // because the ampersand goes and the spaces on both sides of it stay as dashes.
    for (const QChar c : heading.toLower()) {
        if (c.isLetterOrNumber() || c == QLatin1Char('-') || c == QLatin1Char('_'))
            anchor += c;
        else if (c == QLatin1Char(' '))
            anchor += QLatin1Char('-');
    }
    return anchor;
}

TEST_F(Installed, EveryLinkOfTheInstalledDocumentsLeadsToAnInstalledDocumentOrHeading)
{
    const QString docs = path(QStringLiteral("share/doc/ringvane"));
    // Captures the target of an inline Markdown link, the text between "](" and ")", provided it
    // holds no white space.
    const QRegularExpression link(QStringLiteral(R"(\]\(([^)\s]+)\))"));
    int links = 0;
    QDirIterator files(docs, {QStringLiteral("*.md")}, QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString file = files.next();
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << file.toStdString();
        const QString text = QString::fromUtf8(f.readAll());
        auto anchorsOf = [](const QString &markdown) {
            QSet<QString> anchors;
            for (const QString &line : markdown.split(QLatin1Char('\n')))
                if (line.startsWith(QLatin1Char('#')))
                    anchors.insert(headingAnchor(line.section(QLatin1Char(' '), 1).trimmed()));
            return anchors;
        };
        for (auto m = link.globalMatch(text); m.hasNext();) {
            const QString target = m.next().captured(1);
            // Links that leave the installation are neither followed nor counted.
            if (target.contains(QLatin1String("://")) || target.startsWith(QLatin1String("mailto:")))
                continue;
            ++links;
            // "guide.md#setup" splits into "guide.md" and "setup". A bare "#setup" leaves this
            // part empty, which stands for the linking document itself.
            const QString where = target.section(QLatin1Char('#'), 0, 0);
            const QString fragment = target.section(QLatin1Char('#'), 1);
            // A relative link counts from the directory of the document that holds it, not from
            // the top of the documentation.
            const QString resolved = where.isEmpty() ? file : QFileInfo(file).dir().filePath(where);
            SCOPED_TRACE(QStringLiteral("%1: %2").arg(QDir(docs).relativeFilePath(file), target).toStdString());
            ASSERT_TRUE(QFileInfo::exists(resolved));
            if (!fragment.isEmpty()) {
                QFile linked(resolved);
                ASSERT_TRUE(linked.open(QIODevice::ReadOnly));
                EXPECT_TRUE(anchorsOf(QString::fromUtf8(linked.readAll())).contains(fragment));
            }
        }
    }
    // Without this floor the test would pass with nothing checked if no document were found or the
    // pattern matched no link.
    EXPECT_GT(links, 10) << "the README leads to the documents beside it";
}

TEST_F(Installed, NoRunPathLeadsIntoTheBuildTree)
{
    QDirIterator files(prefix_->path(), QDir::Files, QDirIterator::Subdirectories);
    int elf = 0;
    while (files.hasNext()) {
        const QString file = files.next();
        QFile f(file);
        // The literal is split because "\x7fE" would be read as one longer hex escape, E being a
        // hex digit. Files shorter than four bytes compare unequal and are skipped.
        if (!f.open(QIODevice::ReadOnly) || f.read(4) != "\x7f" "ELF")
            continue;
        ++elf;
        const e2e::Run dynamic = run(QStringLiteral("readelf"), {QStringLiteral("-d"), file});
        ASSERT_EQ(dynamic.status, 0) << dynamic.err.toStdString();
        for (const QString &line : dynamic.out.split(QLatin1Char('\n'))) {
            // Both names are needed, since "RUNPATH" does not contain "RPATH".
            if (line.contains(QLatin1String("RPATH")) || line.contains(QLatin1String("RUNPATH"))) {
                // readelf prints the path in brackets, as in [$ORIGIN/../lib], so it has to begin
                // relative to the file's own directory. A file without a run path passes.
                EXPECT_TRUE(line.contains(QLatin1String("[$ORIGIN"))) << file.toStdString() << ": " << line.toStdString();
            }
        }
    }
    // The iterator also returns symbolic links to files, so a versioned link beside a library
    // would raise this count.
    EXPECT_EQ(elf, 8) << "five programs and three libraries";
}

// Alive programs started by the device, by name, as its state file records them.
QMap<QString, qint64> devicePrograms(const QString &root)
{
    QFile file(root + QStringLiteral("/var/run/ringvane/device.json"));
    // If the file cannot be opened, the parse yields an empty object and the map stays empty;
    // callers then read pid 0 for every name.
    file.open(QIODevice::ReadOnly);
    QMap<QString, qint64> pids;
    for (const QJsonValue &p : QJsonDocument::fromJson(file.readAll()).object().value(QStringLiteral("processes")).toArray())
        pids.insert(p[QStringLiteral("name")].toString(), p[QStringLiteral("pid")].toInteger());
    return pids;
}

TEST_F(Installed, ADeviceStartedFromThePrefixRunsTheInstalledProgramsAndLibraries)
{
    QTemporaryDir root;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The caller's own device, bus or web service settings must not reach the tool; the root comes
    // from `--root` alone.
    for (const char *name : {"RINGVANE_ROOT", "DBUS_SESSION_BUS_ADDRESS", "RINGVANE_GV_BASE_URL", "RINGVANE_GV_CA_FILE"})
        env.remove(QLatin1String(name));
    const QString tool = bin("ringvane");
    const e2e::Run start = run(tool, {QStringLiteral("device"), QStringLiteral("start"), QStringLiteral("--root"), root.path()}, env);
    ASSERT_EQ(start.status, 0) << start.out.toStdString() << start.err.toStdString();

    const QMap<QString, qint64> programs = devicePrograms(root.path());
    for (const char *name : {"gv-service", "ringvane-modem", "SpringBoard", "MobilePhone"}) {
        SCOPED_TRACE(name);
        const qint64 pid = programs.value(QLatin1String(name));
        // A name missing from the state file gives 0, which stops the test here, before /proc is
        // read for it.
        ASSERT_GT(pid, 1);
        const QString exe = QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget();
        // The added slash keeps a sibling directory from matching: with prefix /tmp/a, /tmp/ab/bin
        // does not count.
        EXPECT_TRUE(exe.startsWith(prefix_->path() + QLatin1Char('/'))) << exe.toStdString();
    }
    QFile maps(QStringLiteral("/proc/%1/maps").arg(programs.value(QStringLiteral("MobilePhone"))));
    ASSERT_TRUE(maps.open(QIODevice::ReadOnly));
    const QString mapped = QString::fromLocal8Bit(maps.readAll());
    // The maps file lists resolved paths, so the expected one is made canonical before the search.
    EXPECT_TRUE(mapped.contains(QFileInfo(privateLib("libRingvanePlatform.so")).canonicalFilePath())) << "the platform library beside the device's";
    EXPECT_FALSE(mapped.contains(QLatin1String(RINGVANE_BUILD_DIR "/"))) << mapped.toStdString();
    QFile copied(root.filePath(QStringLiteral("Library/MobileSubstrate/DynamicLibraries/libRingvanePro.so")));
    QFile shipped(privateLib("libRingvanePro.so"));
    ASSERT_TRUE(copied.open(QIODevice::ReadOnly) && shipped.open(QIODevice::ReadOnly));
    // The device works from a copy under its root, so the contents are compared and not the
    // location.
    EXPECT_TRUE(copied.readAll() == shipped.readAll()) << "the device lays out the installed tweak library";

    const e2e::Run screen = run(tool, {QStringLiteral("--root"), root.path(), QStringLiteral("phone"), QStringLiteral("screen")}, env);
    EXPECT_EQ(screen.status, 0) << screen.err.toStdString();
    EXPECT_TRUE(screen.out.startsWith(QLatin1String("screen: keypad"))) << screen.out.toStdString();
    // The device has to stop before `root` goes out of scope, which deletes its directory, and
    // before the suite removes the prefix its programs run from.
    const e2e::Run stop = run(tool, {QStringLiteral("--root"), root.path(), QStringLiteral("device"), QStringLiteral("stop")}, env);
    EXPECT_EQ(stop.status, 0) << stop.err.toStdString();
}

} // namespace
