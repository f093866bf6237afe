#include "AtSpiGuard.h"

#include <QAccessible>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QEvent>
#include <QHash>
#include <QLatin1String>
#include <QMetaType>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>
#include <QXmlStreamReader>

#include <optional>

namespace {

// The name Qt gives its connection to the accessibility bus, and the path
// below which its bridge answers for the application's root object and every
// accessible object: one virtual object that handles the whole subtree.
constexpr char kBridgeConnection[] = "a11y";
constexpr char kAccessiblePath[] = "/org/a11y/atspi/accessible";

constexpr char kProperties[] = "org.freedesktop.DBus.Properties";
constexpr char kAtSpiPrefix[] = "org.a11y.atspi.";
constexpr char kTable[] = "org.a11y.atspi.Table";
constexpr char kValue[] = "org.a11y.atspi.Value";

// What an object's introspection says of one of its interfaces.
struct TInterfaceShape {
    // The arguments each method takes, by the method's name.
    QHash<QString, int> InArguments;
    // In the order the introspection lists them.
    QStringList Properties;
    QSet<QString> Writable;
};

using TShapes = QHash<QString, TInterfaceShape>;

// The interfaces in the bridge's introspection of one object, by name; none
// for a path with no object. The bridge writes only the <interface>
// elements, so they are read inside a node of their own (a whole document is
// read as it is). Arguments without a direction are arguments in, as D-Bus
// introspection has it for methods.
TShapes ReadIntrospection(const QString& xml)
{
    TShapes interfaces;
    const QString start = xml.trimmed().left(5);
    const bool document = start.startsWith(QLatin1String("<?")) || start.startsWith(QLatin1String("<!"))
                          || start == QLatin1String("<node");
    QXmlStreamReader reader(document ? xml : QStringLiteral("<node>") + xml + QStringLiteral("</node>"));
    QString interface;
    QString method;
    while (!reader.atEnd()) {
        const QXmlStreamReader::TokenType token = reader.readNext();
        if (token == QXmlStreamReader::EndElement) {
            if (reader.name() == QLatin1String("interface"))
                interface.clear();
            else if (reader.name() == QLatin1String("method"))
                method.clear();
            continue;
        }
        if (token != QXmlStreamReader::StartElement)
            continue;
        const QXmlStreamAttributes attributes = reader.attributes();
        const QString name = attributes.value(QLatin1String("name")).toString();
        if (reader.name() == QLatin1String("interface")) {
            interface = name;
            interfaces[interface];
        } else if (interface.isNull()) {
            continue;
        } else if (reader.name() == QLatin1String("method")) {
            method = name;
            interfaces[interface].InArguments[method] = 0;
        } else if (reader.name() == QLatin1String("property")) {
            interfaces[interface].Properties.append(name);
            if (attributes.value(QLatin1String("access")) == QLatin1String("readwrite")
                || attributes.value(QLatin1String("access")) == QLatin1String("write"))
                interfaces[interface].Writable.insert(name);
        } else if (!method.isNull() && reader.name() == QLatin1String("arg")
                   && attributes.value(QLatin1String("direction")) != QLatin1String("out")) {
            ++interfaces[interface].InArguments[method];
        }
    }
    return interfaces;
}

bool Refuse(const QDBusMessage& message, const QDBusConnection& connection, QDBusError::ErrorType error,
            const QString& text)
{
    connection.send(message.createErrorReply(error, text));
    return true;
}

// Stands in the bridge's place on the accessibility bus and hands the bridge
// only calls it can take (AtSpiGuard.h says which it cannot).
class TAtSpiGuard final : public QDBusVirtualObject {
public:
    // The guard is the bridge's child and goes when the bridge goes; the bus
    // connection forgets a registered object when it is destroyed.
    explicit TAtSpiGuard(QDBusVirtualObject* bridge)
        : QDBusVirtualObject(bridge)
        , FBridge(bridge)
    {
    }

    QString introspect(const QString& path) const override { return FBridge->introspect(path); }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override
    {
        const QString interface = message.interface();
        if (interface == QLatin1String(kProperties))
            return HandleProperties(message, connection);
        // Introspection, Peer and calls without an interface the bridge
        // does not take, whatever their arguments; Qt answers them.
        if (!interface.startsWith(QLatin1String(kAtSpiPrefix)))
            return FBridge->handleMessage(message, connection);

        const TShapes interfaces = ReadIntrospection(FBridge->introspect(message.path()));
        if (interfaces.isEmpty())
            return FBridge->handleMessage(message, connection); // no object: the bridge says so
        const auto shape = interfaces.constFind(interface);
        if (shape == interfaces.constEnd())
            return Refuse(message, connection, QDBusError::UnknownInterface,
                          QStringLiteral("%1 has no interface %2").arg(message.path(), interface));
        const QString member = message.member();
        // A method the bridge does not declare takes no arguments there, or
        // is one it does not have and says so.
        const int needed = shape->InArguments.value(member, 0);
        if (message.arguments().size() < needed)
            return Refuse(message, connection, QDBusError::InvalidArgs,
                          QStringLiteral("Too few arguments for %1.%2: %3 needed, %4 given")
                              .arg(interface, member)
                              .arg(needed)
                              .arg(message.arguments().size()));
        if (interface == QLatin1String(kValue) && member == QLatin1String("SetCurrentValue"))
            return SetCurrentValue(message, connection);
        // The bridge takes a method "Set" + a property's name for that
        // property's Set and reads the value third; only Properties.Set
        // carries it there.
        if (!shape->InArguments.contains(member) && member.startsWith(QLatin1String("Set"))
            && shape->Writable.contains(member.mid(3)))
            return Refuse(message, connection, QDBusError::UnknownMethod,
                          QStringLiteral("%1 has no method %2").arg(interface, member));
        if (interface == QLatin1String(kTable) && !NamesCellInTable(message, connection))
            return Refuse(message, connection, QDBusError::InvalidArgs,
                          QStringLiteral("%1.%2: no such cell").arg(interface, member));
        return FBridge->handleMessage(message, connection);
    }

private:
    // Get and Set of a property the object's interface lists (Set only of
    // one it may write), GetAll answered here; anything else refused.
    bool HandleProperties(const QDBusMessage& message, const QDBusConnection& connection)
    {
        const QString member = message.member();
        const QVariantList arguments = message.arguments();
        const int needed = member == QLatin1String("GetAll") ? 1 : member == QLatin1String("Set") ? 3 : 2;
        if (arguments.size() < needed)
            return Refuse(message, connection, QDBusError::InvalidArgs,
                          QStringLiteral("Too few arguments for %1.%2: %3 needed, %4 given")
                              .arg(QLatin1String(kProperties), member)
                              .arg(needed)
                              .arg(arguments.size()));
        const QString interface = arguments.at(0).toString();
        const QString path = message.path();
        const TShapes interfaces = ReadIntrospection(FBridge->introspect(path));
        if (interfaces.isEmpty())
            return Refuse(message, connection, QDBusError::UnknownObject,
                          QStringLiteral("No object at %1").arg(path));
        const auto shape = interfaces.constFind(interface);
        if (shape == interfaces.constEnd())
            return Refuse(message, connection, QDBusError::UnknownInterface,
                          QStringLiteral("%1 has no interface %2").arg(path, interface));
        if (member == QLatin1String("GetAll"))
            return AnswerGetAll(message, connection, interface, *shape);

        const QString property = arguments.at(1).toString();
        if (member != QLatin1String("Get") && member != QLatin1String("Set"))
            return Refuse(message, connection, QDBusError::UnknownMethod,
                          QStringLiteral("%1 has no method %2").arg(QLatin1String(kProperties), member));
        if (!shape->Properties.contains(property))
            return Refuse(message, connection, QDBusError::UnknownProperty,
                          QStringLiteral("%1 has no property %2").arg(interface, property));
        if (member == QLatin1String("Set") && !shape->Writable.contains(property))
            return Refuse(message, connection, QDBusError::PropertyReadOnly,
                          QStringLiteral("%1.%2 cannot be set").arg(interface, property));
        return FBridge->handleMessage(message, connection);
    }

    // GetAll, made of the bridge's own Get for each property the object's
    // introspection lists for the interface. A call to our own bus name is
    // delivered here, in this thread, at once (Qt's local loop), through this
    // guard to the bridge, so each value is what Get answers. A property the
    // bridge cannot read is left out, as GetAll leaves out properties that
    // cannot be read.
    static bool AnswerGetAll(const QDBusMessage& message, const QDBusConnection& connection,
                             const QString& interface, const TInterfaceShape& shape)
    {
        QVariantMap values;
        for (const QString& property : shape.Properties) {
            if (std::optional<QVariant> value = OwnProperty(connection, message.path(), interface, property))
                values.insert(property, *value);
        }
        connection.send(message.createReply(QVariant(values)));
        return true;
    }

    // The value of a property of the object at path, as Get answers it;
    // none when Get fails.
    static std::optional<QVariant> OwnProperty(const QDBusConnection& connection, const QString& path,
                                               const QString& interface, const QString& property)
    {
        QDBusMessage get = QDBusMessage::createMethodCall(connection.baseService(), path,
                                                          QLatin1String(kProperties), QStringLiteral("Get"));
        get << interface << property;
        const QDBusMessage reply = connection.call(get);
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
            return std::nullopt;
        const QVariant value = reply.arguments().constFirst();
        if (value.metaType() == QMetaType::fromType<QDBusVariant>())
            return qvariant_cast<QDBusVariant>(value).variant();
        return value;
    }

    // The bridge's Value.SetCurrentValue reads the value as the third
    // argument, as Properties.Set(Value, CurrentValue, value) carries it, and
    // the method has one: the call is made as that Set, which the bridge
    // reads right.
    static bool SetCurrentValue(const QDBusMessage& message, const QDBusConnection& connection)
    {
        if (message.arguments().isEmpty())
            return Refuse(message, connection, QDBusError::InvalidArgs,
                          QStringLiteral("%1.SetCurrentValue takes the value").arg(QLatin1String(kValue)));
        QDBusMessage set = QDBusMessage::createMethodCall(connection.baseService(), message.path(),
                                                          QLatin1String(kProperties), QStringLiteral("Set"));
        set << QLatin1String(kValue) << QStringLiteral("CurrentValue")
            << QVariant::fromValue(QDBusVariant(message.arguments().constFirst()));
        const QDBusMessage reply = connection.call(set);
        if (reply.type() == QDBusMessage::ErrorMessage)
            connection.send(message.createErrorReply(reply.errorName(), reply.errorMessage()));
        else
            connection.send(message.createReply());
        return true;
    }

    // The bridge uses the cell some Table methods name without looking
    // whether the table has it. False when the call names a cell outside
    // the table; true for every other call.
    static bool NamesCellInTable(const QDBusMessage& message, const QDBusConnection& connection)
    {
        const QString member = message.member();
        const bool rowAndColumn = member == QLatin1String("IsSelected")
                                  || member == QLatin1String("GetRowExtentAt")
                                  || member == QLatin1String("GetColumnExtentAt");
        const bool rowOnly = member == QLatin1String("GetRowHeader");
        const bool index = member == QLatin1String("GetRowColumnExtentsAtIndex");
        if (!rowAndColumn && !rowOnly && !index)
            return true;
        const QVariantList arguments = message.arguments();
        if (arguments.size() < (rowAndColumn ? 2 : 1))
            return false;
        const auto rows =
            OwnProperty(connection, message.path(), QLatin1String(kTable), QStringLiteral("NRows"));
        const auto columns =
            OwnProperty(connection, message.path(), QLatin1String(kTable), QStringLiteral("NColumns"));
        if (!rows || !columns)
            return false;
        const qlonglong rowCount = rows->toLongLong();
        const qlonglong columnCount = columns->toLongLong();
        const qlonglong first = arguments.at(0).toLongLong();
        if (index)
            // Without columns the bridge looks at no cell.
            return columnCount <= 0 || (first >= 0 && first < rowCount * columnCount);
        if (first < 0 || first >= rowCount || columnCount <= 0)
            return false;
        if (rowOnly)
            return true;
        const qlonglong column = arguments.at(1).toLongLong();
        return column >= 0 && column < columnCount;
    }

    QDBusVirtualObject* FBridge;
};

// Puts the guard in the bridge's place once the bridge has registered its
// objects on the accessibility bus; does nothing before that, where there is
// no bridge, or when the guard is in place already.
void GuardBridge()
{
    QDBusConnection connection{QString::fromLatin1(kBridgeConnection)};
    if (!connection.isConnected())
        return;
    const QString path = QLatin1String(kAccessiblePath);
    auto* bridge = qobject_cast<QDBusVirtualObject*>(connection.objectRegisteredAt(path));
    if (!bridge || dynamic_cast<TAtSpiGuard*>(bridge))
        return;
    auto* guard = new TAtSpiGuard(bridge);
    connection.unregisterObject(path);
    if (!connection.registerVirtualObject(path, guard, QDBusConnection::SubPath)) {
        // Someone else took the path in between: leave the bridge as it was.
        delete guard;
        connection.registerVirtualObject(path, bridge, QDBusConnection::SubPath);
    }
}

// The bridge connects to the accessibility bus when assistive technology
// turns up (at once, with QT_LINUX_ACCESSIBILITY_ALWAYS_ON) after the window
// is first shown: it tells the activation observers, registers its objects
// and announces the application to the registry, waiting for the answer.
// The guard takes the bridge's place from the event loop right after that.
// Qt settles which object a call goes to when the call arrives, so a call
// that arrives while the bridge waits for the registry's answer (a fraction
// of a millisecond, once) still goes to the bridge unguarded; every later
// call meets the guard.
//
// The observer is the application's child and lives as long as it.
class TActivationObserver final : public QObject, public QAccessible::ActivationObserver {
public:
    explicit TActivationObserver(QObject* application)
        : QObject(application)
    {
        QAccessible::installActivationObserver(this);
    }
    ~TActivationObserver() override { QAccessible::removeActivationObserver(this); }

    void accessibilityActiveChanged(bool active) override
    {
        if (active)
            QCoreApplication::postEvent(this, new QEvent(GuardEvent()));
    }

protected:
    bool event(QEvent* event) override
    {
        if (event->type() != GuardEvent())
            return QObject::event(event);
        GuardBridge();
        return true;
    }

private:
    static QEvent::Type GuardEvent()
    {
        static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
        return type;
    }
};

} // namespace

void InstallAtSpiGuard()
{
    QCoreApplication* application = QCoreApplication::instance();
    if (!application)
        return;
    new TActivationObserver(application);
    GuardBridge();
}
