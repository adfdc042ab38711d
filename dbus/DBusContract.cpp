#include "DBusContract.h"

#include <QSet>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

namespace rv::dbus {

namespace {

constexpr auto kQtTypeName = "org.qtproject.QtDBus.QtTypeName";

QString kindName(Member::Kind kind)
{
    switch (kind) {
    case Member::Kind::Method:
        return QStringLiteral("method");
    case Member::Kind::Signal:
        return QStringLiteral("signal");
    case Member::Kind::Property:
        return QStringLiteral("property");
    }
    return {};
}

QString attribute(const QXmlStreamReader &xml, const char *name)
{
    return xml.attributes().value(QLatin1String(name)).toString();
}

QString position(const QXmlStreamReader &xml)
{
    return QStringLiteral("line %1: ").arg(xml.lineNumber());
}

} // namespace

const Member *Interface::find(Member::Kind kind, const QString &memberName) const
{
    for (const Member &m : members)
        if (m.kind == kind && m.name == memberName)
            return &m;
    return nullptr;
}

const Interface *Contract::find(const QString &interfaceName) const
{
    for (const Interface &i : interfaces)
        if (i.name == interfaceName)
            return &i;
    return nullptr;
}

std::optional<Contract> parseContract(const QByteArray &text, QString *error)
{
    QXmlStreamReader xml(text);
    Contract contract;
    Interface *interface = nullptr;
    Member *member = nullptr;
    Arg *arg = nullptr;
    int depth = 0;      // element nesting below the root node
    int childNodes = 0; // depth inside a child <node>, whose contents are another object's
    bool sawRoot = false;
    while (!xml.atEnd()) {
        const QXmlStreamReader::TokenType token = xml.readNext();
        if (token == QXmlStreamReader::StartElement) {
            const auto name = xml.name();
            if (!sawRoot) {
                if (name != QLatin1String("node")) {
                    *error = position(xml) + QStringLiteral("the root element is <%1>, not <node>").arg(name);
                    return std::nullopt;
                }
                sawRoot = true;
                contract.path = attribute(xml, "name");
                continue;
            }
            ++depth;
            if (childNodes > 0 || (name == QLatin1String("node") && depth == 1)) {
                ++childNodes;
                continue;
            }
            if (name == QLatin1String("interface") && depth == 1) {
                contract.interfaces.append(Interface{attribute(xml, "name"), {}, {}});
                interface = &contract.interfaces.last();
            } else if (interface && depth == 2 &&
                       (name == QLatin1String("method") || name == QLatin1String("signal") ||
                        name == QLatin1String("property"))) {
                Member m;
                m.kind = name == QLatin1String("method") ? Member::Kind::Method
                         : name == QLatin1String("signal") ? Member::Kind::Signal
                                                           : Member::Kind::Property;
                m.name = attribute(xml, "name");
                if (m.kind == Member::Kind::Property)
                    m.args.append(Arg{m.name, attribute(xml, "type"), attribute(xml, "access"), {}});
                interface->members.append(m);
                member = &interface->members.last();
            } else if (member && depth == 3 && name == QLatin1String("arg")) {
                QString direction = attribute(xml, "direction");
                if (member->kind == Member::Kind::Signal)
                    direction = QStringLiteral("out");
                else if (direction.isEmpty())
                    direction = QStringLiteral("in");
                member->args.append(Arg{attribute(xml, "name"), attribute(xml, "type"), direction, {}});
                arg = &member->args.last();
            } else if (name == QLatin1String("annotation")) {
                const QString key = attribute(xml, "name");
                const QString value = attribute(xml, "value");
                const bool doc = key == QLatin1String(kDocAnnotation);
                if (arg && depth == 4) {
                    if (doc)
                        arg->doc = value;
                } else if (member && depth == 3) {
                    member->annotations.insert(key, value);
                    if (doc)
                        member->doc = value;
                } else if (interface && depth == 2 && doc) {
                    interface->doc = value;
                }
            }
        } else if (token == QXmlStreamReader::EndElement) {
            if (depth == 0)
                continue; // the root node
            if (childNodes > 0) {
                --childNodes;
            } else if (depth == 4) {
                // an arg's annotation ends
            } else if (depth == 3) {
                arg = nullptr;
            } else if (depth == 2) {
                member = nullptr;
                arg = nullptr;
            } else if (depth == 1) {
                interface = nullptr;
            }
            --depth;
        }
    }
    if (xml.hasError()) {
        *error = position(xml) + xml.errorString();
        return std::nullopt;
    }
    if (!sawRoot) {
        *error = QStringLiteral("no <node> element");
        return std::nullopt;
    }
    return contract;
}

QStringList contractProblems(const Contract &contract)
{
    QStringList problems;
    if (contract.interfaces.isEmpty())
        problems << QStringLiteral("no interface");
    for (const Interface &interface : contract.interfaces) {
        if (interface.name.isEmpty()) {
            problems << QStringLiteral("an interface without a name");
            continue;
        }
        const QString where = interface.name;
        if (interface.doc.isEmpty())
            problems << QStringLiteral("%1: no %2").arg(where, QLatin1String(kDocAnnotation));
        QSet<QString> seen;
        for (const Member &member : interface.members) {
            const QString what = QStringLiteral("%1 %2.%3").arg(kindName(member.kind), where, member.name);
            if (member.name.isEmpty()) {
                problems << QStringLiteral("%1: a %2 without a name").arg(where, kindName(member.kind));
                continue;
            }
            if (seen.contains(member.name))
                problems << QStringLiteral("%1: the name is used twice (D-Bus members cannot be overloaded)").arg(what);
            seen.insert(member.name);
            if (member.doc.isEmpty() && member.kind != Member::Kind::Property)
                problems << QStringLiteral("%1: no %2").arg(what, QLatin1String(kDocAnnotation));
            for (auto it = member.annotations.cbegin(); it != member.annotations.cend(); ++it)
                if (it.key().startsWith(QLatin1String("org.qtproject.")))
                    problems << QStringLiteral("%1: Qt's annotation %2 (the build adds what Qt needs)").arg(what, it.key());
            for (qsizetype i = 0; i < member.args.size(); ++i) {
                const Arg &a = member.args.at(i);
                if (a.name.isEmpty())
                    problems << QStringLiteral("%1: argument %2 has no name").arg(what).arg(i);
                if (a.type.isEmpty())
                    problems << QStringLiteral("%1: argument %2 has no type").arg(what).arg(i);
            }
        }
    }
    return problems;
}

QStringList interfaceDifferences(const Interface &expected, const Interface &actual)
{
    QStringList differences;
    auto describe = [](const Member &m) {
        QStringList args;
        for (const Arg &a : m.args)
            args << QStringLiteral("%1 %2 %3").arg(a.direction, a.type, a.name);
        return QStringLiteral("%1 %2(%3)").arg(kindName(m.kind), m.name, args.join(QLatin1String(", ")));
    };
    for (const Member &want : expected.members) {
        const Member *have = actual.find(want.kind, want.name);
        if (!have) {
            differences << QStringLiteral("%1: missing %2").arg(expected.name, describe(want));
            continue;
        }
        bool same = want.args.size() == have->args.size();
        for (qsizetype i = 0; same && i < want.args.size(); ++i) {
            const Arg &w = want.args.at(i);
            const Arg &h = have->args.at(i);
            same = w.name == h.name && w.type == h.type && w.direction == h.direction;
        }
        if (!same)
            differences << QStringLiteral("%1: %2 served as %3").arg(expected.name, describe(want), describe(*have));
    }
    for (const Member &have : actual.members)
        if (!expected.find(have.kind, have.name))
            differences << QStringLiteral("%1: extra %2").arg(expected.name, describe(have));
    return differences;
}

std::optional<QByteArray> withQtTypeNames(const QByteArray &text, QMap<QString, QString> types, QString *error)
{
    types.insert(QStringLiteral("a{sv}"), types.value(QStringLiteral("a{sv}"), QStringLiteral("QVariantMap")));
    types.insert(QStringLiteral("aa{sv}"), types.value(QStringLiteral("aa{sv}"), QStringLiteral("QList<QVariantMap>")));

    QXmlStreamReader in(text);
    QByteArray out;
    QXmlStreamWriter writer(&out);
    QString memberKind; // "method" or "signal" while inside one
    int ins = 0, outs = 0;
    QString pendingAnnotation, pendingType; // written once the arg element is closed
    auto annotate = [&](const QString &name, const QString &type) {
        writer.writeEmptyElement(QStringLiteral("annotation"));
        writer.writeAttribute(QStringLiteral("name"), name);
        writer.writeAttribute(QStringLiteral("value"), type);
    };
    while (!in.atEnd()) {
        switch (in.readNext()) {
        case QXmlStreamReader::StartDocument:
            writer.writeStartDocument();
            break;
        case QXmlStreamReader::DTD:
            writer.writeDTD(in.text().toString());
            break;
        case QXmlStreamReader::StartElement: {
            const QString name = in.name().toString();
            writer.writeStartElement(name);
            writer.writeAttributes(in.attributes());
            const QString type = in.attributes().value(QLatin1String("type")).toString();
            if (name == QLatin1String("method") || name == QLatin1String("signal")) {
                memberKind = name;
                ins = outs = 0;
            } else if (name == QLatin1String("arg") && !memberKind.isEmpty()) {
                const bool isOut = memberKind == QLatin1String("signal") ||
                                   in.attributes().value(QLatin1String("direction")) == QLatin1String("out");
                const int index = isOut ? outs++ : ins++;
                if (types.contains(type)) {
                    pendingAnnotation = QStringLiteral("%1.%2%3").arg(QLatin1String(kQtTypeName), isOut ? QLatin1String("Out") : QLatin1String("In")).arg(index);
                    pendingType = types.value(type);
                }
            } else if (name == QLatin1String("property") && types.contains(type)) {
                annotate(QLatin1String(kQtTypeName), types.value(type));
            }
            break;
        }
        case QXmlStreamReader::EndElement:
            writer.writeEndElement();
            if (in.name() == QLatin1String("arg") && !pendingAnnotation.isEmpty()) {
                annotate(pendingAnnotation, pendingType);
                pendingAnnotation.clear();
            } else if (in.name() == QLatin1String("method") || in.name() == QLatin1String("signal")) {
                memberKind.clear();
            }
            break;
        case QXmlStreamReader::Characters:
            writer.writeCharacters(in.text().toString());
            break;
        case QXmlStreamReader::Comment:
            writer.writeComment(in.text().toString());
            break;
        case QXmlStreamReader::EndDocument:
            writer.writeEndDocument();
            break;
        default:
            break;
        }
    }
    if (in.hasError()) {
        *error = position(in) + in.errorString();
        return std::nullopt;
    }
    return out;
}

} // namespace rv::dbus
