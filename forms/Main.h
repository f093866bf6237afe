#pragma once

#include "RelayBoard.h"

#include <QList>
#include <QString>
#include <QWidget>

#include <memory>

class TResManager;
class QCheckBox;
class QCloseEvent;
namespace Ui {
class TMainForm;
}

// The main window: toolbar, device row, the sixteen relay boxes, the log and
// the status bar. Every relay command, whoever causes it, travels one road:
// a relay box changes state, its handler calls SetRelay, the frame goes to
// the board and the outcome is appended to the log.
class TMainForm : public QWidget {
    Q_OBJECT
public:
    // hidApi is the HID library to use; settingsFile the settings file (empty:
    // the one beside the executable). Construction runs FormCreate.
    explicit TMainForm(THidApi& hidApi = SystemHidApi(), const QString& settingsFile = QString(),
                       QWidget* parent = nullptr);
    ~TMainForm() override;

    // The language manager; it exists from FormCreate to FormClose and is
    // null outside that span. The dialogs reach it through MainForm.
    std::unique_ptr<TResManager> ResManager;

    // Appends text to the log as one new line.
    void AddLog(const QString& text);
    // Sends the relay command for relayNo to the open board and logs the
    // outcome.
    void SetRelay(int relayNo, bool on);
    // Fills the device-path list with every HID device, none selected.
    void RefreshDeviceList();

protected:
    void closeEvent(QCloseEvent* event) override;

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
    // Sets the checked state of every relay box, in that order.
    void SetAllRelays(bool on);
    // One step of the automatic test; false when the test was stopped.
    bool WaitStep();
    // The translated message under key; empty when there is none.
    QString Message(const QString& key) const;
    void ApplyDesign();
    void ConnectHandlers();

    std::unique_ptr<Ui::TMainForm> FUi;
    TRelayBoard FBoard;
    QString FSettingsFile;
    // Set once FormClose has run: the board is closed, the library stopped
    // and the language manager gone, so nothing may be sent or looked up.
    bool FClosed = false;
};

// The application's main window; null when none exists.
extern TMainForm* MainForm;
