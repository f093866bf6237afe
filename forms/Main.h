#pragma once

#include "AccessibleNames.h"
#include "BoardFollower.h"
#include "ChaseClock.h"
#include "CommandOutcome.h"
#include "DeviceMonitor.h"
#include "HidSession.h"
#include "RelayBoard.h"
#include "StatusCounters.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class TResManager;
class QCheckBox;
class QComboBox;
class QCloseEvent;
class QEvent;
class QPoint;
class QSocketNotifier;
namespace Ui {
class TMainForm;
}

// The main window: toolbar, device row, the sixteen relay boxes, the log and
// the status bar. Every relay command, whoever causes it, travels one road:
// a relay box changes state, its handler calls SetRelay, the board's report
// goes to the board (read back where the board tells its states) and the
// outcome is appended to the log. Only all on and all off on a kind with one
// report for every relay send that report themselves (SwitchAllAtOnce).
class TMainForm : public QWidget {
    Q_OBJECT
public:
    // hidApi is the HID library to use; settingsFile the settings file (empty:
    // the one beside the executable); monitor tells the window of boards that
    // come and go (null: the system's, made here, before the first
    // enumeration; where none can be had the list stays as it was filled).
    // Construction runs FormCreate.
    explicit TMainForm(THidApi& hidApi = SystemHidApi(), const QString& settingsFile = QString(),
                       TDeviceMonitor* monitor = nullptr, QWidget* parent = nullptr);
    ~TMainForm() override;

    // The language manager; it exists from FormCreate to FormClose and is
    // null outside that span. The dialogs are handed it when they are made.
    std::unique_ptr<TResManager> ResManager;

    // Appends text to the log as one new line.
    void AddLog(const QString& text);
    // Sends the relay command for relayNo to the open board and logs the
    // outcome.
    void SetRelay(int relayNo, bool on);
    // Fills the device-path list with every HID device, none selected.
    void RefreshDeviceList();
    // The clock the automatic test runs on: the monotonic clock unless a
    // test hands the window its own before it starts the test; it must
    // outlive the window.
    void SetChaseClock(TChaseClock& clock) { FChaseTime = &clock; }
    // Gives the open board a new serial number, asked for in its dialog and
    // read back after; for a board that takes none, the log says so and
    // nothing is asked. The path box's context menu leads here.
    void ActionSetSerialNumberClick();

    // How long, and how often, an open refused for want of permission is
    // tried again after its board arrived (the core's rule), in the
    // milliseconds Qt's timers count.
    static constexpr int kArrivalRetryMs = static_cast<int>(kArrivalRetryFor.count());
    static constexpr int kArrivalRetryStepMs = static_cast<int>(kArrivalRetryStep.count());
    // One step of the automatic test: a switch and the wait after it end
    // this long after the step began, on the monotonic clock.
    static constexpr int kChaseStepMs = 20;
    // The counters in the status bar are repainted at most once in this
    // long, however fast the commands go.
    static constexpr int kCountersRepaintMs = TStatusCounters::kRepaintMs;

protected:
    void closeEvent(QCloseEvent* event) override;
    // A new palette: the toolbar's pictures are drawn again in its ink.
    void changeEvent(QEvent* event) override;

private:
    void FormCreate();
    void FormClose();
    void ButtonOpenClick();
    void CheckBox1Click(QObject* sender);
    void SpeedButtonAllOnClick();
    void SpeedButtonAllOffClick();
    void SpeedButtonAutoClick();
    void SpeedButtonExitClick();
    void SpeedButtonOptionClick();
    void SpeedButtonAboutClick();
    // The relay boxes: the check boxes of GroupBox1, in the order of its controls.
    QList<QCheckBox*> RelayBoxes() const;
    // The relay box whose Tag is relayNo; null when there is none.
    QCheckBox* RelayBox(int relayNo) const;
    // Sets the checked state of every relay box, in that order.
    void SetAllRelays(bool on);
    // The end of the next step of the automatic test, in nanoseconds of
    // clock, the last step having been due to end at lastEndNs.
    static qint64 NextStepEnd(TChaseClock& clock, qint64 lastEndNs);
    // Waits out the step that ends at endNs of clock; false when the test
    // was stopped meanwhile.
    bool WaitStep(TChaseClock& clock, qint64 endNs);
    // How long the automatic test has run, in milliseconds of its clock.
    qint64 ChaseRunningMs() const;
    // The log's line for relay relayNo commanded on or off.
    void LogRelayState(int relayNo, bool on);
    // A log line's text under key in the current language, which a language
    // chosen in Options changes at once, as the designed messages: Message
    // empty when there is none, LogText defaultText.
    QString Message(const QString& key) const;
    QString LogText(const QString& key, const QString& defaultText) const;
    // The window's own text under key (anything shown but the log's lines)
    // in the language it was translated in at start: it changes at the next
    // start, as the captions do; defaultText when there is none.
    QString Text(const QString& key, const QString& defaultText) const;
    // Shows why the last open or relay command failed in the status bar
    // (openFailed: it was an open), or clears the reason after an open
    // that worked.
    void ShowFailure(bool openFailed);
    // Shows line in place of the counts, with the failure's own words and
    // the access hint in its tooltip.
    void ShowFailureLine(const QString& line, const TBoardFailure& failure);
    // The write's failure line with reason in it (failure: the board's own
    // words, none for a board that answered otherwise than commanded).
    void ShowWriteFailure(const QString& reason, const TBoardFailure& failure);
    // The read-back's failure line, with the board's last failure.
    void ShowReadFailure();
    // The board's failure as the user reads it.
    QString FailureReason(const TBoardFailure& failure) const;
    // The status bar's panels 1 and 2 (TStatusCounters): the failure or the
    // command counts, and the automatic test's figures. ScheduleCounters
    // repaints them within kCountersRepaintMs, once for any number of calls;
    // ShowCounters repaints them now.
    void ScheduleCounters();
    void ShowCounters();
    // The counters' and the log's texts in the window's language.
    void LoadCounterTexts();
    void LoadLogTexts();
    // The user showed or hid the log's times.
    void LogShowTimesChanged(bool show);
    // A save of the log ended (ok: written whole to path).
    void LogSaveFinished(const QString& path, bool ok);
    // What follows an open: the failure shown or cleared, and who the open
    // board is, so that it is known again when it comes back after a replug.
    void BoardOpened();
    // The device monitor has events waiting.
    void DevicesChanged();
    // Changes the device list through edit, which gets the list and the
    // picked entry's index and returns the index to pick afterwards; the
    // box's text stays what it was.
    void EditDeviceList(const std::function<int(QComboBox*, int)>& edit);
    void DeviceAdded(const TDeviceIdentity& device);
    void DeviceRemoved(const TDeviceIdentity& device);
    // Opens the board that came back at path, again after a short wait while
    // the open is refused for want of permission and the arrival is recent.
    void ReopenArrived();
    // Unticks every relay box without sending anything.
    void UntickSilently();
    // The open board's part of the window, after an open that worked or
    // not: why it failed, which relays it has, its states where it tells
    // them, and who it is.
    void ShowOpenedBoard();
    // The relay boxes show the board's reading, relay by relay, without
    // sending anything.
    void ShowReading(const TBoardReading& reading);
    // The boxes of the relays the board has are enabled; the boxes past its
    // relay count are disabled and unticked, and their tooltip says why.
    void ApplyRelayCount();
    // All on or all off with the kind's one report for every relay: the
    // boxes that change show it, and each logs its state line.
    void SwitchAllAtOnce(bool on);
    // What a relay command came to: its count, the designed failure line
    // and the reason in the status bar when it failed, and the board's
    // reading in the boxes.
    void CommandDone(const TCommandOutcome& outcome);
    // The reason in the status bar for a command whose outcome failed.
    void ShowCommandFailure(const TCommandOutcome& outcome);
    // The path box's tooltip (the open board) and each entry's (the device
    // behind its path), in the current language.
    void DescribeDevices();
    // The description of the device at path; present is what the monitor
    // knows (where each device sits).
    QString DeviceDescription(const std::string& path, const std::vector<TDeviceIdentity>& present) const;
    // What the library told of the device at path, kept for the entry's
    // description.
    void KeepDeviceInfo(const TDeviceIdentity& device);
    // The path box's context menu: the line edit's own, then the command
    // that sets the serial number.
    void PathContextMenu(const QPoint& globalPos);
    // The text under key in the current language, for the helpers that take
    // a lookup.
    TTextLookup Lookup() const;
    void ApplyDesign();
    void ConnectHandlers();
    // The toolbar's pictures, in the ink of the current palette.
    void LoadToolbarPictures();
    // Where each control's accessible name comes from, and the names from
    // what the window shows now.
    void FindNameSources();
    void LoadAccessibleNames();

    std::unique_ptr<Ui::TMainForm> FUi;
    TAccessibleNames FNames;
    // The language the window was translated in at start: its own texts
    // stay in it while the log's messages follow a change in Options.
    QString FWindowLangCode;
    // The HID library runs from FormCreate to FormClose; the panel keeps
    // one board open under it.
    THidSession FSession;
    TRelayBoard FBoard;
    // What the library listed of each device in the path list, by path.
    std::map<std::string, THidDeviceInfo> FDeviceInfos;
    QString FSettingsFile;
    // The monitor the device list follows, and the one the window owns when
    // it made the system's itself.
    std::unique_ptr<TDeviceMonitor> FOwnedMonitor;
    TDeviceMonitor* FMonitor = nullptr;
    QSocketNotifier* FMonitorNotifier = nullptr;
    // The open board, while one is open and the monitor knows it: known
    // again when it comes back after a replug, and opened again then (the
    // retries at FRetryTimer).
    TFollowedBoard FFollowed{TFollowedBoard::TFollows::OpenBoard};
    QTimer FRetryTimer;
    // The automatic test's complete cycles and its clock, and how long the
    // last one ran once it stopped, as the status bar's panel 2 shows them.
    qint64 FChaseCycles = 0;
    TChaseClock* FChaseTime = &TChaseClock::Monotonic();
    qint64 FChaseStartNs = -1; // on FChaseTime; -1: no test has run
    qint64 FChaseRanMs = -1;
    // The status bar's panels 1 and 2: the relay commands' counts and the
    // failure ShowFailure found, and the automatic test's figures.
    TStatusCounters FCounters;
    // Set once FormClose has run: the board is closed, the library stopped
    // and the language manager gone, so nothing may be sent or looked up.
    bool FClosed = false;
};
