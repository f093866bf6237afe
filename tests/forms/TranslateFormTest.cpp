/*
 * Checks which texts of a settings file reach the widgets of a window, and which widgets keep the
 * text they were built with. The first fixture builds a bare window by hand; each test writes an
 * ini file through its Translate helper, runs the translation over the window and reads the
 * widgets back. Two of its tests go further, into how a status panel shortens long text and how
 * text that looks like markup is shown. The last tests start the real main window instead, where
 * settings must be written before Start.
 */
#include "MainFormFixture.h"
#include "ResManager.h"
#include "ShownText.h"
#include "StatusPanels.h"
#include "TestFiles.h"
#include "WaitFor.h"

#include <QAction>
#include <QFont>
#include <QFontInfo>
#include <QGroupBox>
#include <QLabel>
#include <QStatusBar>
#include <QTest>
#include <QToolButton>

#include <functional>

namespace {

// A label of a class of its own: the translation compares classes exactly,
// so it is not a label to it.
class TDerivedLabel : public QLabel {
    Q_OBJECT
public:
    using QLabel::QLabel;
};

// Gives the new widget the object name that the settings keys are matched against. The parent owns
// the result, so no test deletes it.
template <typename T>
T* Named(QWidget* parent, const char* name)
{
    auto* widget = new T(parent);
    widget->setObjectName(QString::fromLatin1(name));
    return widget;
}

// A small window with one component of each kind, each with its own text.
class TranslateFormTest : public testing::Test {
protected:
    // Declared ahead of the widgets because their initialisers run in declaration order: Form must
    // exist before its children, and Group before the check box placed inside it.
    QTemporaryDir Dir;
    QWidget Form;
    QLabel* Label = Named<QLabel>(&Form, "Label1");
    // Its class name differs from QLabel because the class carries Q_OBJECT; without that macro
    // the meta-object would still report QLabel, and the exact class comparison could not tell
    // them apart.
    TDerivedLabel* Derived = Named<TDerivedLabel>(&Form, "LabelDerived");
    QPushButton* Button = Named<QPushButton>(&Form, "Button1");
    QToolButton* Tool = Named<QToolButton>(&Form, "SpeedButton1");
    QGroupBox* Group = Named<QGroupBox>(&Form, "GroupBox1");
    // A child of the group box rather than of the window, so translating it shows that the search
    // goes below the first level.
    QCheckBox* Inside = Named<QCheckBox>(Group, "CheckBox1");
    QLineEdit* Edit = Named<QLineEdit>(&Form, "Edit1");
    QComboBox* Combo = Named<QComboBox>(&Form, "ComboBox1");
    QStatusBar* Bar = Named<QStatusBar>(&Form, "StatusBar1");
    QAction* Action = new QAction(QStringLiteral("item"), &Form);

    // Designed texts are lower case while most translations in the tests are the same words
    // capitalised, so "label" against "Label" tells a kept text from a replaced one.
    void SetUp() override
    {
        Form.setObjectName(QStringLiteral("TestForm"));
        Form.setWindowTitle(QStringLiteral("caption"));
        Label->setText(QStringLiteral("label"));
        Derived->setText(QStringLiteral("derived"));
        Button->setText(QStringLiteral("button"));
        Tool->setToolTip(QStringLiteral("hint"));
        Group->setTitle(QStringLiteral("group"));
        Inside->setText(QStringLiteral("inside"));
        Edit->setText(QStringLiteral("edit"));
        Combo->addItems({QStringLiteral("a"), QStringLiteral("b")});
        Action->setObjectName(QStringLiteral("MenuItem1"));
    }

    // Each call rewrites the same file and reads it with a new manager, so a second call in one
    // test sees only the new settings while the widgets keep what the first call did. The language
    // is set directly, so the file needs no [language] section.
    void Translate(const QByteArray& settings, const QString& langCode = QStringLiteral("eng"))
    {
        const QString path = Dir.filePath(QStringLiteral("t.ini"));
        ASSERT_NO_FATAL_FAILURE(WriteBytes(path, settings));
        TResManager manager(path);
        manager.LangCode = langCode;
        manager.TranslateForm(&Form);
    }
};

// LabelDerived and Edit1 have keys in the file too, so their unchanged texts come from their kind
// or class and not from a missing key.
TEST_F(TranslateFormTest, EachKindTakesItsTextUnderItsName)
{
    Translate("[eng]\nTestForm=Caption\nLabel1=Label\nLabelDerived=Derived\nButton1=Button\n"
              "SpeedButton1=Hint\nGroupBox1=Group\nCheckBox1=Inside\nEdit1=Edit\nMenuItem1=Item\n");
    EXPECT_EQ(Form.windowTitle(), "Caption");
    EXPECT_EQ(Label->text(), "Label");
    EXPECT_EQ(Button->text(), "Button");
    EXPECT_EQ(Tool->toolTip(), "Hint");
    EXPECT_TRUE(Tool->text().isEmpty());
    EXPECT_EQ(Group->title(), "Group");
    EXPECT_EQ(Inside->text(), "Inside");
    EXPECT_EQ(Action->text(), "Item");
    // Kinds not in the table, and derived classes, are left alone.
    EXPECT_EQ(Derived->text(), "derived");
    EXPECT_EQ(Edit->text(), "edit");
}

TEST_F(TranslateFormTest, MissingKeysKeepTheDesignedTextsAndEmptyValuesClearThem)
{
    Translate("[eng]\nLabel1=\nCheckBox1=Inside\n");
    EXPECT_EQ(Form.windowTitle(), "caption");
    EXPECT_EQ(Label->text(), "");
    EXPECT_EQ(Button->text(), "button");
    EXPECT_EQ(Inside->text(), "Inside");
}

TEST_F(TranslateFormTest, SectionAndKeyMatchWithoutRegardToCase)
{
    Translate("[ENG]\nlabel1=Label\nCHECKBOX1=Inside\n");
    EXPECT_EQ(Label->text(), "Label");
    EXPECT_EQ(Inside->text(), "Inside");
}

TEST_F(TranslateFormTest, EmptyLanguageCodeKeepsEveryDesignedText)
{
    Translate("[eng]\nLabel1=Label\n[]\nButton1=X\n", QString());
    EXPECT_EQ(Label->text(), "label");
}

// Value is what follows "ComboBox1=" in the file; Items is the list expected afterwards. Empty
// entries at the start or in the middle count, but one after a trailing comma does not: ",One"
// gives two items, "One," gives one.
struct TComboCase {
    const char* Value;
    QStringList Items;
};

class ComboBoxItems : public TranslateFormTest, public testing::WithParamInterface<TComboCase> {};

TEST_P(ComboBoxItems, CommaListReplacesTheItemsAndClearsTheSelection)
{
    const TComboCase& c = GetParam();
    // Index 1 differs both from -1, the cleared selection, and from 0, which a combo box takes by
    // itself when items are added to an empty one.
    Combo->setCurrentIndex(1);
    Translate(QByteArray("[eng]\nComboBox1=") + c.Value + "\n");
    EXPECT_EQ(ItemTexts(Combo), c.Items);
    // The first character of Value is the terminator when the value is empty; the list is then
    // untouched and the selection stays at 1.
    EXPECT_EQ(Combo->currentIndex(), *c.Value ? -1 : 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, ComboBoxItems,
                         testing::Values(TComboCase{"One,Two,Three", {"One", "Two", "Three"}},
                                         TComboCase{"One,,Two", {"One", "", "Two"}},
                                         TComboCase{"One,", {"One"}}, TComboCase{",One", {"", "One"}},
                                         TComboCase{"简体中文,繁体中文,英语",
                                                    {"简体中文", "繁体中文", "英语"}},
                                         // An empty value leaves the list as it is.
                                         TComboCase{"", {"a", "b"}}));

TEST_F(TranslateFormTest, StatusBarWithPanelsTakesTheTextInPanelZeroOnly)
{
    SetStatusPanels(Bar, {250, 100, 50});
    StatusPanel(Bar, 0)->setText(QStringLiteral("zero"));
    StatusPanel(Bar, 1)->setText(QStringLiteral("one"));
    Translate("[eng]\nStatusBar1=Copyright\n");
    EXPECT_EQ(StatusPanel(Bar, 0)->text(), "Copyright");
    EXPECT_EQ(StatusPanel(Bar, 1)->text(), "one");
    EXPECT_TRUE(StatusPanel(Bar, 2)->text().isEmpty());

    // With no key for the status bar, the text from the previous call must survive.
    Translate("[eng]\nOther=x\n");
    EXPECT_EQ(StatusPanel(Bar, 0)->text(), "Copyright");
}

// A single panel is not enough for the text to go into it: it becomes the bar's message and panel
// 0 stays empty.
TEST_F(TranslateFormTest, StatusBarWithFewerThanTwoPanelsTakesItAsItsSimpleText)
{
    SetStatusPanels(Bar, {250});
    Translate("[eng]\nStatusBar1=Simple\n");
    EXPECT_EQ(Bar->currentMessage(), "Simple");
    EXPECT_TRUE(StatusPanel(Bar, 0)->text().isEmpty());
}

// A panel keeps the cut of its whole text only while the text, its room and
// its font stay as they were: after each change it shows what the text cut
// afresh for the panel as it is now would show.
TEST_F(TranslateFormTest, StatusPanelCutsItsTextAgainWhenItsWidthOrFontChanges)
{
    SetStatusPanels(Bar, {120});
    QLabel* panel = StatusPanel(Bar, 0);
    const QString whole = QStringLiteral("alpha beta gamma delta epsilon zeta eta theta iota kappa");
    SetStatusPanelText(panel, whole);
    // Qt holds back resize events of a hidden widget until it is shown, so the window must be up
    // before the cases change the panel's size.
    Form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&Form, kEventGuardMs));
    // Reads the whole text, font and width at the moment of the call, so one lambda gives the
    // expected cut after every change.
    auto freshCut = [&] {
        return ElidedAtWord(StatusPanelText(panel), panel->fontMetrics(),
                            panel->contentsRect().width() - panel->indent());
    };
    // The starting text must already be cut, ending in an ellipsis, or the "wider" case would have
    // nothing to restore.
    ASSERT_TRUE(panel->text().endsWith(QChar(0x2026))) << panel->text().toStdString();

    struct TCase {
        const char* Name;
        std::function<void()> Change;
        bool ShowsWhole; // the whole text fits now
        bool Changes;    // what the panel shows differs from before
    };
    // The cases build on each other: "narrower" goes from 2000 to 90, "taller" keeps that 90, and
    // the last one widens it to 100. Reordering them changes what Changes should hold.
    const TCase cases[] = {
        {"wider", [&] { panel->setFixedWidth(2000); }, true, true},
        {"narrower", [&] { panel->setFixedWidth(90); }, false, true},
        {"taller, same width", [&] { panel->setFixedHeight(panel->height() + 10); }, false, false},
        {"larger font",
         [&] {
             // QFont::pixelSize is -1 for a font set in points, so the size to double is taken
             // from QFontInfo, which reports the font really in use.
             QFont font = panel->font();
             font.setPixelSize(QFontInfo(font).pixelSize() * 2);
             panel->setFont(font);
         },
         false, true},
        {"new whole text",
         [&] { SetStatusPanelText(panel, QStringLiteral("omega psi chi phi upsilon tau")); }, false, true},
        // Shown as set until the next cut, which takes it as the whole text.
        {"text set on the label, then wider",
         [&] {
             panel->setText(QStringLiteral("one two three four five six seven eight nine ten eleven"));
             panel->setFixedWidth(100);
         },
         false, true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const QString before = panel->text();
        // The checks follow with no event processing in between, so the new cut must be in place
        // as soon as the change returns.
        c.Change();
        EXPECT_EQ(panel->text(), freshCut());
        EXPECT_EQ(panel->text() == StatusPanelText(panel), c.ShowsWhole) << panel->text().toStdString();
        EXPECT_EQ(panel->text() != before, c.Changes) << panel->text().toStdString();
    }
}

// Every kind the translation reaches shows a settings text that looks like
// markup as it reads, never rendered: a picture read from disk, bold text.
TEST_F(TranslateFormTest, MarkupFromTheSettingsFileShowsAsText)
{
    // Holds no comma, so the combo box takes it as one item, and it has an equals sign inside, so
    // the value must run on past the second one. The entity would turn into a bare ampersand if
    // the text were rendered.
    const QString markup = QStringLiteral("<img src=/tmp/x.png><b>bold</b> &amp;");
    struct TCase {
        const char* Kind;
        const char* Key;
        std::function<QString()> Shown;
    };
    // The status bar has no panels in this test, so its text is read as the bar's message.
    const TCase cases[] = {
        {"window caption", "TestForm", [this] { return Form.windowTitle(); }},
        {"QLabel", "Label1", [this] { return ShownLabel(Label); }},
        {"QPushButton", "Button1", [this] { return Button->text(); }},
        {"QToolButton (tooltip)", "SpeedButton1", [this] { return ShownToolTip(Tool); }},
        {"QGroupBox", "GroupBox1", [this] { return Group->title(); }},
        {"QCheckBox", "CheckBox1", [this] { return Inside->text(); }},
        {"QStatusBar", "StatusBar1", [this] { return Bar->currentMessage(); }},
        {"QComboBox", "ComboBox1", [this] { return Combo->itemText(0); }},
        {"QAction", "MenuItem1", [this] { return Action->text(); }},
    };
    QByteArray settings = "[eng]\n";
    for (const TCase& c : cases)
        settings += QByteArray(c.Key) + '=' + markup.toUtf8() + '\n';
    Form.show();
    Translate(settings);
    for (const TCase& c : cases)
        EXPECT_EQ(c.Shown(), markup) << c.Kind;
}

using MainWindowTranslation = MainFormFixture;

TEST_F(MainWindowTranslation, PartialSectionTranslatesWhatItHas)
{
    QByteArray settings = "[language]\nLanguage=eng\n[eng]\nMainForm=HID test panel\n"
                          "GroupBox1=Relays\nButtonOpen=Open\nSpeedButtonAllOn=All on\n"
                          "MainStatusBar=(c) maker\nComboBox1=\nEditVID=FFFF\n$RelayState=Relay[\n";
    // Relay 3 gets no key, so its box must keep the built-in Chinese caption while its neighbours
    // change.
    for (int n = 1; n <= 16; ++n) {
        if (n != 3)
            settings += "CheckBox" + QByteArray::number(n) + "=Relay " + QByteArray::number(n) + "\n";
    }
    WriteSettings(settings);
    // The board is attached before Start because no click on the open button follows: the one open
    // by IDs counted below comes from starting up.
    AttachBoard();
    Start();
    EXPECT_EQ(Form->windowTitle(), "HID test panel");
    EXPECT_EQ(Find<QGroupBox>("GroupBox1")->title(), "Relays");
    EXPECT_EQ(Find<QPushButton>("ButtonOpen")->text(), "Open");
    EXPECT_EQ(Find<QToolButton>("SpeedButtonAllOn")->toolTip(), "All on");
    EXPECT_EQ(Find<QToolButton>("SpeedButtonAllOff")->toolTip(), QStringLiteral("关闭所有继电器"));
    EXPECT_EQ(Relay(3)->text(), QStringLiteral("继电器3"));
    EXPECT_EQ(Relay(4)->text(), "Relay 4");
    // Edit boxes are not translated: the default IDs still open the board.
    EXPECT_EQ(Find<QLineEdit>("EditVID")->text(), "5131");
    EXPECT_EQ(Hid.Count("open 5131 2007"), 1);
    auto* bar = Find<QStatusBar>("MainStatusBar");
    EXPECT_EQ(StatusPanel(bar, 0)->text(), "(c) maker");
    Click(Relay(3));
    // The $RelayState text is only the front of the line; the relay number, the closing bracket
    // and the state are added to it.
    EXPECT_EQ(LogLines(), QStringList{QStringLiteral("Relay[3]: 1")});
}

TEST_F(MainWindowTranslation, TextsAreShownAsPlainTextNeverAsMarkup)
{
    WriteSettings("[language]\nLanguage=eng\n[eng]\nLabel2=<b>VID</b>\n");
    Start();
    auto* label = Find<QLabel>("Label2");
    EXPECT_EQ(label->text(), "<b>VID</b>");
    // QLabel::text returns the raw string even when the label renders it as rich text, so the
    // format has to be checked as well.
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
}

} // namespace

#include "TranslateFormTest.moc"
