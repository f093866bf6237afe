#pragma once

#include <QString>

class QWidget;

// The language manager: the current language code, read and write access to
// the settings file, and the translation of windows and messages.
//
// The settings file holds one section per language code ("chs", "cht",
// "eng"); its keys are the names of windows and their components and the
// message keys, which start with "$" so they never collide with a name.
// Exactly one TResManager exists at a time; the main window owns it.
class TResManager {
public:
    // Works on the settings file beside the running executable.
    TResManager();
    // Works on the given settings file (a build of the program in a test).
    explicit TResManager(const QString& settingsFile);
    ~TResManager();
    TResManager(const TResManager&) = delete;
    TResManager& operator=(const TResManager&) = delete;

    // The current language code, also the name of the section that holds
    // its texts. Empty selects a section no file holds: every lookup then
    // gives its default.
    QString LangCode;

    // The value of key in the current language's section; defaultValue when
    // the file, the section or the key is missing.
    QString GetString(const QString& key, const QString& defaultValue) const;
    // The value of key in section; empty when missing.
    QString ReadValue(const QString& section, const QString& key) const;
    // Stores key=value in section. Throws EIniFileException when the file
    // cannot be written.
    void WriteValue(const QString& section, const QString& key, const QString& value);

    // Applies the current language to a window and to every named component
    // it holds, each looked up under its own name.
    void TranslateForm(QWidget* form) const;

    QString SettingsFile() const;
};

// The settings file beside the running executable.
QString DefaultSettingsFile();
