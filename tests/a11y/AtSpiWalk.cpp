// The panel's accessible objects on a real accessibility bus, asked what
// assistive technology asks them. run-a11y.sh starts a private session bus,
// the accessibility bus with its registry, and the relaydesk executable on
// Xvfb with accessibility on; this program finds the panel through the
// registry by its process id (RELAYDESK_PANEL_PID), walks every object from
// its root through GetChildren, and checks that every object answers GetAll
// for each interface it lists, that calls Qt's bridge cannot take are
// refused instead of ending the panel, and that what worked before (the
// log's text, the controls' names) still does.
#include "CaseName.h"
#include "QtPrinters.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QHash>
#include <QProcess>
#include <QSet>
#include <QThread>
#include <QVariant>
#include <QXmlStreamReader>

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <iostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace {

// How long a D-Bus call, xdotool or the focus's move is waited for at most:
// each ends when its answer comes, so this is only a guard against a hang,
// long enough for a machine whose every core is busy.
constexpr int kCallTimeoutMs = 30000;
// For the accessibility bus and the panel to be there.
constexpr int kStartTimeoutMs = 40000;
// The panel's window has well under a hundred objects: a walk that reaches
// this many has found a tree that does not end.
constexpr std::size_t kMaxObjects = 2000;

const QString kRootPath = QStringLiteral("/org/a11y/atspi/accessible/root");
const QString kNullPath = QStringLiteral("/org/a11y/atspi/null");
const QString kAtSpi = QStringLiteral("org.a11y.atspi.");
const QString kAccessible = QStringLiteral("org.a11y.atspi.Accessible");
const QString kAction = QStringLiteral("org.a11y.atspi.Action");
const QString kApplication = QStringLiteral("org.a11y.atspi.Application");
const QString kComponent = QStringLiteral("org.a11y.atspi.Component");
const QString kEditableText = QStringLiteral("org.a11y.atspi.EditableText");
const QString kTable = QStringLiteral("org.a11y.atspi.Table");
const QString kText = QStringLiteral("org.a11y.atspi.Text");
const QString kValue = QStringLiteral("org.a11y.atspi.Value");
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");
const QString kWalkConnection = QStringLiteral("walk");

std::string Std(const QString& text)
{
    return text.toStdString();
}

// A D-Bus value as text, the same for the same value however it came (as a
// variant of Get or as a value of GetAll): strings quoted, object paths
// marked, containers spelled out. Reads a QDBusArgument to its end.
QString Show(const QVariant& value);

QString ShowArgument(const QDBusArgument& argument)
{
    QStringList parts;
    switch (argument.currentType()) {
    case QDBusArgument::StructureType:
        argument.beginStructure();
        while (!argument.atEnd())
            parts << ShowArgument(argument);
        argument.endStructure();
        return u'(' + parts.join(QStringLiteral(", ")) + u')';
    case QDBusArgument::ArrayType:
        argument.beginArray();
        while (!argument.atEnd())
            parts << ShowArgument(argument);
        argument.endArray();
        return u'[' + parts.join(QStringLiteral(", ")) + u']';
    case QDBusArgument::MapType:
        argument.beginMap();
        while (!argument.atEnd()) {
            argument.beginMapEntry();
            const QString key = ShowArgument(argument);
            parts << key + QStringLiteral(": ") + ShowArgument(argument);
            argument.endMapEntry();
        }
        argument.endMap();
        parts.sort();
        return u'{' + parts.join(QStringLiteral(", ")) + u'}';
    case QDBusArgument::BasicType:
    case QDBusArgument::VariantType:
        return Show(argument.asVariant());
    case QDBusArgument::MapEntryType:
    case QDBusArgument::UnknownType:
        break;
    }
    return QStringLiteral("?");
}

QString Show(const QVariant& value)
{
    const QMetaType type = value.metaType();
    if (type == QMetaType::fromType<QDBusArgument>())
        return ShowArgument(qvariant_cast<QDBusArgument>(value));
    if (type == QMetaType::fromType<QDBusVariant>())
        return u'<' + Show(qvariant_cast<QDBusVariant>(value).variant()) + u'>';
    if (type == QMetaType::fromType<QDBusObjectPath>())
        return QStringLiteral("o:") + qvariant_cast<QDBusObjectPath>(value).path();
    if (type == QMetaType::fromType<QString>())
        return u'"' + value.toString() + u'"';
    if (type == QMetaType::fromType<QStringList>())
        return u'[' + value.toStringList().join(QStringLiteral(", ")) + u']';
    return QString::fromLatin1(type.name()) + u':' + value.toString();
}

// The (bus name, object path) pairs of an a(so) reply.
std::vector<std::pair<QString, QString>> References(const QVariant& value)
{
    std::vector<std::pair<QString, QString>> references;
    const auto argument = qvariant_cast<QDBusArgument>(value);
    argument.beginArray();
    while (!argument.atEnd()) {
        QString name;
        QDBusObjectPath path;
        argument.beginStructure();
        argument >> name >> path;
        argument.endStructure();
        references.emplace_back(name, path.path());
    }
    argument.endArray();
    return references;
}

// One accessible object as the walk found it.
struct TObject {
    QString Path;
    // The object whose GetChildren gave this one; empty for the root.
    QString Parent;
    QString Role;
    QString Name;
    // The AT-SPI interfaces the object lists, in GetInterfaces and in its
    // introspection together.
    QStringList Interfaces;
    // The properties its introspection lists, by interface.
    QHash<QString, QStringList> Properties;

    bool Has(const QString& interface) const { return Interfaces.contains(interface); }
};

// The AT-SPI interfaces and their properties in an introspection.
void ReadIntrospection(const QString& xml, TObject& object)
{
    QXmlStreamReader reader(xml);
    QString interface;
    while (!reader.atEnd()) {
        if (reader.readNext() != QXmlStreamReader::StartElement)
            continue;
        const QString name = reader.attributes().value(QLatin1String("name")).toString();
        if (reader.name() == QLatin1String("interface")) {
            interface = name.startsWith(kAtSpi) ? name : QString();
            if (!interface.isEmpty() && !object.Interfaces.contains(interface)) {
                object.Interfaces << interface;
                object.Properties[interface];
            }
        } else if (reader.name() == QLatin1String("property") && !interface.isEmpty()) {
            object.Properties[interface] << name;
        }
    }
}

// The panel on the accessibility bus and every object it exposes, found once
// for all tests.
struct TPanel {
    // The panel's unique name on the accessibility bus.
    QString Name;
    std::vector<TObject> Objects;
    // Why the panel or its objects could not be had; empty when they were.
    std::string Failure;

    static QDBusConnection Bus() { return QDBusConnection(kWalkConnection); }

    QDBusMessage Call(const QString& path, const QString& interface, const QString& member,
                      const QVariantList& arguments = {}) const
    {
        QDBusMessage call = QDBusMessage::createMethodCall(Name, path, interface, member);
        call.setArguments(arguments);
        return Bus().call(call, QDBus::Block, kCallTimeoutMs);
    }

    // Get of a property: the reply holds its value in a variant (Unwrapped).
    QDBusMessage Get(const QString& path, const QString& interface, const QString& property) const
    {
        return Call(path, kProperties, QStringLiteral("Get"), {interface, property});
    }

    // Whether the panel still answers: its root's role.
    testing::AssertionResult Answers() const
    {
        const QDBusMessage reply = Call(kRootPath, kAccessible, QStringLiteral("GetRole"));
        if (reply.type() == QDBusMessage::ReplyMessage)
            return testing::AssertionSuccess();
        return testing::AssertionFailure()
               << "the panel does not answer: " << Std(reply.errorName()) << " " << Std(reply.errorMessage());
    }

    const TObject* Find(const std::function<bool(const TObject&)>& wanted) const
    {
        for (const TObject& object : Objects)
            if (wanted(object))
                return &object;
        return nullptr;
    }
};

QDBusVariant Unwrapped(const QDBusMessage& reply)
{
    return reply.arguments().isEmpty() ? QDBusVariant()
                                       : qvariant_cast<QDBusVariant>(reply.arguments().first());
}

std::string CallFailure(const char* what, const QString& path, const QDBusMessage& reply)
{
    return std::string(what) + " on " + Std(path) + ": " + Std(reply.errorName()) + " "
           + Std(reply.errorMessage());
}

// The accessibility bus's address, from org.a11y.Bus on the session bus, as
// Qt's bridge asks for it.
QString AccessibilityBusAddress(const QDeadlineTimer& deadline)
{
    const QDBusConnection session = QDBusConnection::sessionBus();
    while (session.isConnected() && !deadline.hasExpired()) {
        const QDBusMessage call =
            QDBusMessage::createMethodCall(QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
                                           QStringLiteral("org.a11y.Bus"), QStringLiteral("GetAddress"));
        const QDBusMessage reply = session.call(call, QDBus::Block, kCallTimeoutMs);
        if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty())
            return reply.arguments().first().toString();
        QThread::msleep(100);
    }
    return QString();
}

// The panel's bus name: the application the registry holds whose process is
// the panel's, once its window is among the root's children.
QString FindPanel(uint pid, const QDeadlineTimer& deadline)
{
    QDBusConnection bus = TPanel::Bus();
    while (!deadline.hasExpired()) {
        const QDBusMessage call = QDBusMessage::createMethodCall(
            QStringLiteral("org.a11y.atspi.Registry"), kRootPath, kAccessible, QStringLiteral("GetChildren"));
        const QDBusMessage reply = bus.call(call, QDBus::Block, kCallTimeoutMs);
        if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
            for (const auto& [name, path] : References(reply.arguments().first())) {
                const QDBusReply<uint> owner = bus.interface()->servicePid(name);
                if (!owner.isValid() || owner.value() != pid)
                    continue;
                TPanel probe;
                probe.Name = name;
                const QDBusMessage count = probe.Get(kRootPath, kAccessible, QStringLiteral("ChildCount"));
                if (count.type() == QDBusMessage::ReplyMessage && Unwrapped(count).variant().toInt() > 0)
                    return name;
            }
        }
        QThread::msleep(100);
    }
    return QString();
}

// Every object from the root, breadth first, as GetChildren gives them.
void Walk(TPanel& panel)
{
    // Paths with their parents.
    std::deque<std::pair<QString, QString>> waiting{{kRootPath, QString()}};
    QSet<QString> seen{kRootPath};
    while (!waiting.empty()) {
        if (panel.Objects.size() >= kMaxObjects) {
            panel.Failure = "the walk found more than " + std::to_string(kMaxObjects) + " objects";
            return;
        }
        TObject object;
        std::tie(object.Path, object.Parent) = waiting.front();
        waiting.pop_front();

        const QDBusMessage introspection = panel.Call(
            object.Path, QStringLiteral("org.freedesktop.DBus.Introspectable"), QStringLiteral("Introspect"));
        const QDBusMessage interfaces = panel.Call(object.Path, kAccessible, QStringLiteral("GetInterfaces"));
        const QDBusMessage role = panel.Call(object.Path, kAccessible, QStringLiteral("GetRoleName"));
        const QDBusMessage name = panel.Get(object.Path, kAccessible, QStringLiteral("Name"));
        const QDBusMessage children = panel.Call(object.Path, kAccessible, QStringLiteral("GetChildren"));
        for (const auto& [what, reply] : {std::pair{"Introspect", &introspection},
                                          {"GetInterfaces", &interfaces},
                                          {"GetRoleName", &role},
                                          {"Get Name", &name},
                                          {"GetChildren", &children}}) {
            if (reply->type() != QDBusMessage::ReplyMessage || reply->arguments().isEmpty()) {
                panel.Failure = CallFailure(what, object.Path, *reply);
                return;
            }
        }
        for (const QString& interface : interfaces.arguments().first().toStringList()) {
            if (!object.Interfaces.contains(interface))
                object.Interfaces << interface;
        }
        ReadIntrospection(introspection.arguments().first().toString(), object);
        object.Role = role.arguments().first().toString();
        object.Name = Unwrapped(name).variant().toString();
        for (const auto& [bus, path] : References(children.arguments().first())) {
            if (bus != panel.Name) {
                panel.Failure = Std(object.Path) + " has a child on another bus name: " + Std(bus);
                return;
            }
            if (path != kNullPath && !seen.contains(path)) {
                seen.insert(path);
                waiting.emplace_back(path, object.Path);
            }
        }
        std::cout << Std(object.Path) << "  " << Std(object.Role) << "  \"" << Std(object.Name) << "\"  "
                  << Std(object.Interfaces.join(u' ')) << "\n";
        panel.Objects.push_back(std::move(object));
    }
}

TPanel FindAndWalk()
{
    TPanel panel;
    bool ok = false;
    const uint pid = qEnvironmentVariable("RELAYDESK_PANEL_PID").toUInt(&ok);
    if (!ok) {
        panel.Failure = "RELAYDESK_PANEL_PID is not set (run-a11y.sh starts the panel and sets it)";
        return panel;
    }
    const QDeadlineTimer deadline(kStartTimeoutMs);
    const QString address = AccessibilityBusAddress(deadline);
    if (address.isEmpty()) {
        panel.Failure = "org.a11y.Bus gave no accessibility bus address on the session bus";
        return panel;
    }
    if (!QDBusConnection::connectToBus(address, kWalkConnection).isConnected()) {
        panel.Failure = "cannot connect to the accessibility bus at " + Std(address);
        return panel;
    }
    panel.Name = FindPanel(pid, deadline);
    if (panel.Name.isEmpty()) {
        panel.Failure = "the panel (process " + std::to_string(pid)
                        + ") did not come up on the accessibility bus within "
                        + std::to_string(kStartTimeoutMs / 1000) + " s";
        return panel;
    }
    Walk(panel);
    return panel;
}

const TPanel& Panel()
{
    static const TPanel panel = FindAndWalk();
    return panel;
}

#define ASSERT_PANEL()                                                                                       \
    do {                                                                                                     \
        ASSERT_TRUE(Panel().Failure.empty()) << Panel().Failure;                                             \
    } while (false)

// Objects of the panel the tests look at.
enum class ETarget { Root, Window, Log, CheckBox, Table };

const TObject* Target(ETarget target)
{
    const TPanel& panel = Panel();
    switch (target) {
    case ETarget::Root:
        return panel.Objects.empty() ? nullptr : &panel.Objects.front();
    case ETarget::Window:
        return panel.Find([](const TObject& o) { return o.Parent == kRootPath; });
    case ETarget::Log:
        // The log reads as text and cannot be edited; the ID boxes can.
        return panel.Find([](const TObject& o) { return o.Has(kText) && !o.Has(kEditableText); });
    case ETarget::CheckBox:
        return panel.Find([](const TObject& o) { return o.Role == QLatin1String("check box"); });
    case ETarget::Table:
        return panel.Find([](const TObject& o) { return o.Has(kTable); });
    }
    return nullptr;
}

// ---- The tree ----

TEST(AtSpiTree, TheWalkReachesTheWindowAndItsControls)
{
    ASSERT_PANEL();
    const TPanel& panel = Panel();
    ASSERT_FALSE(panel.Objects.empty());
    EXPECT_EQ(panel.Objects.front().Role, QStringLiteral("application"));
    EXPECT_TRUE(panel.Objects.front().Has(kApplication));
    // One window, the root's only child, named by its caption.
    const TObject* window = Target(ETarget::Window);
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->Name.startsWith(QStringLiteral("relaydesk"))) << Std(window->Name);
    EXPECT_EQ(std::count_if(panel.Objects.begin(), panel.Objects.end(),
                            [](const TObject& o) { return o.Parent == kRootPath; }),
              1);
    int checkBoxes = 0;
    for (const TObject& object : panel.Objects)
        checkBoxes += object.Role == QLatin1String("check box") ? 1 : 0;
    EXPECT_EQ(checkBoxes, 16) << "the sixteen relay boxes";
}

// GetAll on every object for every interface it lists: the call that ended
// the panel in Qt's bridge. Each answer must hold what Get gives for each
// property the object lists, and nothing else.
TEST(AtSpiTree, GetAllAnswersOnEveryObjectForEveryInterfaceItLists)
{
    ASSERT_PANEL();
    const TPanel& panel = Panel();
    int calls = 0;
    for (const TObject& object : panel.Objects) {
        for (const QString& interface : object.Interfaces) {
            SCOPED_TRACE(Std(object.Path + u' ' + interface));
            const QDBusMessage all =
                panel.Call(object.Path, kProperties, QStringLiteral("GetAll"), {interface});
            ++calls;
            ASSERT_EQ(all.type(), QDBusMessage::ReplyMessage)
                << Std(all.errorName()) << " " << Std(all.errorMessage());
            ASSERT_EQ(all.signature(), QStringLiteral("a{sv}"));
            const QVariantMap values = qdbus_cast<QVariantMap>(all.arguments().first());
            const QStringList listed = object.Properties.value(interface);
            for (auto it = values.constBegin(); it != values.constEnd(); ++it)
                EXPECT_TRUE(listed.contains(it.key()))
                    << "GetAll gave a property not listed: " << Std(it.key());
            for (const QString& property : listed) {
                const QDBusMessage one = panel.Get(object.Path, interface, property);
                if (one.type() != QDBusMessage::ReplyMessage) {
                    EXPECT_FALSE(values.contains(property))
                        << Std(property) << ": Get fails, GetAll gives it";
                    continue;
                }
                ASSERT_TRUE(values.contains(property)) << Std(property) << ": Get gives it, GetAll does not";
                EXPECT_EQ(Show(values.value(property)), Show(Unwrapped(one).variant())) << Std(property);
            }
        }
        ASSERT_TRUE(panel.Answers()) << "after " << Std(object.Path);
    }
    std::cout << calls << " GetAll calls on " << panel.Objects.size() << " objects\n";
    // The root lists the Application interface, with the toolkit's name.
    const QDBusMessage application =
        panel.Call(kRootPath, kProperties, QStringLiteral("GetAll"), {kApplication});
    ASSERT_EQ(application.type(), QDBusMessage::ReplyMessage);
    EXPECT_EQ(qdbus_cast<QVariantMap>(application.arguments().first())
                  .value(QStringLiteral("ToolkitName"))
                  .toString(),
              QStringLiteral("Qt"));
}

// ---- Calls Qt's bridge cannot take ----

struct TRefusedCall {
    std::string Name;
    ETarget To;
    QString Interface;
    QString Member;
    QVariantList Arguments;
    // The D-Bus error the call is answered with, after
    // org.freedesktop.DBus.Error.
    QString Error;

    friend void PrintTo(const TRefusedCall& call, std::ostream* out) { *out << call.Name; }
};

class RefusedCall : public testing::TestWithParam<TRefusedCall> {};

TEST_P(RefusedCall, IsAnsweredWithAnErrorAndThePanelLives)
{
    ASSERT_PANEL();
    const TRefusedCall& c = GetParam();
    const TObject* object = Target(c.To);
    ASSERT_NE(object, nullptr) << "no such object in the walk";
    const QDBusMessage reply = Panel().Call(object->Path, c.Interface, c.Member, c.Arguments);
    EXPECT_EQ(reply.type(), QDBusMessage::ErrorMessage);
    EXPECT_EQ(reply.errorName(), QStringLiteral("org.freedesktop.DBus.Error.") + c.Error)
        << Std(reply.errorMessage());
    EXPECT_TRUE(Panel().Answers());
}

const QString kIdProperty = QStringLiteral("Id");

INSTANTIATE_TEST_SUITE_P(
    AtSpiTree, RefusedCall,
    testing::Values(
        TRefusedCall{"GetAllWithoutInterface", ETarget::Window, kProperties, "GetAll", {}, "InvalidArgs"},
        TRefusedCall{
            "GetWithoutPropertyName", ETarget::Window, kProperties, "Get", {kAccessible}, "InvalidArgs"},
        TRefusedCall{
            "SetWithoutValue", ETarget::Root, kProperties, "Set", {kApplication, kIdProperty}, "InvalidArgs"},
        TRefusedCall{"GetOfAMethodsName",
                     ETarget::Log,
                     kProperties,
                     "Get",
                     {kText, "BoundedRanges"},
                     "UnknownProperty"},
        TRefusedCall{"SetOfAReadOnlyProperty",
                     ETarget::Window,
                     kProperties,
                     "Set",
                     {kAccessible, "Name", QVariant::fromValue(QDBusVariant(QStringLiteral("x")))},
                     "PropertyReadOnly"},
        TRefusedCall{"GetAllOfAnInterfaceTheObjectLacks",
                     ETarget::Window,
                     kProperties,
                     "GetAll",
                     {kText},
                     "UnknownInterface"},
        TRefusedCall{"ChildWithoutIndex", ETarget::Window, kAccessible, "GetChildAtIndex", {}, "InvalidArgs"},
        TRefusedCall{"TextWithoutEnd", ETarget::Log, kText, "GetText", {0}, "InvalidArgs"},
        TRefusedCall{
            "ContainsWithoutCoordinateType", ETarget::Window, kComponent, "Contains", {0, 0}, "InvalidArgs"},
        TRefusedCall{
            "TableCallOnACheckBox", ETarget::CheckBox, kTable, "GetAccessibleAt", {0, 0}, "UnknownInterface"},
        TRefusedCall{"PropertySetterAsAMethod", ETarget::Root, kApplication, "SetId", {}, "UnknownMethod"},
        TRefusedCall{"RowOutsideTheTable", ETarget::Table, kTable, "IsSelected", {1000000, 0}, "InvalidArgs"},
        TRefusedCall{
            "ColumnOutsideTheTable", ETarget::Table, kTable, "GetRowExtentAt", {0, 99}, "InvalidArgs"},
        TRefusedCall{"IndexOutsideTheTable",
                     ETarget::Table,
                     kTable,
                     "GetRowColumnExtentsAtIndex",
                     {-1},
                     "InvalidArgs"}),
    TCaseName());

// ---- What worked before ----

// SetCurrentValue as screen readers send it (one value) moves the control:
// the bridge reads the value where only Properties.Set has it.
TEST(AtSpiTree, SetCurrentValueSetsTheValue)
{
    ASSERT_PANEL();
    const TPanel& panel = Panel();
    const TObject* slider = panel.Find([](const TObject& o) { return o.Has(kValue); });
    ASSERT_NE(slider, nullptr) << "no object with a value (the log's scroll bars)";
    const double minimum =
        Unwrapped(panel.Get(slider->Path, kValue, QStringLiteral("MinimumValue"))).variant().toDouble();
    const double maximum =
        Unwrapped(panel.Get(slider->Path, kValue, QStringLiteral("MaximumValue"))).variant().toDouble();
    const double wanted = maximum > minimum ? maximum : minimum;
    const QDBusMessage set = panel.Call(slider->Path, kValue, QStringLiteral("SetCurrentValue"), {wanted});
    EXPECT_EQ(set.type(), QDBusMessage::ReplyMessage)
        << Std(set.errorName()) << " " << Std(set.errorMessage());
    ASSERT_TRUE(panel.Answers());
    EXPECT_EQ(Unwrapped(panel.Get(slider->Path, kValue, QStringLiteral("CurrentValue"))).variant().toDouble(),
              wanted);
}

// The log's text, through the bridge and the log's own accessible interface.
// run-a11y.sh says in RELAYDESK_A11Y_LOG what the log holds after the failed
// open at start (in English the shipped message, in Chinese the designed
// empty line); it leaves it unset where a board with the default IDs is
// plugged in, which the panel opens instead.
TEST(AtSpiTree, TheLogReadsAsText)
{
    ASSERT_PANEL();
    // Set, maybe empty: the log's text is known.
    const bool known = qEnvironmentVariableIsSet("RELAYDESK_A11Y_LOG");
    const QString expected = qEnvironmentVariable("RELAYDESK_A11Y_LOG");
    const TPanel& panel = Panel();
    const TObject* log = Target(ETarget::Log);
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(log->Role, QStringLiteral("text"));
    const int count =
        Unwrapped(panel.Get(log->Path, kText, QStringLiteral("CharacterCount"))).variant().toInt();
    const QDBusMessage all = panel.Call(log->Path, kText, QStringLiteral("GetText"), {0, -1});
    ASSERT_EQ(all.type(), QDBusMessage::ReplyMessage) << Std(all.errorMessage());
    const QString text = all.arguments().first().toString();
    EXPECT_EQ(text.size(), count);
    if (!known)
        std::cout << "a board is plugged in: the log reads \"" << Std(text) << "\"\n";
    else
        EXPECT_EQ(text, expected);
    // Line by line, as a screen reader reads it; a log of one empty line
    // (the designed empty message) has no line to read.
    if (count == 0)
        return;
    constexpr uint kLineStart = 5;
    const QDBusMessage line =
        panel.Call(log->Path, kText, QStringLiteral("GetTextAtOffset"), {std::min(3, count), kLineStart});
    ASSERT_EQ(line.type(), QDBusMessage::ReplyMessage) << Std(line.errorMessage());
    ASSERT_EQ(line.arguments().size(), 3);
    const QString first = text.section(u'\n', 0, 0);
    EXPECT_EQ(line.arguments().at(0).toString().trimmed(), first);
    EXPECT_EQ(line.arguments().at(1).toInt(), 0);
}

// Every control is named, the toolbar's picture-only buttons by their hints,
// which stay their descriptions too; the status bar's panels are named as
// well, also while they show nothing.
TEST(AtSpiTree, EveryControlHasAName)
{
    ASSERT_PANEL();
    const QStringList controls = {QStringLiteral("push button"), QStringLiteral("check box"),
                                  QStringLiteral("combo box"), QStringLiteral("text"),
                                  QStringLiteral("label")};
    QStringList unnamed;
    for (const TObject& object : Panel().Objects) {
        if (controls.contains(object.Role) && object.Name.trimmed().isEmpty())
            unnamed.append(object.Role + u' ' + object.Path);
    }
    EXPECT_EQ(unnamed, QStringList());
    QSet<QString> relayNames;
    for (const TObject& object : Panel().Objects) {
        if (object.Role == QLatin1String("check box"))
            relayNames.insert(object.Name);
    }
    EXPECT_EQ(relayNames.size(), 16) << "each relay box has a name of its own";
    const TObject* about = Panel().Find([](const TObject& o) {
        return o.Role == QLatin1String("push button")
               && (o.Name == QStringLiteral("关于") || o.Name == QStringLiteral("About"));
    });
    ASSERT_NE(about, nullptr) << "the About button";
    const QDBusMessage hint = Panel().Get(about->Path, kAccessible, QStringLiteral("Description"));
    EXPECT_EQ(Unwrapped(hint).variant().toString(), about->Name);
}

// ---- The keyboard ----

// What the focus meets at each press of Tab, as a screen reader tells it:
// the role and the name, which is the text the screen shows, in the
// language the panel was started in (RELAYDESK_A11Y_LANGUAGE: chs, the
// designed texts, or eng, the shipped English ones) also after another one
// was chosen in Options, since the window keeps its texts until the next
// start.
struct TStop {
    const char* Role;
    const char* Chinese; // UTF-8
    const char* English;
    // The key that clicks it, as its action's key binding; empty: none.
    const char* KeyBinding = "";
    // The label that it is labelled by, in each language; null: none.
    const char* LabelChinese = nullptr;
    const char* LabelEnglish = nullptr;
};

std::vector<TStop> TabStops()
{
    std::vector<TStop> stops = {
        {"push button", "打开所有继电器", "Switch all relays on", "Ctrl+1"},
        {"push button", "关闭所有继电器", "Switch all relays off", "Ctrl+0"},
        {"push button", "智能测试继电器", "Automatic relay test", "Ctrl+T"},
        {"push button", "参数设置", "Options", "Ctrl+,"},
        {"push button", "退出", "Exit", "Ctrl+Q"},
        {"push button", "关于", "About", "F1"},
        {"text", "VID", "VID", "", "VID：", "VID:"},
        {"text", "PID", "PID", "", "PID：", "PID:"},
        // The path box: the focus is in its edit, the box is told. Its name
        // is its text while it has none (a combo box is named by its text
        // on this platform); the label tells it too.
        {"combo box", "PATH", "Path", "", "PATH：", "Path:"},
        {"push button", "打开设备", "Open"},
    };
    static const std::vector<std::string> relays = [] {
        std::vector<std::string> names;
        for (int n = 1; n <= 16; ++n) {
            names.push_back("继电器" + std::to_string(n));
            names.push_back("Relay " + std::to_string(n));
        }
        return names;
    }();
    for (std::size_t n = 0; n < 16; ++n)
        // Labelled by the group box around them.
        stops.push_back(
            {"check box", relays[2 * n].c_str(), relays[2 * n + 1].c_str(), "", "继电器", "Relays"});
    stops.push_back({"text", "日志", "Log"});
    return stops;
}

// AT-SPI's state bits: focusable and focused.
constexpr int kStateFocusable = 11;
constexpr int kStateFocused = 12;

bool HasState(const QDBusMessage& reply, int state)
{
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return false;
    QList<uint> words;
    const auto argument = qvariant_cast<QDBusArgument>(reply.arguments().first());
    argument >> words;
    const auto word = static_cast<qsizetype>(state / 32);
    return word < words.size() && (words.at(word) >> (state % 32) & 1u) != 0;
}

// The object that labels the one at path (AT-SPI's "labelled by"
// relation); empty when none does.
QString LabelledBy(const QString& path)
{
    constexpr uint kRelationLabelledBy = 2;
    const QDBusMessage reply = Panel().Call(path, kAccessible, QStringLiteral("GetRelationSet"));
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return {};
    const auto argument = qvariant_cast<QDBusArgument>(reply.arguments().first());
    QString label;
    argument.beginArray();
    while (!argument.atEnd()) {
        uint type = 0;
        argument.beginStructure();
        argument >> type;
        const QVariant targets = argument.asVariant();
        argument.endStructure();
        if (type == kRelationLabelledBy && label.isEmpty()) {
            const auto references = References(targets);
            if (!references.empty())
                label = references.front().second;
        }
    }
    argument.endArray();
    return label;
}

// Runs xdotool on the panel's X server (DISPLAY); false when it failed.
bool XDoTool(const QStringList& arguments, QString* output = nullptr)
{
    QProcess tool;
    tool.start(QStringLiteral("xdotool"), arguments);
    if (!tool.waitForFinished(kCallTimeoutMs) || tool.exitStatus() != QProcess::NormalExit
        || tool.exitCode() != 0)
        return false;
    if (output)
        *output = QString::fromLocal8Bit(tool.readAllStandardOutput()).trimmed();
    return true;
}

class AtSpiKeyboard : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_PANEL();
        for (const TObject& object : Panel().Objects) {
            if (HasState(Panel().Call(object.Path, kAccessible, QStringLiteral("GetState")), kStateFocusable))
                FFocusable.push_back(&object);
        }
        ASSERT_FALSE(FFocusable.empty());
    }

    // The object that has the focus; null while none has.
    const TObject* Focused() const
    {
        for (const TObject* object : FFocusable) {
            if (HasState(Panel().Call(object->Path, kAccessible, QStringLiteral("GetState")), kStateFocused))
                return object;
        }
        return nullptr;
    }

    // Waits for the focus to be on another object than last; the one it
    // is on then, or null when it did not move within the time.
    const TObject* FocusMovedFrom(const TObject* last) const
    {
        const QDeadlineTimer deadline(kCallTimeoutMs);
        while (!deadline.hasExpired()) {
            if (const TObject* now = Focused(); now && now != last)
                return now;
            QThread::msleep(20);
        }
        return nullptr;
    }

    // Gives the panel's window the X server's keyboard focus.
    testing::AssertionResult FocusThePanel() const
    {
        QString windows;
        const QString pid = qEnvironmentVariable("RELAYDESK_PANEL_PID");
        if (!XDoTool({QStringLiteral("search"), QStringLiteral("--sync"), QStringLiteral("--onlyvisible"),
                      QStringLiteral("--pid"), pid},
                     &windows)
            || windows.isEmpty())
            return testing::AssertionFailure() << "xdotool found no window of the panel";
        const QString window = windows.split(u'\n').last();
        if (!XDoTool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), window}))
            return testing::AssertionFailure() << "xdotool could not focus window " << Std(window);
        return testing::AssertionSuccess();
    }

    std::vector<const TObject*> FFocusable;
};

// Tab from the first control to the last and round to the first again, and
// back with Shift+Tab: each stop is the next control in the window's visual
// order, named by the text it shows.
TEST_F(AtSpiKeyboard, TabWalksEveryControlInTheVisualOrderWithItsRoleAndName)
{
    const QString language = qEnvironmentVariable("RELAYDESK_A11Y_LANGUAGE");
    ASSERT_TRUE(language == QLatin1String("chs") || language == QLatin1String("eng"))
        << "RELAYDESK_A11Y_LANGUAGE is chs or eng (run-a11y.sh sets it)";
    const bool english = language == QLatin1String("eng");
    ASSERT_TRUE(FocusThePanel());
    const std::vector<TStop> stops = TabStops();
    // The role and name are asked when the focus is there, as a screen
    // reader asks them.
    auto expectAt = [&](const TObject* object, std::size_t stop) {
        ASSERT_NE(object, nullptr) << "the focus did not move to stop " << stop;
        const TStop& expected = stops[stop % stops.size()];
        const QDBusMessage role = Panel().Call(object->Path, kAccessible, QStringLiteral("GetRoleName"));
        ASSERT_EQ(role.type(), QDBusMessage::ReplyMessage) << Std(role.errorMessage());
        const QString name =
            Unwrapped(Panel().Get(object->Path, kAccessible, QStringLiteral("Name"))).variant().toString();
        std::cout << "stop " << stop << ": " << Std(role.arguments().first().toString()) << " \"" << Std(name)
                  << "\"\n";
        EXPECT_EQ(Std(role.arguments().first().toString()), expected.Role) << "stop " << stop;
        EXPECT_EQ(Std(name), english ? expected.English : expected.Chinese) << "stop " << stop;
        if (*expected.KeyBinding) {
            const QDBusMessage keys =
                Panel().Call(object->Path, kAction, QStringLiteral("GetKeyBinding"), {0});
            ASSERT_EQ(keys.type(), QDBusMessage::ReplyMessage) << Std(keys.errorMessage());
            EXPECT_EQ(Std(keys.arguments().first().toString()), expected.KeyBinding) << "stop " << stop;
        }
        const char* label = english ? expected.LabelEnglish : expected.LabelChinese;
        const QString labelPath = LabelledBy(object->Path);
        if (!label) {
            EXPECT_TRUE(labelPath.isEmpty()) << "stop " << stop << " is labelled by " << Std(labelPath);
        } else {
            ASSERT_FALSE(labelPath.isEmpty()) << "stop " << stop << " has no label";
            EXPECT_EQ(Std(Unwrapped(Panel().Get(labelPath, kAccessible, QStringLiteral("Name")))
                              .variant()
                              .toString()),
                      label)
                << "stop " << stop;
        }
    };
    // The window opens with the focus on the first control.
    const TObject* focus = FocusMovedFrom(nullptr);
    expectAt(focus, 0);
    for (std::size_t stop = 1; stop <= stops.size(); ++stop) {
        ASSERT_TRUE(XDoTool({QStringLiteral("key"), QStringLiteral("Tab")}));
        focus = FocusMovedFrom(focus);
        expectAt(focus, stop);
        if (!focus)
            return;
    }
    for (std::size_t stop = stops.size(); stop > 0; --stop) {
        ASSERT_TRUE(XDoTool({QStringLiteral("key"), QStringLiteral("shift+Tab")}));
        focus = FocusMovedFrom(focus);
        expectAt(focus, stop - 1);
        if (!focus)
            return;
    }
    EXPECT_TRUE(Panel().Answers());
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication application(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
