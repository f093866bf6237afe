#include "Main.h"

#include "About.h"
#include "BoardDescription.h"
#include "BuildInfo.h"
#include "ErrorBox.h"
#include "FocusFrame.h"
#include "HexText.h"
#include "Option.h"
#include "PaletteIcon.h"
#include "PlainToolTip.h"
#include "QtTranslation.h"
#include "RelaySequence.h"
#include "ResManager.h"
#include "SerialNumberDialog.h"
#include "StatusPanels.h"
#include "log/LogView.h"
// The generated layout names its parameter after the window's object name.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
#include "ui_Main.h"
#pragma GCC diagnostic pop

#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QFileInfo>
#include <QGuiApplication>
#include <QIcon>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QScreen>
#include <QShortcut>
#include <QSignalBlocker>
#include <QSocketNotifier>
#include <QStatusBar>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <utility>

namespace {

// Each toolbar button: its picture, drawn in the palette's ink, and its
// shortcut. None of the shortcuts is one the window already has (Ctrl+F and
// Ctrl+S for the log's find and save), one the log takes (Ctrl+C, Ctrl+A) or
// one a focused control types or acts on (Space on a relay box, digits and
// letters in the ID boxes).
struct TToolbarButton {
    QToolButton* Ui::TMainForm::*Button;
    const char* Picture;
    QKeyCombination Shortcut;
};

const TToolbarButton kToolbarButtons[] = {
    // 1 switches on and 0 off, as the log's state lines write them.
    {&Ui::TMainForm::SpeedButtonAllOn, ":/pictures/AllOn.svg", Qt::CTRL | Qt::Key_1},
    {&Ui::TMainForm::SpeedButtonAllOff, ":/pictures/AllOff.svg", Qt::CTRL | Qt::Key_0},
    {&Ui::TMainForm::SpeedButtonAuto, ":/pictures/Auto.svg", Qt::CTRL | Qt::Key_T},
    {&Ui::TMainForm::SpeedButtonOption, ":/pictures/Option.svg", Qt::CTRL | Qt::Key_Comma},
    {&Ui::TMainForm::SpeedButtonExit, ":/pictures/Exit.svg", Qt::CTRL | Qt::Key_Q},
    {&Ui::TMainForm::SpeedButtonAbout, ":/pictures/About.svg", QKeyCombination(Qt::Key_F1)},
};

// hint, then shortcut as the platform writes it, in parentheses; hint alone
// when there is no shortcut.
QString HintWithShortcut(const QString& hint, const QKeySequence& shortcut)
{
    if (shortcut.isEmpty())
        return hint;
    const QString keys = shortcut.toString(QKeySequence::NativeText);
    return hint.isEmpty() ? keys : hint + QStringLiteral(" (") + keys + u')';
}

// The Tag of a control: a relay box's relay number, the automatic test's
// running flag.
int Tag(const QObject* control)
{
    return control->property("Tag").toInt();
}

void SetTag(QObject* control, int value)
{
    control->setProperty("Tag", value);
}

std::string ToStd(const QString& text)
{
    return text.toUtf8().toStdString();
}

QString FromStd(const std::string& text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// The log's own texts (its context menu, find bar and saving): each under
// its key, with its designed Simplified Chinese text.
struct TLogText {
    QString TLogViewTexts::*Field;
    const char* Key;
    const char* Default; // UTF-8
};

const TLogText kLogTexts[] = {
    {&TLogViewTexts::Copy, "$LogCopy", "复制(&C)"},
    {&TLogViewTexts::SelectAll, "$LogSelectAll", "全选(&A)"},
    {&TLogViewTexts::ShowTimes, "$LogShowTimes", "显示时间"},
    {&TLogViewTexts::SaveLog, "$LogSave", "保存日志..."},
    {&TLogViewTexts::Find, "$LogFind", "查找..."},
    {&TLogViewTexts::FindPlaceholder, "$LogFindPlaceholder", "在日志中查找"},
    {&TLogViewTexts::FindNext, "$LogFindNext", "下一个"},
    {&TLogViewTexts::FindPrevious, "$LogFindPrevious", "上一个"},
    {&TLogViewTexts::MatchCase, "$LogMatchCase", "区分大小写"},
    {&TLogViewTexts::MatchOf, "$LogMatchOf", "第 %1 个，共 %2 个"},
    {&TLogViewTexts::NoMatch, "$LogNoMatch", "无匹配项"},
    {&TLogViewTexts::CloseFind, "$LogCloseFind", "关闭"},
    {&TLogViewTexts::SaveTitle, "$LogSaveTitle", "保存日志"},
    {&TLogViewTexts::TextFilter, "$LogTextFilter", "文本文件 (*.txt)"},
    {&TLogViewTexts::CsvFilter, "$LogCsvFilter", "CSV 文件 (*.csv)"},
    {&TLogViewTexts::Saving, "$LogSaving", "正在保存日志..."},
    {&TLogViewTexts::Cancel, "$LogCancel", "取消"},
    {&TLogViewTexts::SaveFailed, "$LogSaveFailed", "无法保存 %1：%2"},
    {&TLogViewTexts::RefusedLinkOfAnother, "$LogRefusedLinkOfAnother",
     "该路径是符号链接，通往文件的链接中有属于其他用户的"},
    {&TLogViewTexts::RefusedLinkToNothing, "$LogRefusedLinkToNothing",
     "该路径是指向不存在的文件的符号链接，不会通过链接新建文件"},
    {&TLogViewTexts::RefusedLinkLoop, "$LogRefusedLinkLoop", "该路径是符号链接，其链接构成循环或层数过多"},
    {&TLogViewTexts::RefusedNotAFile, "$LogRefusedNotAFile", "它不是普通文件，而是文件夹、设备或管道"},
    {&TLogViewTexts::RefusedFileOfAnother, "$LogRefusedFileOfAnother",
     "该路径是符号链接，指向属于其他用户或他人可修改的文件"},
    {&TLogViewTexts::RefusedFolderOfAnother, "$LogRefusedFolderOfAnother",
     "该路径是符号链接，指向属于其他用户或他人可写入的文件夹"},
};

// The section and key of the log's "Show times" choice: a section of its
// own, never [language], which holds the language alone.
const char* const kLogSection = "log";
const char* const kShowTimesKey = "ShowTimes";
// The folder the log was last saved to, where the save dialog starts.
const char* const kSaveFolderKey = "SaveFolder";

} // namespace

TMainForm::TMainForm(THidApi& hidApi, const QString& settingsFile, TDeviceMonitor* monitor, QWidget* parent)
    : QWidget(parent)
    , FUi(std::make_unique<Ui::TMainForm>())
    , FSession(hidApi) // not started: FormCreate starts it
    // The board's kind follows the IDs of the device opened, as relayctl's
    // does; a device of no known kind gets the designed frame.
    , FBoard(FSession, TRelayBoard::TKindChoice::ByIds) // no board open
    , FSettingsFile(settingsFile)
    , FCounters([this] {
        TStatusCounters::TChaseFigures chase;
        chase.Started = FChaseStartNs >= 0;
        chase.Running = Tag(FUi->SpeedButtonAuto) != 0 && !FClosed;
        chase.Cycles = FChaseCycles;
        chase.Stopped = FChaseRanMs >= 0;
        chase.ElapsedMs = chase.Stopped ? FChaseRanMs : chase.Started ? ChaseRunningMs() : 0;
        return chase;
    })
{
    FUi->setupUi(this);
    ApplyDesign();
    // The monitor listens from here on, before the list is first filled, so
    // that nothing plugged in between is missed.
    FMonitor = monitor;
    if (!FMonitor) {
        std::string error;
        FOwnedMonitor = MakeSystemDeviceMonitor(error);
        FMonitor = FOwnedMonitor.get();
        if (!FMonitor)
            std::fprintf(stderr, "relaydesk: the device list will not follow the boards: %s\n",
                         error.c_str());
        else if (FMonitor->Source() == "kernel")
            std::fprintf(stderr, "relaydesk: no udev daemon runs: the device list follows the kernel's own "
                                 "events\n");
    }
    if (FMonitor && FMonitor->Fd() >= 0) {
        // Woken by the kernel's events alone: no timer, no thread.
        FMonitorNotifier = new QSocketNotifier(FMonitor->Fd(), QSocketNotifier::Read, this);
        ConnectHandler(FMonitorNotifier, &QSocketNotifier::activated, this, [this] { DevicesChanged(); });
    }
    FRetryTimer.setSingleShot(true);
    ConnectHandler(&FRetryTimer, &QTimer::timeout, this, [this] { ReopenArrived(); });
    ConnectHandlers();
    // An error in the creation handler is shown; the steps after it are
    // skipped and the window still opens.
    RunHandler([this] { FormCreate(); });
    // A toolbar button's tooltip when it is shown: its hint, then its
    // shortcut as the platform writes it. The button's own tooltip stays the
    // hint alone, as the translation gives it.
    for (const TToolbarButton& toolbar : kToolbarButtons)
        ShowToolTipAsPlainText(((*FUi).*toolbar.Button), [](const QWidget* widget) {
            const auto* button = static_cast<const QToolButton*>(widget);
            return HintWithShortcut(button->toolTip(), button->shortcut());
        });
}

TMainForm::~TMainForm() = default;

// What the layout file cannot say: the fixed border, the caption made of the
// build's brand, the pictures, the status bar's panels, the position.
void TMainForm::ApplyDesign()
{
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                   | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    setFixedSize(624, 442);
    setWindowTitle(QStringLiteral(RELAYDESK_BRAND " (" RELAYDESK_INITIALS ") ")
                   + QStringLiteral("HID设备测试程序"));
    setWindowIcon(SvgIcon(QStringLiteral(":/pictures/relaydesk.svg")));

    for (const TToolbarButton& toolbar : kToolbarButtons)
        ((*FUi).*toolbar.Button)->setShortcut(QKeySequence(toolbar.Shortcut));
    LoadToolbarPictures();
    FUi->ImageLogo->SetPicture(QStringLiteral(":/pictures/Logo.svg"));
    FUi->EditVID->setText(FromStd(DeviceIdToText(kDefaultVendorId)));
    FUi->EditPID->setText(FromStd(DeviceIdToText(kDefaultProductId)));

    // The copyright panel keeps its place and width; the relay commands'
    // panel and the automatic test's share the rest of the window's width.
    FCounters.Install(FUi->MainStatusBar);
    // The designed texts, until FormCreate has the language manager.
    LoadCounterTexts();
    LoadLogTexts();
    StatusPanel(FUi->MainStatusBar, 0)->setText(QStringLiteral(RELAYDESK_COPYRIGHT));
    FindNameSources();
    LoadAccessibleNames();

    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect frame = frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        move(frame.topLeft());
    }
}

// What each control is called for assistive technology: what the window
// shows of it. A toolbar button by its hint, an ID or path box by the label
// before it, a button or relay box by its caption, the copyright's panel by
// its text; the log and the two status panels after the copyright, which
// show no text that names them, by names of their own.
void TMainForm::FindNameSources()
{
    for (const TToolbarButton& toolbar : kToolbarButtons)
        FNames.AddShown((*FUi).*toolbar.Button);
    FNames.AddLabelled(FUi->EditVID, FUi->Label2);
    FNames.AddLabelled(FUi->EditPID, FUi->Label1);
    FNames.AddLabelled(FUi->ComboBox1, FUi->Label3);
    // The box's edit is what has the focus.
    FNames.AddLabelled(FUi->ComboBox1->lineEdit(), FUi->Label3);
    FNames.AddShown(FUi->ButtonOpen);
    FNames.AddShown(FUi->GroupBox1);
    for (QCheckBox* box : RelayBoxes())
        FNames.AddShown(box);
    FNames.Add(FUi->RichEdit1, QStringLiteral("$LogName"), QStringLiteral("日志"));
    QStatusBar* bar = FUi->MainStatusBar;
    FNames.AddShown(StatusPanel(bar, 0));
    FNames.Add(StatusPanel(bar, TStatusCounters::kCommandPanel), QStringLiteral("$CommandsPanel"),
               QStringLiteral("继电器命令"));
    FNames.Add(StatusPanel(bar, TStatusCounters::kChasePanel), QStringLiteral("$ChasePanel"),
               QStringLiteral("智能测试"));
}

// The names from what the window shows now. A language chosen in Options
// changes none of it (the window keeps the texts it was translated with
// until the next start), so the names stay what the screen shows, and a
// screen reader never says English beside Chinese captions.
void TMainForm::LoadAccessibleNames()
{
    FNames.Load(Lookup());
}

// The toolbar's pictures in the ink of the window's palette, which the
// buttons take: drawn again whenever it changes (a dark desktop theme, a
// changed application palette). The window's own palette, not the
// buttons': each widget hears of a new application palette by itself, the
// buttons possibly after the window.
void TMainForm::LoadToolbarPictures()
{
    const QColor ink = PaletteInk(palette());
    for (const TToolbarButton& toolbar : kToolbarButtons)
        ((*FUi).*toolbar.Button)->setIcon(InkedSvgIcon(QString::fromLatin1(toolbar.Picture), ink));
}

void TMainForm::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::PaletteChange)
        RunHandler([this] { LoadToolbarPictures(); });
    QWidget::changeEvent(event);
}

void TMainForm::ConnectHandlers()
{
    ConnectHandler(FUi->ButtonOpen, &QPushButton::clicked, this, [this] { ButtonOpenClick(); });
    ConnectHandler(FUi->SpeedButtonAllOn, &QToolButton::clicked, this, [this] { SpeedButtonAllOnClick(); });
    ConnectHandler(FUi->SpeedButtonAllOff, &QToolButton::clicked, this, [this] { SpeedButtonAllOffClick(); });
    ConnectHandler(FUi->SpeedButtonAuto, &QToolButton::clicked, this, [this] { SpeedButtonAutoClick(); });
    ConnectHandler(FUi->SpeedButtonExit, &QToolButton::clicked, this, [this] { SpeedButtonExitClick(); });
    ConnectHandler(FUi->SpeedButtonOption, &QToolButton::clicked, this, [this] { SpeedButtonOptionClick(); });
    ConnectHandler(FUi->SpeedButtonAbout, &QToolButton::clicked, this, [this] { SpeedButtonAboutClick(); });
    // The toolbar's focus frame goes with the focus while a toolbar button
    // has it.
    FollowToolbarFocus(FUi->PanelToolbar);
    QObject::connect(FUi->RichEdit1, &TLogView::ShowTimesChanged, this,
                     [this](bool show) { RunHandler([this, show] { LogShowTimesChanged(show); }); });
    QObject::connect(FUi->RichEdit1, &TLogView::SaveFinished, this, [this](const QString& path, bool ok) {
        RunHandler([this, &path, ok] { LogSaveFinished(path, ok); });
    });
    // Anywhere in the window, not only in the log: find and save the log.
    auto* find = new QShortcut(QKeySequence::Find, this);
    ConnectHandler(find, &QShortcut::activated, this, [this] { FUi->RichEdit1->OpenFindBar(); });
    auto* save = new QShortcut(QKeySequence::Save, this);
    ConnectHandler(save, &QShortcut::activated, this, [this] { FUi->RichEdit1->SaveLog(); });
    for (QCheckBox* box : RelayBoxes()) {
        // toggled fires on every change of state, by a click or by the
        // program, and never when the state set is the one the box has.
        ConnectHandler(box, &QCheckBox::toggled, this, [this, box] { CheckBox1Click(box); });
        // A box past the board's relays says why it is disabled.
        ShowToolTipAsPlainText(box);
    }
    // Which board is open, and which device each entry is.
    ShowToolTipAsPlainText(FUi->ComboBox1);
    // The drop-down's list is made when it first opens.
    FUi->ComboBox1->WhenPopupFirstOpens(ShowEntryToolTipsAsPlainText);
    QLineEdit* pathEdit = FUi->ComboBox1->lineEdit();
    pathEdit->setContextMenuPolicy(Qt::CustomContextMenu);
    QObject::connect(pathEdit, &QWidget::customContextMenuRequested, this,
                     [this, pathEdit](const QPoint& at) {
                         RunHandler([this, pathEdit, at] { PathContextMenu(pathEdit->mapToGlobal(at)); });
                     });
}

void TMainForm::FormCreate()
{
    ResManager = FSettingsFile.isEmpty() ? std::make_unique<TResManager>()
                                         : std::make_unique<TResManager>(FSettingsFile);
    // The window's texts, names and choices at start come from one reading
    // of the settings file, not one for each of the hundred or so lookups.
    const TIniFile::TBatch batch = ResManager->ReadBatch();
    // An installed panel's first start: the user's copy names the language
    // of the user's locale, so the first window shows words the user reads.
    ResManager->StartUserCopy();
    ResManager->LangCode = ResManager->ReadValue(QStringLiteral("language"), QStringLiteral("Language"));
    FWindowLangCode = ResManager->LangCode;
    // Qt's own texts (message-box buttons, edit menus) follow the language.
    ApplyQtTranslation(ResManager->LangCode);
    ResManager->TranslateForm(this);
    LoadCounterTexts();
    LoadLogTexts();
    LoadAccessibleNames();
    FUi->RichEdit1->SetShowTimes(
        ResManager->ReadValue(QString::fromLatin1(kLogSection), QString::fromLatin1(kShowTimesKey))
        == QLatin1String("1"));
    FUi->RichEdit1->SetSaveFolder(
        ResManager->ReadValue(QString::fromLatin1(kLogSection), QString::fromLatin1(kSaveFolderKey)));
    FSession.Start();
    RefreshDeviceList();
    ButtonOpenClick();
}

void TMainForm::FormClose()
{
    if (FClosed)
        return;
    FClosed = true;
    // A running automatic test sits in a handler further down the stack; it
    // sees the cleared flag at its next step and returns without touching a
    // box. The window itself is destroyed only after the event loop has
    // returned, so that handler never runs on a destroyed window.
    SetTag(FUi->SpeedButtonAuto, 0);
    FRetryTimer.stop();
    FCounters.Stop();
    if (FMonitorNotifier)
        FMonitorNotifier->setEnabled(false);
    FBoard.Close();
    FSession.Stop();
    ResManager.reset();
}

void TMainForm::closeEvent(QCloseEvent* event)
{
    RunHandler([this] { FormClose(); });
    event->accept();
}

void TMainForm::AddLog(const QString& text)
{
    FUi->RichEdit1->AppendLine(text);
}

void TMainForm::RefreshDeviceList()
{
    QComboBox* list = FUi->ComboBox1;
    list->clear();
    list->clearEditText();
    FDeviceInfos.clear();
    for (THidDeviceInfo& info : FSession.Api().Enumerate(0, 0)) {
        list->addItem(FromStd(info.Path));
        FDeviceInfos[info.Path] = std::move(info);
    }
    list->setCurrentIndex(-1);
    DescribeDevices();
}

void TMainForm::ButtonOpenClick()
{
    // An Open by the user replaces any board the window was waiting for.
    FFollowed.Forget();
    FRetryTimer.stop();
    FBoard.Close();
    // With no board open all sixteen boxes are there again, even when an ID
    // text that does not convert ends the handler before the open.
    ApplyRelayCount();
    DescribeDevices();
    if (FUi->ComboBox1->currentIndex() == -1) {
        const QString vidText = FUi->EditVID->text();
        const QString pidText = FUi->EditPID->text();
        if (!vidText.isEmpty() && !pidText.isEmpty()) {
            // A text that does not convert ends the handler with the
            // conversion error; the previous board stays closed.
            const std::uint16_t vendorId = DeviceIdFromText(ToStd(vidText));
            const std::uint16_t productId = DeviceIdFromText(ToStd(pidText));
            FBoard.OpenByIds(vendorId, productId);
        }
    } else {
        // The text, not the list entry: an entry picked and then edited
        // opens the edited path.
        FBoard.OpenByPath(ToStd(FUi->ComboBox1->currentText()));
    }
    BoardOpened();
    if (!FBoard.IsOpen())
        AddLog(Message(QStringLiteral("$OpenDeviceFailed")));
}

void TMainForm::BoardOpened()
{
    ShowOpenedBoard();
    FFollowed.Forget();
    if (!FBoard.IsOpen() || !FMonitor)
        return;
    for (const TDeviceIdentity& device : FMonitor->Present()) {
        if (device.Path == FBoard.Path()) {
            FFollowed.Follow(device);
            return;
        }
    }
}

void TMainForm::DevicesChanged()
{
    if (FClosed || !FMonitor)
        return;
    for (const TDeviceEvent& event : FMonitor->ReadEvents()) {
        if (event.Kind == TDeviceEvent::TKind::Added)
            DeviceAdded(event.Device);
        else
            DeviceRemoved(event.Device);
    }
}

// The list gains and loses entries; what the box shows, typed or picked,
// stays as it is, and so does which entry is picked unless that one goes.
void TMainForm::EditDeviceList(const std::function<int(QComboBox*, int)>& edit)
{
    QComboBox* list = FUi->ComboBox1;
    const QString shown = list->currentText();
    {
        // The list's own handlers must not see the passing changes.
        const QSignalBlocker blocker(list);
        list->setCurrentIndex(edit(list, list->currentIndex()));
    }
    if (list->currentText() != shown)
        list->setEditText(shown);
}

void TMainForm::DeviceAdded(const TDeviceIdentity& device)
{
    KeepDeviceInfo(device);
    const QString path = FromStd(device.Path);
    if (FUi->ComboBox1->findText(path, Qt::MatchExactly) < 0) {
        EditDeviceList([&](QComboBox* list, int picked) {
            // Adding to an empty list picks the new entry: the picked one
            // is put back.
            list->addItem(path);
            return picked;
        });
    }
    DescribeDevices();

    if (FFollowed.Awaits(device)) {
        FFollowed.Arrived(device, TFollowClock::now());
        ReopenArrived();
    }
}

void TMainForm::DeviceRemoved(const TDeviceIdentity& device)
{
    const int index = FUi->ComboBox1->findText(FromStd(device.Path), Qt::MatchExactly);
    if (index >= 0) {
        EditDeviceList([index](QComboBox* list, int picked) {
            list->removeItem(index);
            // The picked entry gone, none is picked; an entry after it
            // moved up by one.
            return picked == index ? -1 : picked > index ? picked - 1 : picked;
        });
    }
    FDeviceInfos.erase(device.Path);

    const TFollowedBoard::TRemoval removal = FFollowed.Removed(device);
    if (removal == TFollowedBoard::TRemoval::OpenDropped) {
        // It went again before it could be opened.
        FRetryTimer.stop();
    }
    if (removal == TFollowedBoard::TRemoval::Unplugged && FBoard.IsOpen()) {
        // The handle stays open: relay commands fail and are logged as
        // designed until the board is back.
        AddLog(LogText(QStringLiteral("$DeviceRemoved"), QStringLiteral("设备已拔出："))
               + FromStd(device.Path));
    }
}

void TMainForm::ReopenArrived()
{
    if (FClosed || !FFollowed.OpenPending())
        return;
    const TDeviceIdentity device = *FFollowed.Board();
    const bool opened = FBoard.OpenByPath(device.Path);
    const TFollowClock::time_point now = TFollowClock::now();
    const TOpenDecision decision =
        FFollowed.OpenResult(opened ? TFailureReason::None : FBoard.LastFailure().Reason, now);
    if (decision.Kind == TOpenDecision::TKind::RetryAt) {
        FRetryTimer.start(std::max(std::chrono::milliseconds(0),
                                   std::chrono::ceil<std::chrono::milliseconds>(decision.At - now)));
        return;
    }
    if (!opened) {
        // Given up, as an Open that fails: the designed line and the reason.
        ShowFailure(true);
        AddLog(Message(QStringLiteral("$OpenDeviceFailed")));
        return;
    }
    // A board that lost its power starts with every relay released; one
    // that tells its states shows them (ShowOpenedBoard).
    UntickSilently();
    ShowOpenedBoard();
    AddLog(LogText(QStringLiteral("$DeviceArrived"), QStringLiteral("设备已重新连接："))
           + FromStd(device.Path));
}

void TMainForm::UntickSilently()
{
    for (QCheckBox* box : RelayBoxes()) {
        const QSignalBlocker blocker(box);
        box->setChecked(false);
    }
}

void TMainForm::CheckBox1Click(QObject* sender)
{
    if (qstrcmp(sender->metaObject()->className(), "QCheckBox") != 0)
        return;
    const auto* box = static_cast<QCheckBox*>(sender);
    SetRelay(Tag(box), box->isChecked());
}

QList<QCheckBox*> TMainForm::RelayBoxes() const
{
    return FUi->GroupBox1->findChildren<QCheckBox*>(QString(), Qt::FindDirectChildrenOnly);
}

QCheckBox* TMainForm::RelayBox(int relayNo) const
{
    for (QCheckBox* box : RelayBoxes()) {
        if (Tag(box) == relayNo)
            return box;
    }
    return nullptr;
}

void TMainForm::SetAllRelays(bool on)
{
    if (FBoard.IsOpen() && FBoard.Kind().HasAllCommand) {
        SwitchAllAtOnce(on);
        return;
    }
    // Each box that changes sends its own command through CheckBox1Click.
    for (const TRelaySwitch& step : AllRelays(on, DrivenRelayCount(FBoard))) {
        if (QCheckBox* box = RelayBox(step.Relay))
            box->setChecked(step.On);
    }
}

// A kind with one report for every relay gets that one report: the relays
// switch together, as the board is made to, and the group command is one
// command on the wire rather than one for each relay. The boxes that change
// show it without sending their own, and the log keeps one state line for
// each of them, as the relay-by-relay road writes.
void TMainForm::SwitchAllAtOnce(bool on)
{
    if (FClosed)
        return;
    std::vector<int> changing;
    for (int relay = 1; relay <= FBoard.RelayCount(); ++relay) {
        if (QCheckBox* box = RelayBox(relay); box && box->isChecked() != on) {
            changing.push_back(relay);
            const QSignalBlocker blocker(box);
            box->setChecked(on);
        }
    }
    if (changing.empty())
        return;
    CommandDone(SwitchAllRelays(FBoard, on));
    for (int relay : changing)
        LogRelayState(relay, on);
}

void TMainForm::SpeedButtonAllOnClick()
{
    SetAllRelays(true);
}

void TMainForm::SpeedButtonAllOffClick()
{
    SetAllRelays(false);
}

// The automatic test: chases the relays on from 1 to 16 and off from 16 to
// 1 (ChaseCycle) until it is stopped, one step after each switch. It is a
// loop inside this handler that handles pending window events while it
// waits, so the window stays usable, and a second click on the button runs
// this handler again inside the first: that clears the flag and switches all
// relays off, and the first then returns at the end of its current pass.
// The steps keep their schedule on the monotonic clock: each ends
// kChaseStepMs after it began, however long the sleeps or the events took.
void TMainForm::SpeedButtonAutoClick()
{
    QToolButton* button = FUi->SpeedButtonAuto;
    SetTag(button, Tag(button) == 0 ? 1 : 0);
    SpeedButtonAllOffClick();
    if (Tag(button) == 0) {
        if (FChaseStartNs >= 0 && FChaseRanMs < 0)
            FChaseRanMs = ChaseRunningMs();
        ShowCounters();
        return;
    }
    // Each handler has its own schedule, on the clock it started with: a
    // test started again inside a stopped one runs on its own steps.
    TChaseClock& clock = *FChaseTime;
    FChaseCycles = 0;
    FChaseRanMs = -1;
    FChaseStartNs = clock.NowNs();
    ShowCounters();
    qint64 stepEnd = FChaseStartNs;
    for (;;) {
        // Over the relays of the board open when the cycle begins; a box
        // disabled meanwhile (another board opened) is left alone.
        const std::vector<TRelaySwitch> cycle = ChaseCycle(DrivenRelayCount(FBoard));
        for (const TRelaySwitch& step : cycle) {
            stepEnd = NextStepEnd(clock, stepEnd);
            if (QCheckBox* box = RelayBox(step.Relay); box && box->isEnabled())
                box->setChecked(step.On);
            if (!WaitStep(clock, stepEnd))
                return;
        }
        ++FChaseCycles;
        ScheduleCounters();
    }
}

// A step begins where the last one was due to end, so the lateness of the
// last wake-up, the switch's own command and its log line do not add up
// from step to step: the cycle keeps its 32 steps of kChaseStepMs. A step
// that ended later than one whole step after its due time (a modal dialog
// held the test, or an event took that long) starts the schedule again
// from now instead, so that the test never races to make up the time.
qint64 TMainForm::NextStepEnd(TChaseClock& clock, qint64 lastEndNs)
{
    constexpr qint64 kStepNs = qint64{kChaseStepMs} * 1000 * 1000;
    const qint64 now = clock.NowNs();
    const qint64 begin = now - lastEndNs < kStepNs ? lastEndNs : now;
    return begin + kStepNs;
}

// The designed wait, pass by pass: handle the pending events, sleep at most
// 1 ms, look at the running flag. The last sleep is only what is left of
// the step, and a pass that finds the step over (its events took the time)
// does not sleep at all, so the step ends at its due time give or take one
// wake-up and one pass's events.
bool TMainForm::WaitStep(TChaseClock& clock, qint64 endNs)
{
    constexpr qint64 kPassNs = qint64{1000} * 1000;
    for (;;) {
        QCoreApplication::processEvents();
        const qint64 left = endNs - clock.NowNs();
        if (left > 0)
            clock.Sleep(std::min(left, kPassNs));
        if (Tag(FUi->SpeedButtonAuto) == 0)
            return false;
        if (clock.NowNs() >= endNs)
            return true;
    }
}

qint64 TMainForm::ChaseRunningMs() const
{
    return (FChaseTime->NowNs() - FChaseStartNs) / (qint64{1000} * 1000);
}

// The choice is kept for the next start; a refused write reaches the error
// box, and the times stay as the user set them for this run.
void TMainForm::LogShowTimesChanged(bool show)
{
    if (!ResManager)
        return;
    ResManager->WriteValue(QString::fromLatin1(kLogSection), QString::fromLatin1(kShowTimesKey),
                           show ? QStringLiteral("1") : QStringLiteral("0"));
}

// A save that worked is told in the status bar, and its folder is where the
// next save's dialog starts, this run and the next. A folder the settings
// file cannot hold (a line break in its name) is kept for this run only; a
// refused write reaches the error box, as for the times.
void TMainForm::LogSaveFinished(const QString& path, bool ok)
{
    if (!ok || FClosed)
        return;
    FCounters.ShowSaved(path);
    const QString folder = QFileInfo(path).absolutePath();
    const QString section = QString::fromLatin1(kLogSection);
    const QString key = QString::fromLatin1(kSaveFolderKey);
    if (!ResManager || ResManager->ReadValue(section, key) == folder
        || !TResManager::CanStore(section, key, folder))
        return;
    ResManager->WriteValue(section, key, folder);
}

void TMainForm::SpeedButtonExitClick()
{
    close();
}

void TMainForm::SpeedButtonOptionClick()
{
    // A new dialog for every click, owned by the main window and destroyed
    // whatever the result.
    auto dialog = std::make_unique<TOptionForm>(ResManager.get(), this);
    if (dialog->exec() != QDialog::Accepted || !ResManager)
        return;
    // The log's messages follow the new language at once; the window's own
    // texts (captions, the counters, the log's menu and find bar, the
    // status bar's reasons, the accessible names) stay as the window was
    // translated at start, until the next start.
    ResManager->LangCode = LangCodeForIndex(dialog->LanguageIndex(), ResManager->LangCode);
    ApplyQtTranslation(ResManager->LangCode);
    // Written on every OK; a refused write reaches the error box, and the
    // new code stays in effect for this run.
    ResManager->WriteValue(QStringLiteral("language"), QStringLiteral("Language"), ResManager->LangCode);
}

void TMainForm::SpeedButtonAboutClick()
{
    auto dialog = std::make_unique<TAboutForm>(ResManager.get(), this);
    dialog->exec();
}

void TMainForm::SetRelay(int relayNo, bool on)
{
    if (FClosed)
        return;
    const TCommandOutcome outcome = SwitchRelay(FBoard, relayNo, on);
    if (outcome.Result == TCommandOutcome::TResult::NoBoard) {
        FCounters.CountNoBoard();
        AddLog(Message(QStringLiteral("$InitDeviceFailed")));
        return;
    }
    CommandDone(outcome);
    LogRelayState(relayNo, on);
}

void TMainForm::LogRelayState(int relayNo, bool on)
{
    AddLog(Message(QStringLiteral("$RelayState")) + QString::number(relayNo) + QStringLiteral("]: ")
           + (on ? QLatin1Char('1') : QLatin1Char('0')));
}

QString TMainForm::Message(const QString& key) const
{
    return LogText(key, QString());
}

// Without a language manager (its creation failed) every lookup gives its
// default, as with no settings file.
QString TMainForm::LogText(const QString& key, const QString& defaultText) const
{
    return ResManager ? ResManager->GetString(key, defaultText) : defaultText;
}

QString TMainForm::Text(const QString& key, const QString& defaultText) const
{
    return ResManager ? ResManager->GetStringIn(FWindowLangCode, key, defaultText) : defaultText;
}

void TMainForm::ShowFailure(bool openFailed)
{
    const TBoardFailure& failure = FBoard.LastFailure();
    if (!failure) {
        FCounters.SetFailure(QString(), QStringList());
        return;
    }
    if (!openFailed) {
        ShowWriteFailure(FailureReason(failure), failure);
        return;
    }
    ShowFailureLine(FillIn(Text(QStringLiteral("$OpenFailedReason"), QStringLiteral("打开失败：%1")),
                           {FailureReason(failure)}),
                    failure);
}

void TMainForm::ShowWriteFailure(const QString& reason, const TBoardFailure& failure)
{
    ShowFailureLine(
        FillIn(Text(QStringLiteral("$WriteFailedReason"), QStringLiteral("写入失败：%1")), {reason}),
        failure);
}

void TMainForm::ShowReadFailure()
{
    const TBoardFailure& failure = FBoard.LastFailure();
    ShowFailureLine(FillIn(Text(QStringLiteral("$ReadFailedReason"), QStringLiteral("读取失败：%1")),
                           {FailureReason(failure)}),
                    failure);
}

QString TMainForm::FailureReason(const TBoardFailure& failure) const
{
    QString reason;
    switch (failure.Reason) {
    case TFailureReason::PermissionDenied:
        reason = Text(QStringLiteral("$ReasonPermissionDenied"), QStringLiteral("无权访问"));
        break;
    case TFailureReason::NoDevice:
        reason = Text(QStringLiteral("$ReasonNoDevice"), QStringLiteral("没有此设备"));
        break;
    case TFailureReason::DeviceGone:
        reason = Text(QStringLiteral("$ReasonDeviceGone"), QStringLiteral("设备已断开"));
        break;
    case TFailureReason::None:
    case TFailureReason::Other:
        reason = FromStd(failure.ReasonText());
        break;
    }
    return reason;
}

void TMainForm::ShowFailureLine(const QString& line, const TBoardFailure& failure)
{
    // The tooltip has the whole story: the line, the system's and the
    // library's own words, and what to do about nodes this user may not open.
    QStringList details{line};
    if (!failure.LibraryText.empty())
        details.append(FromStd(failure.LibraryText));
    const std::vector<std::string> denied = DeniedHidrawNodes(kDeviceDirectory);
    if (!denied.empty()) {
        QStringList nodes;
        for (const std::string& node : denied)
            nodes.append(FromStd(node));
        details.append(FillIn(Text(QStringLiteral("$AccessHint"),
                                   QStringLiteral("此用户无权读写 %1。请安装 relaydesk 附带的 udev 规则 "
                                                  "60-relaydesk.rules，重新插入设备，并以在本机座席（本机"
                                                  "的屏幕和键盘）登录的用户运行本程序。")),
                              {nodes.join(QStringLiteral(", "))}));
    }
    FCounters.SetFailure(line, details);
}

// The status bar's panels after the copyright: see TStatusCounters.
void TMainForm::ScheduleCounters()
{
    FCounters.Schedule();
}

void TMainForm::ShowCounters()
{
    FCounters.Show();
}

void TMainForm::LoadLogTexts()
{
    TLogViewTexts texts;
    for (const TLogText& text : kLogTexts)
        texts.*text.Field = Text(QString::fromLatin1(text.Key), QString::fromUtf8(text.Default));
    FUi->RichEdit1->SetTexts(texts);
}

void TMainForm::LoadCounterTexts()
{
    FCounters.LoadTexts(Lookup());
}

// ---- The open board: its kind, its relays, its states, who it is ----

TTextLookup TMainForm::Lookup() const
{
    return [this](const QString& key, const QString& designed) { return Text(key, designed); };
}

void TMainForm::ShowOpenedBoard()
{
    if (FBoard.IsOpen() && FBoard.Kind().ReadsState && !FBoard.State()) {
        // Open, but its states are not known: the boxes keep theirs, as on
        // any open, and the status bar says why they may not be the board's.
        ShowReadFailure();
    } else {
        ShowFailure(!FBoard.IsOpen());
    }
    ApplyRelayCount();
    if (FBoard.State())
        ShowReading(*FBoard.State());
    DescribeDevices();
}

// Once for every command to a board that reads its state: one walk over the
// boxes, and only a box that differs is touched.
void TMainForm::ShowReading(const TBoardReading& reading)
{
    for (QCheckBox* box : RelayBoxes()) {
        const int relay = Tag(box);
        if (relay < 1 || relay > FBoard.RelayCount() || box->isChecked() == reading.On(relay))
            continue;
        const QSignalBlocker blocker(box);
        box->setChecked(reading.On(relay));
    }
}

void TMainForm::ApplyRelayCount()
{
    const int count = DrivenRelayCount(FBoard);
    const QString why =
        FillIn(Text(QStringLiteral("$RelayNotOnBoard"), QStringLiteral("此设备只有 %1 个继电器")),
               {QString::number(count)});
    for (QCheckBox* box : RelayBoxes()) {
        const bool onBoard = Tag(box) <= count;
        if (!onBoard && box->isChecked()) {
            const QSignalBlocker blocker(box);
            box->setChecked(false);
        }
        box->setEnabled(onBoard);
        box->setToolTip(onBoard ? QString() : why);
    }
}

void TMainForm::CommandDone(const TCommandOutcome& outcome)
{
    if (outcome.Failed()) {
        FCounters.CountRefused();
        AddLog(QStringLiteral("Unable to write()"));
        ShowCommandFailure(outcome);
    } else {
        FCounters.CountWritten();
    }
    // The boxes show what the board says, where it says anything: a relay
    // that did not switch is shown as it is.
    if (outcome.Reading)
        ShowReading(*outcome.Reading);
}

void TMainForm::ShowCommandFailure(const TCommandOutcome& outcome)
{
    switch (outcome.Result) {
    case TCommandOutcome::TResult::NotSwitched: {
        QStringList relays;
        for (int relay : outcome.Disagreeing)
            relays.append(QString::number(relay));
        const QString reason =
            FillIn(Text(QStringLiteral("$ReasonNotSwitched"), QStringLiteral("设备未切换继电器 %1")),
                   {relays.join(QStringLiteral(", "))});
        ShowWriteFailure(reason, TBoardFailure{});
        break;
    }
    case TCommandOutcome::TResult::ReadBackFailed:
        ShowReadFailure();
        break;
    default:
        ShowFailure(false);
        break;
    }
}

void TMainForm::KeepDeviceInfo(const TDeviceIdentity& device)
{
    THidDeviceInfo info;
    info.Path = device.Path;
    info.VendorId = device.VendorId;
    info.ProductId = device.ProductId;
    info.SerialNumber = FromStd(device.Serial).toStdWString();
    // A kind whose relay count is in the product string needs the library's
    // word on it; the monitor does not tell it.
    const TBoardKind* kind = KindForIds(device.VendorId, device.ProductId);
    if (kind && kind->RelayCount == 0) {
        for (THidDeviceInfo& listed : FSession.Api().Enumerate(device.VendorId, device.ProductId)) {
            if (listed.Path == device.Path)
                info = std::move(listed);
        }
    }
    FDeviceInfos[device.Path] = std::move(info);
}

QString TMainForm::DeviceDescription(const std::string& path,
                                     const std::vector<TDeviceIdentity>& present) const
{
    std::string port;
    for (const TDeviceIdentity& device : present) {
        if (device.Path == path)
            port = device.Location.Port;
    }
    const auto listed = FDeviceInfos.find(path);
    TBoardFacts facts = listed != FDeviceInfos.end() ? FactsOf(listed->second, port) : TBoardFacts{};
    if (FBoard.IsOpen() && path == FBoard.Path()) {
        // The open board as it was opened, and the serial number it reports
        // where it reads one.
        facts.VendorId = FBoard.VendorId();
        facts.ProductId = FBoard.ProductId();
        facts.Product = FBoard.Product();
        facts.Port = port;
        if (FBoard.State())
            facts.Serial = FBoard.State()->Serial;
    } else if (listed == FDeviceInfos.end()) {
        return {};
    }
    return DescribeBoard(facts, Lookup());
}

void TMainForm::DescribeDevices()
{
    QComboBox* list = FUi->ComboBox1;
    const std::vector<TDeviceIdentity> present =
        FMonitor ? FMonitor->Present() : std::vector<TDeviceIdentity>();
    for (int i = 0; i < list->count(); ++i)
        list->setItemData(i, DeviceDescription(ToStd(list->itemText(i)), present), Qt::ToolTipRole);
    list->setToolTip(FBoard.IsOpen() ? DeviceDescription(FBoard.Path(), present) : QString());
}

void TMainForm::PathContextMenu(const QPoint& globalPos)
{
    QMenu* menu = FUi->ComboBox1->lineEdit()->createStandardContextMenu();
    menu->setObjectName(QStringLiteral("PathMenu"));
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->addSeparator();
    QAction* setSerial =
        menu->addAction(Text(QStringLiteral("$SetSerialNumber"), QStringLiteral("设置序列号...")));
    setSerial->setObjectName(QStringLiteral("ActionSetSerialNumber"));
    setSerial->setEnabled(FBoard.IsOpen() && FBoard.Kind().SetsSerial);
    // After the menu has closed: the dialog is not shown from inside it.
    QObject::connect(
        setSerial, &QAction::triggered, this,
        [this] { RunHandler([this] { ActionSetSerialNumberClick(); }); }, Qt::QueuedConnection);
    menu->popup(globalPos);
}

void TMainForm::ActionSetSerialNumberClick()
{
    if (FClosed)
        return;
    if (!FBoard.IsOpen() || !FBoard.Kind().SetsSerial) {
        AddLog(LogText(QStringLiteral("$SerialNotTaken"), QStringLiteral("此设备不能设置序列号")));
        return;
    }
    const QString before = FBoard.State() ? FromStd(FBoard.State()->Serial)
                                          : Text(QStringLiteral("$SerialUnknown"), QStringLiteral("未知"));
    auto dialog = std::make_unique<TSerialNumberDialog>(before, Lookup(), this);
    if (dialog->exec() != QDialog::Accepted)
        return;
    const QString serial = dialog->NewSerial();
    dialog.reset();
    // The window may have closed, or the board gone, while the dialog was up.
    if (FClosed || !FBoard.IsOpen() || !FBoard.Kind().SetsSerial)
        return;
    const QString problem = TSerialNumberDialog::Problem(serial, Lookup());
    if (!problem.isEmpty()) {
        AddLog(problem);
        return;
    }
    const TCommandOutcome outcome = WriteSerial(FBoard, ToStd(serial));
    if (!outcome.Failed()) {
        AddLog(FillIn(LogText(QStringLiteral("$SerialSet"), QStringLiteral("序列号已由 %1 改为 %2")),
                      {before, serial}));
    } else {
        QString why;
        if (outcome.Result == TCommandOutcome::TResult::NotSwitched && outcome.Reading) {
            why = FillIn(Text(QStringLiteral("$SerialReportsOther"), QStringLiteral("设备报告的序列号为 %1")),
                         {FromStd(outcome.Reading->Serial)});
            ShowWriteFailure(why, TBoardFailure{});
        } else {
            why = FailureReason(FBoard.LastFailure());
            ShowCommandFailure(outcome);
        }
        AddLog(FillIn(LogText(QStringLiteral("$SerialNotSet"), QStringLiteral("序列号未能改为 %1：%2")),
                      {serial, why}));
    }
    DescribeDevices();
}
