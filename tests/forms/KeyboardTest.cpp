// The main window from the keyboard and for assistive technology: the Tab
// order, the toolbar's shortcuts and their tooltips, the accessible names in
// the window's language, and the toolbar's pictures on a changed palette.
#include "BuildInfo.h"
#include "CaseName.h"
#include "IniFile.h"
#include "MainFormFixture.h"
#include "ModalWatcher.h"
#include "PaletteIcon.h"

#include <QAccessible>
#include <QApplication>
#include <QGroupBox>
#include <QHelpEvent>
#include <QLabel>
#include <QPalette>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTextDocument>
#include <QTimer>
#include <QToolTip>

#include <string>
#include <vector>

namespace {

// Every control in the window's visual order: the toolbar left to right, the
// device row, the relay boxes column by column as laid out, the log.
std::vector<std::string> VisualOrder()
{
    std::vector<std::string> order = {
        "SpeedButtonAllOn", "SpeedButtonAllOff", "SpeedButtonAuto", "SpeedButtonOption", "SpeedButtonExit",
        "SpeedButtonAbout", "EditVID",           "EditPID",         "ComboBox1",         "ButtonOpen"};
    for (int n = 1; n <= 16; ++n)
        order.push_back("CheckBox" + std::to_string(n));
    order.push_back("RichEdit1");
    return order;
}

class Keyboard : public MainFormFixture {
protected:
    TModalWatcher Watcher;

    // Starts the window on screen and active, as the user meets it.
    void StartShown()
    {
        Start();
        Form->show();
        QApplication::setActiveWindow(Form.get());
        ASSERT_TRUE(QTest::qWaitForWindowActive(Form.get(), kEventGuardMs));
    }

    // The component that has the focus: an editable combo box gives it to
    // its inner edit, which has no name of its own.
    static QString FocusName()
    {
        QWidget* focus = QApplication::focusWidget();
        if (!focus)
            return QStringLiteral("(none)");
        if (focus->objectName().isEmpty() && focus->parentWidget())
            focus = focus->parentWidget();
        return focus->objectName();
    }

    static void Press(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        QWidget* target = QApplication::focusWidget();
        if (!target)
            target = QApplication::activeWindow();
        QTest::keyClick(target, static_cast<Qt::Key>(key), modifiers);
    }

    // Presses key and waits for the toolbar button it is the shortcut of to
    // be clicked (clicks times: the automatic test's button is clicked again
    // while the first click runs the test): a button's shortcut clicks it a
    // moment later, the way it shows the button pressed.
    void PressShortcut(const char* button, int key, Qt::KeyboardModifiers modifiers, int clicks = 1)
    {
        QSignalSpy clicked(Find<QToolButton>(button), &QToolButton::clicked);
        Press(key, modifiers);
        EXPECT_TRUE(
            WaitFor(std::string(button) + " to be clicked", [&clicked] { return !clicked.isEmpty(); }));
        EXPECT_EQ(clicked.size(), clicks) << button;
    }
};

// ---- Tab order ----

TEST_F(Keyboard, TabVisitsEveryControlInTheVisualOrderAndComesBackAround)
{
    StartShown();
    const std::vector<std::string> order = VisualOrder();
    Find<QWidget>(order.front().c_str())->setFocus(Qt::TabFocusReason);
    for (std::size_t i = 0; i <= order.size(); ++i) {
        EXPECT_EQ(FocusName(), QString::fromStdString(order[i % order.size()])) << "stop " << i;
        Press(Qt::Key_Tab);
    }
    // Backwards with Shift+Tab, from the first control to the last.
    Find<QWidget>(order.front().c_str())->setFocus(Qt::TabFocusReason);
    for (std::size_t i = order.size(); i > 0; --i) {
        Press(Qt::Key_Backtab, Qt::ShiftModifier);
        EXPECT_EQ(FocusName(), QString::fromStdString(order[i - 1])) << "back to stop " << i - 1;
    }
    // Nothing was sent on the way: moving the focus is not a command.
    EXPECT_TRUE(Frames().empty());
}

// A flat toolbar button takes the focus from the keyboard, not from a click:
// clicking it leaves the focus where the user had it.
TEST_F(Keyboard, AClickOnTheToolbarLeavesTheFocusWhereItWas)
{
    AttachBoard();
    StartShown();
    Relay(5)->setFocus(Qt::TabFocusReason);
    Click(Find<QToolButton>("SpeedButtonAllOn"));
    EXPECT_EQ(FocusName(), "CheckBox5");
}

// ---- Shortcuts ----

struct TShortcutCase {
    std::string Name;
    const char* Button;
    int Key;
    Qt::KeyboardModifiers Modifiers;
    // The tooltip shown for the button, with the designed hint.
    const char* ToolTip; // UTF-8
    // The clicks a press leads to: the automatic test is stopped by a
    // second press while it runs.
    int Clicks = 1;

    friend void PrintTo(const TShortcutCase& c, std::ostream* out) { *out << c.Name; }
};

const TShortcutCase kShortcuts[] = {
    {"AllOn", "SpeedButtonAllOn", Qt::Key_1, Qt::ControlModifier, "打开所有继电器 (Ctrl+1)"},
    {"AllOff", "SpeedButtonAllOff", Qt::Key_0, Qt::ControlModifier, "关闭所有继电器 (Ctrl+0)"},
    {"Chase", "SpeedButtonAuto", Qt::Key_T, Qt::ControlModifier, "智能测试继电器 (Ctrl+T)", 2},
    {"Options", "SpeedButtonOption", Qt::Key_Comma, Qt::ControlModifier, "参数设置 (Ctrl+,)"},
    {"Exit", "SpeedButtonExit", Qt::Key_Q, Qt::ControlModifier, "退出 (Ctrl+Q)"},
    {"About", "SpeedButtonAbout", Qt::Key_F1, Qt::NoModifier, "关于 (F1)"},
};

class ToolbarShortcut : public Keyboard, public testing::WithParamInterface<TShortcutCase> {};

// The tooltip, as it is shown when the mouse rests on the button: the hint,
// then the shortcut. The button's tooltip itself stays the hint, which the
// translation gives and assistive technology reads as the description.
TEST_P(ToolbarShortcut, IsShownInTheTooltipAfterTheHint)
{
    const TShortcutCase& c = GetParam();
    StartShown();
    auto* button = Find<QToolButton>(c.Button);
    QHelpEvent help(QEvent::ToolTip, QPoint(4, 4), button->mapToGlobal(QPoint(4, 4)));
    QApplication::sendEvent(button, &help);
    EXPECT_TRUE(QToolTip::isVisible());
    // Shown as plain text: the rich text holds the escaped text alone.
    QTextDocument shown;
    shown.setHtml(QToolTip::text());
    EXPECT_EQ(shown.toPlainText(), QString::fromUtf8(c.ToolTip));
    QToolTip::hideText();
}

// Each shortcut clicks its button wherever the focus is, also in an ID box,
// where the keys are not typed into the box.
TEST_P(ToolbarShortcut, ClicksItsButtonFromAnywhereInTheWindow)
{
    const TShortcutCase& c = GetParam();
    AttachBoard();
    StartShown();
    Find<QLineEdit>("EditVID")->setFocus(Qt::TabFocusReason);
    // What each command opens is answered: Esc closes a dialog, a second
    // press stops the automatic test.
    Watcher.OnDialog([](QWidget* dialog) {
        QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : dialog, Qt::Key_Escape);
    });
    if (c.Key == Qt::Key_T) {
        Hid.OnWrite = [&c](int attempts) {
            if (attempts == 20)
                QTimer::singleShot(0, [&c] { Press(c.Key, c.Modifiers); });
        };
    }
    PressShortcut(c.Button, c.Key, c.Modifiers, c.Clicks);
    Hid.OnWrite = nullptr;
    EXPECT_EQ(Find<QLineEdit>("EditVID")->text(), "5131") << "the key reached the box";
}

INSTANTIATE_TEST_SUITE_P(Toolbar, ToolbarShortcut, testing::ValuesIn(kShortcuts), TCaseName());

// What the commands do when their keys are pressed: the same as a click.
TEST_F(Keyboard, TheGroupCommandsSwitchTheRelaysThroughTheirBoxes)
{
    AttachBoard();
    StartShown();
    PressShortcut("SpeedButtonAllOn", Qt::Key_1, Qt::ControlModifier);
    std::vector<std::string> on;
    for (int n = 1; n <= 16; ++n)
        on.push_back(FrameFor(n, true));
    EXPECT_EQ(Frames(), on);
    for (int n = 1; n <= 16; ++n)
        EXPECT_TRUE(Relay(n)->isChecked()) << n;
    Hid.Writes.clear();
    PressShortcut("SpeedButtonAllOff", Qt::Key_0, Qt::ControlModifier);
    std::vector<std::string> off;
    for (int n = 1; n <= 16; ++n)
        off.push_back(FrameFor(n, false));
    EXPECT_EQ(Frames(), off);
}

TEST_F(Keyboard, ControlQClosesTheWindowAndStopsTheLibrary)
{
    AttachBoard();
    StartShown();
    PressShortcut("SpeedButtonExit", Qt::Key_Q, Qt::ControlModifier);
    EXPECT_FALSE(Form->isVisible());
    EXPECT_EQ(Hid.Calls.back(), "exit");
}

// The keys the window already had keep their meaning: Space on a relay box
// switches that relay alone, and Ctrl+A and Ctrl+C in the log select and
// copy, sending nothing.
TEST_F(Keyboard, TheKeysOfTheRelayBoxesAndTheLogKeepTheirMeaning)
{
    AttachBoard();
    StartShown();
    Relay(7)->setFocus(Qt::TabFocusReason);
    Press(Qt::Key_Space);
    EXPECT_EQ(Frames(), std::vector<std::string>{FrameFor(7, true)});
    Hid.Writes.clear();
    auto* log = Find<TLogView>("RichEdit1");
    log->setFocus(Qt::TabFocusReason);
    Press(Qt::Key_A, Qt::ControlModifier);
    Press(Qt::Key_C, Qt::ControlModifier);
    QCoreApplication::processEvents();
    EXPECT_TRUE(Frames().empty());
    EXPECT_FALSE(Relay(1)->isChecked());
}

// ---- Accessible names ----

// The name assistive technology is given for a control, through its
// accessible interface.
QString AccessibleName(QWidget* widget)
{
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(widget);
    return face ? face->text(QAccessible::Name) : QStringLiteral("(no interface)");
}

struct TNameCase {
    const char* Control;
    // In the status bar: the panel's index, the control being the bar.
    int Panel;
    const char* Designed; // UTF-8
    const char* English;
};

const TNameCase kNames[] = {
    {"SpeedButtonAllOn", -1, "打开所有继电器", "All on"},
    {"SpeedButtonAllOff", -1, "关闭所有继电器", "All off"},
    {"SpeedButtonAuto", -1, "智能测试继电器", "Chase"},
    {"SpeedButtonOption", -1, "参数设置", "Options"},
    {"SpeedButtonExit", -1, "退出", "Exit"},
    {"SpeedButtonAbout", -1, "关于", "About"},
    // Named by the label before them, without its colon.
    {"EditVID", -1, "VID", "Vendor ID"},
    {"EditPID", -1, "PID", "Product ID"},
    {"ComboBox1", -1, "PATH", "Path"},
    {"ButtonOpen", -1, "打开设备", "Open"},
    {"GroupBox1", -1, "继电器", "Relays"},
    {"CheckBox1", -1, "继电器1", "Relay 1"},
    {"CheckBox16", -1, "继电器16", "Relay 16"},
    {"RichEdit1", -1, "日志", "Log"},
    {"MainStatusBar", 0, RELAYDESK_COPYRIGHT, "(c) maker"},
    {"MainStatusBar", 1, "继电器命令", "Relay commands"},
    {"MainStatusBar", 2, "智能测试", "Automatic test"},
};

// The English section of a settings file that names every control above,
// with mnemonics and colons a name leaves out.
const QByteArray kEnglish = "[eng]\n"
                            "SpeedButtonAllOn=All on\nSpeedButtonAllOff=All off\nSpeedButtonAuto=Chase\n"
                            "SpeedButtonOption=Options\nSpeedButtonExit=E&xit\nSpeedButtonAbout=About\n"
                            "Label2=Vendor ID:\nLabel1=Product ID :\nLabel3=&Path:\nButtonOpen=&Open\n"
                            "GroupBox1=Relays\nCheckBox1=Relay 1\nCheckBox16=Relay 16\n"
                            "$LogName=Log\nMainStatusBar=(c) maker\n"
                            "$CommandsPanel=Relay commands\n$ChasePanel=Automatic test\n";

class AccessibleNames : public Keyboard {
protected:
    QWidget* Control(const TNameCase& c) const
    {
        QWidget* control = Find<QWidget>(c.Control);
        if (c.Panel >= 0)
            return control->findChildren<QLabel*>(QString(), Qt::FindDirectChildrenOnly).value(c.Panel);
        return control;
    }

    // Every control's name against the table, in English or as designed.
    void ExpectNames(bool english)
    {
        for (const TNameCase& c : kNames) {
            QWidget* control = Control(c);
            ASSERT_NE(control, nullptr) << c.Control << " " << c.Panel;
            EXPECT_EQ(AccessibleName(control), QString::fromUtf8(english ? c.English : c.Designed))
                << c.Control << " " << c.Panel;
        }
        // The path box's edit, which has the focus, is named as the box.
        EXPECT_EQ(AccessibleName(Find<QComboBox>("ComboBox1")->lineEdit()),
                  QString::fromUtf8(english ? "Path" : "PATH"));
    }
};

TEST_F(AccessibleNames, AreTheDesignedTextsWithoutASettingsFile)
{
    Start();
    ExpectNames(false);
}

TEST_F(AccessibleNames, AreTheTranslatedTextsOfTheLanguageChosenAtStart)
{
    WriteSettings("[language]\nLanguage=eng\n" + kEnglish);
    Start();
    ExpectNames(true);
}

// The name of every button, relay box and group box of the window is the
// text it shows (a toolbar button's: its hint), whatever the table says.
void ExpectNamesAreShownTexts(const QWidget& window)
{
    for (QWidget* control : window.findChildren<QWidget*>()) {
        QString shown;
        if (auto* tool = qobject_cast<QToolButton*>(control))
            shown = tool->toolTip().remove(u'&');
        else if (auto* button = qobject_cast<QAbstractButton*>(control))
            shown = button->text().remove(u'&');
        else if (auto* box = qobject_cast<QGroupBox*>(control))
            shown = box->title();
        else
            continue;
        EXPECT_EQ(AccessibleName(control), shown) << control->objectName().toStdString();
    }
}

// A language chosen in Options changes none of the window's texts until the
// next start, and so none of the names: after every change, from either
// language the window started in, each control is still called what the
// screen shows.
TEST_F(AccessibleNames, StayWhatTheWindowShowsAfterEveryLanguageChange)
{
    for (const char* start : {"chs", "eng"}) {
        const bool english = std::string(start) == "eng";
        for (int chosen = 0; chosen < 3; ++chosen) {
            SCOPED_TRACE(std::string(start) + " then item " + std::to_string(chosen));
            WriteSettings(QByteArray("[language]\nLanguage=") + start + "\n" + kEnglish
                          + "ComboBoxLanguage=Simplified Chinese,Traditional Chinese,English\n");
            Start();
            ClickAndAnswer(Watcher, "SpeedButtonOption", [chosen](QDialog& dialog) {
                dialog.findChild<QComboBox*>(QStringLiteral("ComboBoxLanguage"))->setCurrentIndex(chosen);
                ::Press(dialog, "ButtonOK");
            });
            ASSERT_EQ(TIniFile(SettingsFile()).ReadString("language", "Language", QString()),
                      QStringList({"chs", "cht", "eng"})[chosen]);
            ExpectNames(english);
            ExpectNamesAreShownTexts(*Form);
            Form->close();
        }
    }
}

// A name is shown as it reads: markup from the settings file stays text.
TEST_F(AccessibleNames, TakeTheSettingsFileTextAsItIs)
{
    WriteSettings("[language]\nLanguage=eng\n[eng]\nCheckBox2=<b>Relay</b> 2\n$LogName=<i>Log</i>\n");
    Start();
    EXPECT_EQ(AccessibleName(Relay(2)), "<b>Relay</b> 2");
    EXPECT_EQ(AccessibleName(Find<QWidget>("RichEdit1")), "<i>Log</i>");
}

// ---- Pictures on a changed palette ----

// How many of the picture's pixels are opaque and of colour exactly.
int PixelsOf(const QIcon& icon, const QSize& size, const QColor& colour)
{
    const QImage image = icon.pixmap(size).toImage().convertToFormat(QImage::Format_ARGB32);
    int count = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            count += pixel.alpha() == 255 && pixel.rgb() == colour.rgb() ? 1 : 0;
        }
    }
    return count;
}

// Gives the application palette, as a desktop's change of theme does; the
// widgets hear of it from the event loop.
void SetApplicationPalette(const QPalette& palette)
{
    QApplication::setPalette(palette);
    QCoreApplication::processEvents();
}

QPalette PaletteWithText(const QColor& window, const QColor& text)
{
    QPalette palette = QApplication::palette();
    for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        palette.setColor(group, QPalette::Window, window);
        palette.setColor(group, QPalette::WindowText, text);
        palette.setColor(group, QPalette::Button, window);
        palette.setColor(group, QPalette::ButtonText, text);
    }
    return palette;
}

// Puts the application's palette back however the test ends.
class TRestorePalette {
public:
    TRestorePalette()
        : FPalette(QApplication::palette())
    {
    }
    ~TRestorePalette() { QApplication::setPalette(FPalette); }
    TRestorePalette(const TRestorePalette&) = delete;
    TRestorePalette& operator=(const TRestorePalette&) = delete;

private:
    QPalette FPalette;
};

// The pictures whose outlines are drawn in the palette's ink: after the
// desktop's palette turns dark they are drawn in its light ink, none of the
// dark one left, and back again.
TEST_F(Keyboard, TheToolbarPicturesAreDrawnAgainInTheInkOfANewPalette)
{
    const TRestorePalette restore;
    const QColor darkInk(0x1a, 0x1b, 0x1c);
    const QColor lightInk(0xe5, 0xe6, 0xe7);
    SetApplicationPalette(PaletteWithText(QColor(0xf0, 0xf0, 0xf0), darkInk));
    StartShown();
    for (const char* name : {"SpeedButtonOption", "SpeedButtonExit"}) {
        auto* button = Find<QToolButton>(name);
        EXPECT_GT(PixelsOf(button->icon(), button->iconSize(), darkInk), 0) << name;
        EXPECT_EQ(PixelsOf(button->icon(), button->iconSize(), lightInk), 0) << name;
    }
    SetApplicationPalette(PaletteWithText(QColor(0x31, 0x36, 0x3b), lightInk));
    for (const char* name : {"SpeedButtonOption", "SpeedButtonExit"}) {
        auto* button = Find<QToolButton>(name);
        EXPECT_EQ(PixelsOf(button->icon(), button->iconSize(), darkInk), 0) << name;
        EXPECT_GT(PixelsOf(button->icon(), button->iconSize(), lightInk), 0) << name;
    }
    SetApplicationPalette(PaletteWithText(QColor(0xf0, 0xf0, 0xf0), darkInk));
    auto* option = Find<QToolButton>("SpeedButtonOption");
    EXPECT_GT(PixelsOf(option->icon(), option->iconSize(), darkInk), 0);
    EXPECT_EQ(PixelsOf(option->icon(), option->iconSize(), lightInk), 0);
}

// The focus frame of a toolbar button is drawn in the palette's highlight,
// on the button's own edge, while it has the focus from the keyboard.
TEST_F(Keyboard, TheFocusedToolbarButtonIsFramedInTheHighlight)
{
    const TRestorePalette restore;
    for (const auto& [window, highlight] : {std::pair{QColor(0xf0, 0xf0, 0xf0), QColor(0x30, 0x8c, 0xc6)},
                                            {QColor(0x31, 0x36, 0x3b), QColor(0x3d, 0xae, 0xe9)}}) {
        QPalette palette = PaletteWithText(window, window.lightness() > 128 ? Qt::black : Qt::white);
        for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive})
            palette.setColor(group, QPalette::Highlight, highlight);
        SetApplicationPalette(palette);
        StartShown();
        auto* button = Find<QToolButton>("SpeedButtonAuto");
        // The middle of the button's left edge, two pixels in.
        const QPoint edge = button->geometry().topLeft() + QPoint(2, button->height() / 2);
        auto colourAtEdge = [&] {
            QCoreApplication::processEvents();
            return Find<QWidget>("PanelToolbar")->grab().toImage().pixelColor(edge);
        };
        EXPECT_NE(colourAtEdge().rgb(), highlight.rgb()) << "framed before it has the focus";
        Find<QToolButton>("SpeedButtonAllOff")->setFocus(Qt::TabFocusReason);
        Press(Qt::Key_Tab);
        ASSERT_EQ(FocusName(), "SpeedButtonAuto");
        EXPECT_EQ(colourAtEdge().rgb(), highlight.rgb()) << window.name().toStdString();
        Press(Qt::Key_Tab);
        EXPECT_NE(colourAtEdge().rgb(), highlight.rgb()) << "still framed after the focus left";
        Form.reset();
    }
}

} // namespace
