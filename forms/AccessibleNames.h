#pragma once

#include "WindowText.h"

#include <QString>

#include <functional>
#include <vector>

class QLabel;
class QWidget;

// What the controls of a window are called for assistive technology: what
// the screen shows of them, so that a screen reader says what the user
// sees. A control that shows a text is called by it, a control beside a
// label by the label's text, each in whichever language that text is,
// without mnemonic marks and without the colon that ends a label. Only a
// control that shows no text of its own (the log, an empty status panel) is
// called by a text under a key of its own.
class TAccessibleNames {
public:
    using TLookup = TTextLookup;

    // control is called by what it shows itself (ShownText).
    void AddShown(QWidget* control);
    // control (none: nothing) is called by what label shows.
    void AddLabelled(QWidget* control, const QLabel* label);
    // control, which shows no text that names it, is called by the text
    // under key, designed by default.
    void Add(QWidget* control, const QString& key, const QString& designed);
    // Gives every control its name from what the window shows now (looking
    // up the keys with text); a name that is already the control's is left
    // alone. Called whenever the window's texts changed.
    void Load(const TLookup& text) const;

private:
    struct TNameSource {
        QWidget* Control;
        // The widget whose text names the control; null: the key's text.
        const QWidget* Shown;
        QString Key;
        QString Designed;
    };
    std::vector<TNameSource> FSources;
};

// The text a control shows: a button's or check box's caption (a tool button
// without one: its hint, the tooltip), a group box's title, a label's or
// status panel's whole text; empty for other controls.
QString ShownText(const QWidget* control);

// What a control is called, from a text it shows: without mnemonic marks
// ("&&" stays one "&") and without the colon that ends a label.
QString WithoutMnemonic(const QString& text);
QString WithoutColon(const QString& label);
