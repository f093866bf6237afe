#pragma once

#include "LogViewTexts.h"

#include <QWidget>

class QCheckBox;
class QLabel;
class QLineEdit;
class QToolButton;

// The bar at the bottom of the log that finds text in it: what to find,
// previous and next, match case, how far through the matches the current one
// is, and close. The log (TLogView) does the finding; the bar only asks.
//
// Keys while the focus is in the bar: Enter finds the next match and
// Shift+Enter the previous one, as do F3 and Shift+F3; Esc closes the bar.
class TLogFindBar : public QWidget {
    Q_OBJECT
public:
    explicit TLogFindBar(QWidget* parent = nullptr);

    void SetTexts(const TLogViewTexts& texts);

    QString Needle() const;
    bool CaseSensitive() const;
    // Puts the focus in the text to find, all of it selected, so that typing
    // replaces it.
    void FocusNeedle();
    // The place of the current match ("3 of 17", "No match"); shown as plain text.
    void SetStatus(const QString& status);
    QString Status() const;

    QLineEdit* NeedleEdit() const { return FNeedle; }

signals:
    // The text to find or the case rule changed.
    void NeedleChanged();
    // Next (forward) or previous match asked for.
    void FindRequested(bool forward);
    // Esc or the close button.
    void CloseRequested();

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    QLineEdit* FNeedle;
    QToolButton* FPrevious;
    QToolButton* FNext;
    QCheckBox* FMatchCase;
    QLabel* FStatus;
    QToolButton* FClose;
};
