#pragma once
// The D-Bus contracts in this folder, read as data: the build checks each one and gives Qt's
// generator the type names it needs, and tests compare what a live object serves with them.
#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <optional>

namespace rv::dbus {

inline constexpr auto kDocAnnotation = "org.gtk.GDBus.DocString";

struct Arg {
    QString name;
    QString type;
    QString direction; // "in" or "out"; a signal's arguments are "out"
    QString doc;
};

struct Member {
    enum class Kind { Method, Signal, Property };
    Kind kind = Kind::Method;
    QString name;
    QString doc;
    QList<Arg> args;                      // a property's type and access are its one arg
    QMap<QString, QString> annotations;   // the member's own, doc included
};

struct Interface {
    QString name;
    QString doc;
    QList<Member> members; // in the order written
    const Member *find(Member::Kind kind, const QString &name) const;
};

struct Contract {
    QString path; // the root node's name: the object path, where it is fixed
    QList<Interface> interfaces;
    const Interface *find(const QString &name) const;
};

// Reads introspection XML: a contract file or what Introspect() answers.
std::optional<Contract> parseContract(const QByteArray &xml, QString *error);

// What makes a contract unusable for a writer on the other side: an unnamed argument, an
// interface, method or signal without a doc string, a member name used twice (D-Bus has no
// overloading), an annotation of Qt's (it belongs to the build, not to the contract).
QStringList contractProblems(const Contract &contract);

// How `actual` (say, a live object's introspection) differs from `expected`: members missing or
// extra, and each argument's name, type and direction. Annotations are not compared.
QStringList interfaceDifferences(const Interface &expected, const Interface &actual);

// Qt's generator wants a C++ type for every D-Bus type it has no default for; the contracts stay
// free of Qt's annotations, so the build adds them to a copy: for each argument whose signature
// `types` names, an org.qtproject.QtDBus.QtTypeName annotation beside it. `types` may leave out
// a{sv} (QVariantMap) and aa{sv} (QList<QVariantMap>). Null with a reason for XML it cannot read.
std::optional<QByteArray> withQtTypeNames(const QByteArray &xml, QMap<QString, QString> types, QString *error);

} // namespace rv::dbus
