// Build step before Qt's D-Bus generator: checks a contract of this folder and writes the copy
// the generator reads, with Qt's type names added.
//   ringvane-dbus-qt CONTRACT.xml OUT.xml [SIGNATURE=C++TYPE ...]
#include "DBusContract.h"

#include <QFile>
#include <QSaveFile>

#include <cstdio>

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fputs("usage: ringvane-dbus-qt CONTRACT.xml OUT.xml [SIGNATURE=C++TYPE ...]\n", stderr);
        return 2;
    }
    const QString contractPath = QFile::decodeName(argv[1]);
    auto fail = [&](const QString &problem) {
        std::fprintf(stderr, "%s: %s\n", argv[1], problem.toLocal8Bit().constData());
        return 1;
    };
    QMap<QString, QString> types;
    for (int i = 3; i < argc; ++i) {
        const QString mapping = QString::fromLocal8Bit(argv[i]);
        const qsizetype equals = mapping.indexOf(QLatin1Char('='));
        if (equals <= 0 || equals == mapping.size() - 1)
            return fail(QStringLiteral("'%1' is not SIGNATURE=C++TYPE").arg(mapping));
        types.insert(mapping.left(equals), mapping.mid(equals + 1));
    }
    QFile file(contractPath);
    if (!file.open(QIODevice::ReadOnly))
        return fail(file.errorString());
    const QByteArray text = file.readAll();
    QString error;
    const auto contract = rv::dbus::parseContract(text, &error);
    if (!contract)
        return fail(error);
    const QStringList problems = rv::dbus::contractProblems(*contract);
    for (const QString &problem : problems)
        fail(problem);
    if (!problems.isEmpty())
        return 1;
    const auto typed = rv::dbus::withQtTypeNames(text, types, &error);
    if (!typed)
        return fail(error);
    QSaveFile out(QFile::decodeName(argv[2]));
    if (!out.open(QIODevice::WriteOnly) || out.write(*typed) != typed->size() || !out.commit())
        return fail(QStringLiteral("cannot write %1").arg(out.fileName()));
    return 0;
}
