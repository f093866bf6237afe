#pragma once

#include "WindowText.h"

#include <QDialog>
#include <QString>

class QLabel;
class QLineEdit;
class QPushButton;

// The dialog that gives the open board a new serial number, so that boards
// of one kind can be told apart. It shows the board's serial number now,
// takes the new one and refuses, before anything is written, a text that
// cannot be one (5 printable ASCII characters); OK asks once more, with the
// old and the new number side by side, and only then is the dialog
// accepted. The main window writes the number and reads it back.
class TSerialNumberDialog : public QDialog {
    Q_OBJECT
public:
    // oldSerial is what the board reports now, as shown; text looks the
    // dialog's texts up in the current language.
    TSerialNumberDialog(const QString& oldSerial, TTextLookup text, QWidget* parent = nullptr);

    // The number typed, once the dialog was accepted.
    QString NewSerial() const;

    // Why text cannot be a serial number, in the current language; empty
    // when it can.
    static QString Problem(const QString& text, const TTextLookup& lookup);

    void accept() override;

private:
    void TextEdited();

    QString FOldSerial;
    TTextLookup FText;
    QLineEdit* FEdit = nullptr;
    QLabel* FProblem = nullptr;
    QPushButton* FOk = nullptr;
};
