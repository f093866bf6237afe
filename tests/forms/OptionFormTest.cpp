/*
 * Exercises the Options dialog as the user reaches it, from the main window's button, and follows
 * the chosen language into the language manager, the settings file and the texts shown later. Each
 * test writes its settings, calls Start, then passes Open a function that works on the dialog
 * while it is up and must end it with a button or another way out. Results are copied into locals
 * there and checked after Open returns, when the dialog no longer exists. LangCode tells the code
 * in effect, SavedCode and ReadBytes what reached the file.
 */
#include "IniFile.h"
#include "MainFormFixture.h"
#include "ModalWatcher.h"
#include "Option.h"
#include "ResManager.h"
#include "TestFiles.h"
#include "Unprivileged.h"

#include <QGroupBox>

namespace {

// A missing list is recorded as a failure but null is still returned, because the ASSERT macros
// cannot be used in a function that returns a value.
QComboBox* Languages(QDialog& dialog)
{
    auto* list = dialog.findChild<QComboBox*>(QStringLiteral("ComboBoxLanguage"));
    EXPECT_NE(list, nullptr);
    return list;
}

// The main window with its Options dialog a click away.
class OptionDialog : public MainFormFixture {
protected:
    // As a member of the fixture it exists before any test calls Start, so it also collects
    // messages shown while the main window is created.
    TModalWatcher Watcher;

    // Clicks SpeedButtonOption and answers the dialog with answer.
    void Open(const std::function<void(QDialog&)>& answer)
    {
        ClickAndAnswer(Watcher, "SpeedButtonOption", answer);
    }

    // Reads through a new TIniFile instead of asking the language manager, so the answer is what
    // the file holds. The default "(none)" tells a missing entry from a stored code.
    QString SavedCode() const
    {
        return TIniFile(SettingsFile())
            .ReadString(QStringLiteral("language"), QStringLiteral("Language"), QStringLiteral("(none)"));
    }

    // Whether an Options dialog still exists; none may once its button's
    // handler has returned.
    bool DialogLeft() const { return !Form->findChildren<TOptionForm*>().isEmpty(); }
};

TEST_F(OptionDialog, ShowsTheDesignedDialogCentredOnTheMainWindow)
{
    Start();
    Form->show();
    QString name, caption, title, current, ok, cancel;
    QStringList items;
    QSize size, minimum, maximum;
    QPoint listPos, centre;
    // Both pointers outlive what they point to. After Open returns they may be compared with each
    // other but not followed.
    QWidget* listParent = nullptr;
    QGroupBox* groupBox = nullptr;
    // Each flag starts at the opposite of the expected value, so the checks fail if the answer
    // function never runs.
    bool editable = true, okIsDefault = false, maximiseBox = true, dialogParentIsMain = false;
    Open([&](QDialog& dialog) {
        name = dialog.objectName();
        caption = dialog.windowTitle();
        size = dialog.size();
        minimum = dialog.minimumSize();
        maximum = dialog.maximumSize();
        maximiseBox = dialog.windowFlags().testFlag(Qt::WindowMaximizeButtonHint);
        // A parent alone would also fit an embedded child widget; isWindow makes sure the dialog
        // is a window of its own.
        dialogParentIsMain = dialog.parentWidget() == Form.get() && dialog.isWindow();
        centre = dialog.frameGeometry().center();
        groupBox = dialog.findChild<QGroupBox*>(QStringLiteral("GroupBoxLanguage"));
        title = groupBox ? groupBox->title() : QString();
        QComboBox* list = Languages(dialog);
        items = ItemTexts(list);
        current = list->currentText();
        editable = list->isEditable();
        listParent = list->parentWidget();
        listPos = list->pos();
        auto* okButton = dialog.findChild<QPushButton*>(QStringLiteral("ButtonOK"));
        ok = okButton->text();
        okIsDefault = okButton->isDefault();
        cancel = dialog.findChild<QPushButton*>(QStringLiteral("ButtonCancel"))->text();
        Press(dialog, "ButtonCancel");
    });
    EXPECT_EQ(name, "OptionForm");
    EXPECT_EQ(caption, QStringLiteral("选项"));
    EXPECT_EQ(size, QSize(284, 183));
    // The size limits equal the size itself, which makes the dialog fixed, in keeping with the
    // absent maximise button.
    EXPECT_EQ(minimum, size);
    EXPECT_EQ(maximum, size);
    EXPECT_FALSE(maximiseBox);
    EXPECT_TRUE(dialogParentIsMain);
    EXPECT_TRUE(CentredOnMainWindow(centre));
    EXPECT_EQ(title, QStringLiteral("语言设置"));
    EXPECT_EQ(items,
              (QStringList{QStringLiteral("简体中文"), QStringLiteral("繁体中文"), QStringLiteral("英语")}));
    EXPECT_EQ(current, QStringLiteral("简体中文"));
    EXPECT_FALSE(editable);
    EXPECT_EQ(listParent, groupBox);
    EXPECT_EQ(listPos, QPoint(24, 36));
    EXPECT_EQ(ok, QStringLiteral("确定"));
    EXPECT_TRUE(okIsDefault);
    EXPECT_EQ(cancel, QStringLiteral("取消"));
    EXPECT_FALSE(DialogLeft());
    Form->close();
}

// The dialog opens with the item of the current code selected.
struct TSelectionCase {
    const char* Name;
    const char* Settings; // null: no settings file
    int Index;
};

// GoogleTest finds this overload and uses it to print the parameter in its messages; without it
// the structure would appear as raw bytes.
void PrintTo(const TSelectionCase& c, std::ostream* out)
{
    *out << c.Name;
}

class OptionDialogSelection : public OptionDialog, public testing::WithParamInterface<TSelectionCase> {};

TEST_P(OptionDialogSelection, SelectsTheItemOfTheCurrentCode)
{
    // A null leaves the file absent, which is a different start from a file with no language in
    // it.
    if (GetParam().Settings)
        WriteSettings(GetParam().Settings);
    Start();
    // currentIndex never returns less than -1, so -2 can only mean that the answer function did
    // not run.
    int index = -2;
    Open([&](QDialog& dialog) {
        index = Languages(dialog)->currentIndex();
        Press(dialog, "ButtonCancel");
    });
    EXPECT_EQ(index, GetParam().Index);
}

// The code maps to a position and not to a text: eng selects position 2 even where that item reads
// Three. For an unknown code the designed list stays on its first item, while a translated list
// has no selection at all.
INSTANTIATE_TEST_SUITE_P(
    Codes, OptionDialogSelection,
    testing::Values(
        TSelectionCase{"NoFile", nullptr, 0}, TSelectionCase{"Chs", "[language]\nLanguage=chs\n", 0},
        TSelectionCase{"Cht", "[language]\nLanguage=cht\n", 1},
        TSelectionCase{"Eng", "[language]\nLanguage=eng\n", 2},
        TSelectionCase{"Unknown", "[language]\nLanguage=xyz\n", 0},
        // The comparison is exact: ENG is not eng.
        TSelectionCase{"OtherCase", "[language]\nLanguage=ENG\n", 0},
        // A translated list has nothing selected until the code
        // picks an item.
        TSelectionCase{"TranslatedListUnknownCode",
                       "[language]\nLanguage=xyz\n[xyz]\nComboBoxLanguage=One,Two,Three,Four\n", -1},
        TSelectionCase{"TranslatedListEng",
                       "[language]\nLanguage=eng\n[eng]\nComboBoxLanguage=One,Two,Three,Four\n", 2}),
    TCaseName());

// OK stores the code of the selected position and writes it.
struct TConfirmCase {
    const char* Name;
    const char* Settings; // null: no settings file
    int Choose;           // the item to select; -2 keeps the selection the dialog opens with
    const char* Code;     // the code in effect and in the file afterwards
};

void PrintTo(const TConfirmCase& c, std::ostream* out)
{
    *out << c.Name;
}

class OptionDialogConfirm : public OptionDialog, public testing::WithParamInterface<TConfirmCase> {};

// Checks the code in three places: in the manager's memory, through the settings reader and in the
// raw bytes of the file.
TEST_P(OptionDialogConfirm, OkMakesTheSelectedCodeCurrentAndWritesIt)
{
    const TConfirmCase& param = GetParam();
    if (param.Settings)
        WriteSettings(param.Settings);
    Start();
    Open([&](QDialog& dialog) {
        // Here -1 is a real choice that clears the selection, which is why leaving it alone needs
        // the separate value -2.
        if (param.Choose != -2)
            Languages(dialog)->setCurrentIndex(param.Choose);
        // The file goes away before OK, so what it holds afterwards was
        // written by this OK, also when the code did not change.
        QFile::remove(SettingsFile());
        Press(dialog, "ButtonOK");
    });
    EXPECT_TRUE(Watcher.Messages.isEmpty()) << Watcher.Messages.join(", ").toStdString();
    EXPECT_EQ(Form->ResManager->LangCode, param.Code);
    EXPECT_EQ(SavedCode(), param.Code);
    // The raw bytes show that the section and key are stored under these exact names, which does
    // not depend on TIniFile reading back its own output.
    const QByteArray bytes = ReadBytes(SettingsFile());
    EXPECT_TRUE(bytes.contains("[language]")) << bytes.toStdString();
    EXPECT_TRUE(bytes.contains("Language=" + QByteArray(param.Code))) << bytes.toStdString();
    EXPECT_FALSE(DialogLeft());
}

// Positions 0, 1 and 2 store chs, cht and eng. A plain OK can therefore change the code: xyz opens
// the designed list on its first item and becomes chs, but with a translated list nothing is
// selected and xyz stays.
INSTANTIATE_TEST_SUITE_P(
    Choices, OptionDialogConfirm,
    testing::Values(TConfirmCase{"NoFileDesignedSelection", nullptr, -2, "chs"},
                    TConfirmCase{"UnknownCodeFirstItem", "[language]\nLanguage=xyz\n", -2, "chs"},
                    TConfirmCase{"SameCodeAgain", "[language]\nLanguage=eng\n", -2, "eng"},
                    TConfirmCase{"Traditional", "[language]\nLanguage=chs\n", 1, "cht"},
                    TConfirmCase{"English", nullptr, 2, "eng"},
                    // Positions beyond the three languages, or none, keep the
                    // current code, whatever the items say.
                    TConfirmCase{"FourthTranslatedItem",
                                 "[language]\nLanguage=xyz\n[xyz]\nComboBoxLanguage=One,Two,Three,Four\n", 3,
                                 "xyz"},
                    TConfirmCase{"NothingSelected",
                                 "[language]\nLanguage=xyz\n[xyz]\nComboBoxLanguage=One,Two,Three,Four\n", -2,
                                 "xyz"},
                    TConfirmCase{"SelectionCleared", "[language]\nLanguage=cht\n", -1, "cht"}),
    TCaseName());

// The comma-separated entry replaces the list as a whole, so its length may differ from the three
// designed languages.
TEST_F(OptionDialog, ATranslatedListReplacesTheLanguages)
{
    WriteSettings("[language]\nLanguage=xyz\n[xyz]\nComboBoxLanguage=One,Two,Three,Four\n");
    Start();
    QStringList items;
    Open([&](QDialog& dialog) {
        items = ItemTexts(Languages(dialog));
        Press(dialog, "ButtonCancel");
    });
    EXPECT_EQ(items, (QStringList{"One", "Two", "Three", "Four"}));
}

// Every way of leaving the dialog other than OK changes nothing.
struct TDismissCase {
    const char* Name;
    // Runs on the open dialog and has to end it, or the click that opened the dialog would not
    // return.
    std::function<void(QDialog&)> Dismiss;
};

void PrintTo(const TDismissCase& c, std::ostream* out)
{
    *out << c.Name;
}

class OptionDialogDismiss : public OptionDialog, public testing::WithParamInterface<TDismissCase> {};

// The selection is moved to the second item before leaving, so a way out that stored it by mistake
// would show up as cht in memory or in the file.
TEST_P(OptionDialogDismiss, ChangesAndWritesNothing)
{
    const QByteArray settings = "[language]\nLanguage=eng\n[eng]\n$RelayState=Relay[\n";
    WriteSettings(settings);
    Start();
    QString shown;
    Open([&](QDialog& dialog) {
        shown = Languages(dialog)->currentText();
        Languages(dialog)->setCurrentIndex(1);
        GetParam().Dismiss(dialog);
    });
    // The eng section translates no list, so the designed name of the language is expected here.
    EXPECT_EQ(shown, QStringLiteral("英语"));
    EXPECT_EQ(Form->ResManager->LangCode, "eng");
    // Comparing whole contents also catches a rewrite that keeps the values but alters the layout.
    EXPECT_EQ(ReadBytes(SettingsFile()), settings);
    EXPECT_TRUE(Watcher.Messages.isEmpty()) << Watcher.Messages.join(", ").toStdString();
    EXPECT_FALSE(DialogLeft());
}

// QDialog itself turns Escape into a reject, while the close box arrives as a close of the window;
// both must end like Cancel.
INSTANTIATE_TEST_SUITE_P(
    Ways, OptionDialogDismiss,
    testing::Values(TDismissCase{"Cancel", [](QDialog& d) { Press(d, "ButtonCancel"); }},
                    TDismissCase{"CloseBox", [](QDialog& d) { d.close(); }},
                    TDismissCase{"Reject", [](QDialog& d) { d.reject(); }},
                    TDismissCase{"Escape", [](QDialog& d) { QTest::keyClick(&d, Qt::Key_Escape); }}),
    TCaseName());

TEST_F(OptionDialog, ANewLanguageReachesMessagesAndLaterDialogsButNotTheMainWindow)
{
    // The eng section also translates the main window's caption, button and tool tip. Without
    // those entries, the checks that the window keeps its texts would pass for lack of anything to
    // show.
    WriteSettings("[language]\nLanguage=chs\n"
                  "[chs]\n$RelayState=继电器[\n"
                  "[eng]\n$RelayState=Relay[\nMainForm=Relay panel\nButtonOpen=Open\n"
                  "SpeedButtonOption=Options\nOptionForm=Options\nGroupBoxLanguage=Language\n"
                  "ComboBoxLanguage=Simplified Chinese,Traditional Chinese,English\n"
                  "ButtonOK=OK\nButtonCancel=Cancel\nAboutForm=About\n");
    AttachBoard();
    Start();
    // Taken before the change, to be compared with the caption afterwards.
    const QString mainCaption = Form->windowTitle();
    Open([](QDialog& dialog) {
        Languages(dialog)->setCurrentIndex(2);
        Press(dialog, "ButtonOK");
    });

    // The click after OK shows that log messages use the new language at once, without a restart.
    Click(Relay(3));
    EXPECT_EQ(LogLines(), QStringList{"Relay[3]: 1"});
    EXPECT_EQ(Form->windowTitle(), mainCaption);
    EXPECT_EQ(Find<QPushButton>("ButtonOpen")->text(), QStringLiteral("打开设备"));
    EXPECT_EQ(Find<QToolButton>("SpeedButtonOption")->toolTip(), QStringLiteral("参数设置"));

    // The dialog is created anew for each click, so the second one takes its texts from the eng
    // section. Its current item is the third of the translated list, English.
    QString caption, title, current, ok;
    Open([&](QDialog& dialog) {
        caption = dialog.windowTitle();
        title = dialog.findChild<QGroupBox*>(QStringLiteral("GroupBoxLanguage"))->title();
        current = Languages(dialog)->currentText();
        ok = dialog.findChild<QPushButton*>(QStringLiteral("ButtonOK"))->text();
        Press(dialog, "ButtonCancel");
    });
    EXPECT_EQ(caption, "Options");
    EXPECT_EQ(title, "Language");
    EXPECT_EQ(current, "English");
    EXPECT_EQ(ok, "OK");

    QString aboutCaption;
    // The About dialog goes through the same manager, so its caption must follow the new language
    // too.
    ClickAndAnswer(Watcher, "SpeedButtonAbout", [&](QDialog& dialog) {
        aboutCaption = dialog.windowTitle();
        dialog.close();
    });
    EXPECT_EQ(aboutCaption, "About");
}

// Puts a file's or folder's permissions back when the test ends, however it
// ends.
class TRestorePermissions {
public:
    // Reads the permissions on construction, so create the object before changing them.
    explicit TRestorePermissions(QString path)
        : FPath(std::move(path))
        , FPermissions(QFile::permissions(FPath))
    {
    }
    ~TRestorePermissions() { QFile::setPermissions(FPath, FPermissions); }
    // A copy would put the permissions back when it was destroyed, possibly while the test still
    // needs them changed.
    TRestorePermissions(const TRestorePermissions&) = delete;
    TRestorePermissions& operator=(const TRestorePermissions&) = delete;

private:
    // Must stay declared before FPermissions: members are initialised in this order, and the
    // permissions are read through FPath.
    QString FPath;
    QFileDevice::Permissions FPermissions;
};

// The choice takes effect in memory before or despite the failed write, so messages change
// language while the file keeps its old bytes.
TEST_F(OptionDialog, ARefusedWriteIsShownAndTheNewCodeStaysInEffect)
{
    const QByteArray settings = "[language]\nLanguage=chs\n[eng]\n$RelayState=Relay[\n";
    WriteSettings(settings);
    AttachBoard();
    Start();

    // A folder and a file that everyone may read but nobody may change.
    TRestorePermissions restoreFolder(Dir.path());
    TRestorePermissions restoreFile(SettingsFile());
    // SetMode reports failure from inside a helper, which by itself ends only the helper; the
    // wrapper ends the test as well. The folder is locked along with the file, because in a
    // writable folder a read-only file can still be replaced.
    ASSERT_NO_FATAL_FAILURE(SetMode(SettingsFile(), 0444));
    ASSERT_NO_FATAL_FAILURE(SetMode(Dir.path(), 0555));
    {
        // Root writes anywhere; as nobody the permissions count.
        AS_NOBODY_OR_SKIP(unprivileged);
        Open([](QDialog& dialog) {
            Languages(dialog)->setCurrentIndex(2);
            Press(dialog, "ButtonOK");
        });
    }

    EXPECT_EQ(Watcher.Messages, QStringList{"Unable to write to " + SettingsFile()});
    EXPECT_EQ(Form->ResManager->LangCode, "eng");
    Click(Relay(3));
    EXPECT_EQ(LogLines(), QStringList{"Relay[3]: 1"});
    EXPECT_EQ(ReadBytes(SettingsFile()), settings);
}

// The settings name eng and translate the caption, yet the designed caption and the first item
// must appear: with no manager, nothing reads the file for the dialog.
TEST_F(OptionDialog, WithoutALanguageManagerShowsTheDesignedTextsAndWritesNothing)
{
    WriteSettings("[language]\nLanguage=eng\n[eng]\nOptionForm=Options\n");
    const QByteArray settings = ReadBytes(SettingsFile());
    // The main window without a language manager, as after a creation
    // handler that failed before making one: the dialog is handed none.
    Start();
    // Removed only after Start, because a normal start creates the manager.
    Form->ResManager.reset();
    // Messages from the start are kept as a baseline, so the later comparison covers only what the
    // dialog might add.
    const QStringList startMessages = Watcher.Messages;
    QString caption;
    int index = -2;
    Open([&](QDialog& dialog) {
        caption = dialog.windowTitle();
        index = Languages(dialog)->currentIndex();
        // Another item is selected and confirmed with OK, the path that would normally write, so
        // the unchanged file means more than it would after Cancel.
        Languages(dialog)->setCurrentIndex(2);
        Press(dialog, "ButtonOK");
    });
    EXPECT_EQ(caption, QStringLiteral("选项"));
    EXPECT_EQ(index, 0);
    EXPECT_EQ(Watcher.Messages, startMessages);
    EXPECT_EQ(ReadBytes(SettingsFile()), settings);
}

} // namespace
