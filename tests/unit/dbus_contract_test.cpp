// The D-Bus contracts in dbus/ as writers on the other side read them, and the checks and the
// Qt type names the build applies to them.
#include "ContractCheck.h"
#include "DBusContract.h"

#include <QDir>
#include <QFileInfo>

#include <gtest/gtest.h>

using rv::dbus::Contract;
using rv::dbus::Member;

namespace {

// Paths are relative to RINGVANE_DBUS_DIR and keep their subdirectory prefix, since loadContract()
// is handed them as they are and the naming test picks its rules by that prefix. entryList() does
// not descend, so contracts in a new subdirectory stay untested until a loop for it is added here.
QStringList contractFiles()
{
    const QDir dir(QStringLiteral(RINGVANE_DBUS_DIR));
    QStringList files = dir.entryList({QStringLiteral("*.xml")}, QDir::Files, QDir::Name);
    for (const QString &f : QDir(dir.filePath(QStringLiteral("ofono"))).entryList({QStringLiteral("*.xml")}, QDir::Files, QDir::Name))
        files << QStringLiteral("ofono/") + f;
    // What the phone application serves to dialers: oFono's names as well.
    for (const QString &f : QDir(dir.filePath(QStringLiteral("dialer/ofono"))).entryList({QStringLiteral("*.xml")}, QDir::Files, QDir::Name))
        files << QStringLiteral("dialer/ofono/") + f;
    return files;
}

// Peers rely on these two exactly as they stand, so they carry no version.
const QStringList kFixedWireForms{QStringLiteral("com.fernhollow.Ringvane.Darwin"),
                                  QStringLiteral("com.fernhollow.Ringvane.MessagingCenter")};

// For documents that are meant to parse. GoogleTest's ASSERT macros need a void function, so a
// parse error is recorded with EXPECT and an empty Contract is returned; a caller that goes on to
// take the first interface should check the count before it does.
Contract parse(const char *xml)
{
    QString error;
    const auto contract = rv::dbus::parseContract(QByteArray(xml), &error);
    EXPECT_TRUE(contract) << error.toStdString();
    return contract.value_or(Contract{});
}

} // namespace

TEST(DBusContracts, EachFileIsOneDocumentedInterfaceNamedAfterIt)
{
    const QStringList files = contractFiles();
    // QDir yields an empty list for a directory that does not exist, and the loop below would then
    // pass without checking anything. The lower bound turns a wrong RINGVANE_DBUS_DIR into a
    // failure.
    ASSERT_GE(files.size(), 8) << "ours four, the oFono subset four";
    for (const QString &file : files) {
        SCOPED_TRACE(file.toStdString());
        const auto contract = testing_support::loadContract(file);
        ASSERT_TRUE(contract);
        EXPECT_EQ(rv::dbus::contractProblems(*contract), QStringList{});
        ASSERT_EQ(contract->interfaces.size(), 1);
        const QString name = contract->interfaces.first().name;
        // completeBaseName() drops the directory and just the last suffix, so
        // com.fernhollow.Ringvane.Darwin.xml gives com.fernhollow.Ringvane.Darwin. baseName()
        // would stop at the first dot and give com.
        EXPECT_EQ(QFileInfo(file).completeBaseName(), name);
        if (file.startsWith(QLatin1String("ofono/")) || file.startsWith(QLatin1String("dialer/ofono/"))) {
            EXPECT_TRUE(name.startsWith(QLatin1String("org.ofono."))) << "oFono's own names";
            continue;
        }
        EXPECT_TRUE(name.startsWith(QLatin1String("com.fernhollow.Ringvane."))) << "our namespace";
        // The fixed forms are exempt from the path rule as well as the version: MessagingCenter is
        // served at /com/fernhollow/RingvaneProCallInfoCenter, which does not follow from its
        // interface name.
        if (kFixedWireForms.contains(name))
            continue;
        // Versioned, and the object lives at the path of its interface's name.
        EXPECT_TRUE(name.back().isDigit()) << name.toStdString() << " carries a version";
        // replace() changes the string in place, hence the copy of the const name. An interface
        // a.B1 would have to live at /a/B1.
        EXPECT_EQ(contract->path, QLatin1Char('/') + QString(name).replace(QLatin1Char('.'), QLatin1Char('/')));
    }
}

// Paths, member names and signatures are spelled out as literals, so an edit to either contract
// file fails here even if the code was changed to match it.
TEST(DBusContracts, TheFixedWireFormsAreUnchanged)
{
    const auto darwin = testing_support::loadContract(QStringLiteral("com.fernhollow.Ringvane.Darwin.xml"));
    ASSERT_TRUE(darwin);
    EXPECT_EQ(darwin->path, QStringLiteral("/com/fernhollow/Ringvane/Darwin"));
    // value(0) gives a default-constructed interface when the list is empty, so a contract without
    // interfaces ends at the assertion below and not in an out-of-range read.
    const Member *notification = darwin->interfaces.value(0).find(Member::Kind::Signal, QStringLiteral("Notification"));
    ASSERT_TRUE(notification);
    ASSERT_EQ(notification->args.size(), 1);
    EXPECT_EQ(notification->args.first().type, QStringLiteral("s"));

    const auto center = testing_support::loadContract(QStringLiteral("com.fernhollow.Ringvane.MessagingCenter.xml"));
    ASSERT_TRUE(center);
    EXPECT_EQ(center->path, QStringLiteral("/com/fernhollow/RingvaneProCallInfoCenter"));
    const Member *message = center->interfaces.value(0).find(Member::Kind::Method, QStringLiteral("Message"));
    ASSERT_TRUE(message);
    ASSERT_EQ(message->args.size(), 2);
    // The two signatures are joined to check both at once: "s" for a string and "ay" for a byte
    // array make "say". No other split fits two arguments, because "sa" is not a complete D-Bus
    // type.
    EXPECT_EQ(message->args.at(0).type + message->args.at(1).type, QStringLiteral("say"));
    EXPECT_EQ(message->annotations.value(QStringLiteral("org.freedesktop.DBus.Method.NoReply")), QStringLiteral("true"));
}

// Feeds small documents with one defect apiece to contractProblems() and looks for the message
// that names it. The documents are well formed, so they get through parse(); malformed XML is a
// separate failure, checked at the end.
TEST(DBusContracts, ProblemsThatFailTheBuildAreNamed)
{
    struct Case {
        const char *what;
        const char *xml;
        const char *problem;
    };
    // DocString annotations are present wherever they are not the point of the case, so that a
    // missing description does not add a second problem beside the intended one.
    const Case cases[] = {
        {"unnamed argument",
         R"(<node><interface name="a.B1"><annotation name="org.gtk.GDBus.DocString" value="d"/>
            <method name="M"><annotation name="org.gtk.GDBus.DocString" value="d"/><arg type="s" direction="out"/></method>
            </interface></node>)",
         "method a.B1.M: argument 0 has no name"},
        {"undocumented method",
         R"(<node><interface name="a.B1"><annotation name="org.gtk.GDBus.DocString" value="d"/>
            <method name="M"><arg name="x" type="s"/></method></interface></node>)",
         "method a.B1.M: no org.gtk.GDBus.DocString"},
        {"undocumented interface",
         R"(<node><interface name="a.B1"></interface></node>)", "a.B1: no org.gtk.GDBus.DocString"},
        {"overloaded member",
         R"(<node><interface name="a.B1"><annotation name="org.gtk.GDBus.DocString" value="d"/>
            <method name="Shot"><annotation name="org.gtk.GDBus.DocString" value="d"/></method>
            <method name="Shot"><annotation name="org.gtk.GDBus.DocString" value="d"/><arg name="p" type="s"/></method>
            </interface></node>)",
         "method a.B1.Shot: the name is used twice"},
        {"Qt's annotation in the contract",
         R"(<node><interface name="a.B1"><annotation name="org.gtk.GDBus.DocString" value="d"/>
            <method name="M"><annotation name="org.gtk.GDBus.DocString" value="d"/>
            <arg name="m" type="a{sv}" direction="out"/>
            <annotation name="org.qtproject.QtDBus.QtTypeName.Out0" value="QVariantMap"/></method>
            </interface></node>)",
         "Qt's annotation org.qtproject.QtDBus.QtTypeName.Out0"},
        {"no interface", R"(<node/>)", "no interface"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const QStringList problems = rv::dbus::contractProblems(parse(c.xml));
        // filter() matches substrings, so the expected text may be just the telling part of a
        // longer message, as with Qt's annotation. The count of one also catches a problem that is
        // reported twice.
        EXPECT_TRUE(problems.filter(QLatin1String(c.problem)).size() == 1) << problems.join(QLatin1Char('\n')).toStdString();
    }
    QString error;
    EXPECT_FALSE(rv::dbus::parseContract("<node><interface name=\"a\"></node>", &error));
    EXPECT_TRUE(error.startsWith(QLatin1String("line 1: "))) << error.toStdString();
}

// Inputs and outputs are numbered separately, from zero. In Get, key is In0 and filter In1, while
// n is Out0 and all is Out1. Signal arguments count as outputs, so properties of Added is Out1; a
// property's annotation has no index.
TEST(DBusContracts, QtTypeNamesAreAddedWhereQtHasNoDefault)
{
    const char *xml = R"xml(<!DOCTYPE node PUBLIC "-//freedesktop//DTD D-BUS Object Introspection 1.0//EN" "x.dtd">
<node name="/a"><interface name="a.B1">
  <method name="Get"><arg name="key" type="s"/><arg name="filter" type="a{sv}" direction="in"/>
    <arg name="n" type="i" direction="out"/><arg name="all" type="aa{sv}" direction="out"/></method>
  <method name="List"><arg name="objects" type="a(oa{sv})" direction="out"/></method>
  <signal name="Added"><arg name="path" type="o"/><arg name="properties" type="a{sv}"/></signal>
  <property name="Settings" type="a{sv}" access="read"/>
</interface></node>)xml";
    QString error;
    // The map supplies a name just for the signature special to this document. a{sv} and aa{sv}
    // are not in it and must still come out as QVariantMap and QList<QVariantMap>.
    const auto typed = rv::dbus::withQtTypeNames(xml, {{QStringLiteral("a(oa{sv})"), QStringLiteral("ObjectList")}}, &error);
    ASSERT_TRUE(typed) << error.toStdString();
    const Contract contract = parse(typed->constData());
    ASSERT_EQ(contract.interfaces.size(), 1);
    const auto &interface = contract.interfaces.first();
    struct Case {
        Member::Kind kind;
        const char *member;
        const char *annotation;
        const char *type;
    };
    const Case cases[] = {
        {Member::Kind::Method, "Get", "org.qtproject.QtDBus.QtTypeName.In1", "QVariantMap"},
        {Member::Kind::Method, "Get", "org.qtproject.QtDBus.QtTypeName.Out1", "QList<QVariantMap>"},
        {Member::Kind::Method, "List", "org.qtproject.QtDBus.QtTypeName.Out0", "ObjectList"},
        {Member::Kind::Signal, "Added", "org.qtproject.QtDBus.QtTypeName.Out1", "QVariantMap"},
        {Member::Kind::Property, "Settings", "org.qtproject.QtDBus.QtTypeName", "QVariantMap"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.member) + " " + c.annotation);
        const Member *m = interface.find(c.kind, QLatin1String(c.member));
        ASSERT_TRUE(m);
        EXPECT_EQ(m->annotations.value(QLatin1String(c.annotation)), QLatin1String(c.type));
    }
    // The two are In1 and Out1; a third would mean that the plain s or i argument was annotated
    // too. find() can be dereferenced here because the loop above has already asserted that Get
    // exists.
    EXPECT_EQ(interface.find(Member::Kind::Method, QStringLiteral("Get"))->annotations.size(), 2)
        << "basic types need no name";
    EXPECT_TRUE(typed->contains("<!DOCTYPE node")) << "the copy stays an introspection document";
    EXPECT_EQ(contract.path, QStringLiteral("/a"));
}

// Compares a contract with what a service's introspection might return. Method annotations and
// child nodes make no difference, and a direction left out equals the default: in for a method
// argument, out for a signal argument. Argument names do count.
TEST(DBusContracts, DifferencesNameTheMemberAndHowItIsServed)
{
    const Contract want = parse(R"(<node><interface name="a.B1">
        <method name="Save"><arg name="path" type="s"/><arg name="saved" type="b" direction="out"/></method>
        <signal name="Changed"><arg name="name" type="s"/></signal></interface></node>)");
    struct Case {
        const char *what;
        const char *served;
        const char *difference; // null: none
    };
    // Messages render a member as kind, name and arguments with direction, type and name. An
    // unnamed argument leaves its name blank, which is why the second case expects "out b )" with
    // a space before the bracket.
    const Case cases[] = {
        {"the same, with Qt's annotations", R"(<node><interface name="a.B1">
            <method name="Save"><arg name="path" type="s" direction="in"/><arg name="saved" type="b" direction="out"/>
            <annotation name="x" value="y"/></method><signal name="Changed"><arg name="name" type="s"/></signal>
            </interface><node name="child"/></node>)",
         nullptr},
        {"an unnamed output", R"(<node><interface name="a.B1">
            <method name="Save"><arg name="path" type="s"/><arg type="b" direction="out"/></method>
            <signal name="Changed"><arg name="name" type="s"/></signal></interface></node>)",
         "a.B1: method Save(in s path, out b saved) served as method Save(in s path, out b )"},
        {"a missing signal", R"(<node><interface name="a.B1">
            <method name="Save"><arg name="path" type="s"/><arg name="saved" type="b" direction="out"/></method>
            </interface></node>)",
         "a.B1: missing signal Changed(out s name)"},
        {"an extra method", R"(<node><interface name="a.B1">
            <method name="Save"><arg name="path" type="s"/><arg name="saved" type="b" direction="out"/></method>
            <method name="Shot"/><signal name="Changed"><arg name="name" type="s"/></signal></interface></node>)",
         "a.B1: extra method Shot()"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const Contract served = parse(c.served);
        ASSERT_EQ(served.interfaces.size(), 1);
        const QStringList differences = rv::dbus::interfaceDifferences(want.interfaces.first(), served.interfaces.first());
        // The whole list is compared, not searched, so one deviation has to give exactly one
        // message: a changed method must not also be reported as missing and extra.
        if (c.difference)
            EXPECT_EQ(differences, QStringList{QLatin1String(c.difference)});
        else
            EXPECT_EQ(differences, QStringList{});
    }
}
