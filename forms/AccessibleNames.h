#pragma once

#include <QString>

#include <functional>
#include <vector>

class QLabel;
class QWidget;

// What the controls of a window are called for assistive technology, taken
// from the texts the window shows: each control's name is the text under its
// key in the current language, or the designed text where there is none,
// without mnemonic marks and without the colon that ends a label.
class TAccessibleNames {
public:
    // The text under key in the current language; designed when there is none.
    using TLookup = std::function<QString(const QString& key, const QString& designed)>;

    // control is called by the text under key, designed by default.
    void Add(QWidget* control, const QString& key, const QString& designed);
    // control (none: nothing) is called by label's text, under label's name.
    void AddLabelled(QWidget* control, const QLabel* label);
    // Gives every control its name in the current language; a name that is
    // already the control's is left alone.
    void Load(const TLookup& text) const;

private:
    struct TNameSource {
        QWidget* Control;
        QString Key;
        QString Designed;
    };
    std::vector<TNameSource> FSources;
};

// What a control is called, from a text it shows: without mnemonic marks
// ("&&" stays one "&") and without the colon that ends a label.
QString WithoutMnemonic(const QString& text);
QString WithoutColon(const QString& label);
