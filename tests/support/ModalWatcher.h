#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QStringList>
#include <QTimer>
#include <QWidget>

#include <functional>

// Answers modal windows the way a user would, while the code under test sits
// in their exec(): every few milliseconds it looks for the active modal
// window and hands it to the action. By default it records the text of each
// message box and presses its OK button.
class TModalWatcher {
public:
    using TAction = std::function<void(QWidget*)>;

    TModalWatcher()
    {
        FTimer.setInterval(5);
        QObject::connect(&FTimer, &QTimer::timeout, [this] { Poll(); });
        FTimer.start();
    }

    // The action for each modal window other than a message box; it must
    // close the window.
    void OnDialog(TAction action) { FDialogAction = std::move(action); }

    // Texts of the message boxes answered so far.
    QStringList Messages;

private:
    void Poll()
    {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal || !modal->isVisible())
            return;
        if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            Messages.append(box->text());
            box->button(QMessageBox::Ok)->click();
        } else if (FDialogAction) {
            FDialogAction(modal);
        }
    }

    QTimer FTimer;
    TAction FDialogAction;
};
