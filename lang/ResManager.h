#pragma once

#include "IniFile.h"
#include "SettingsLocation.h"

#include <QString>

class QWidget;

// The language manager: the current language code, read and write access to
// the settings file, and the translation of windows and messages.
//
// The settings file holds one section per language code ("chs", "cht",
// "eng"); its keys are the names of windows and their components and the
// message keys, which start with "$" so they never collide with a name.
// Where that file lives is SettingsLocation.h's decision, taken once when the
// manager is made.
//
// Each manager owns its settings file object. The main window owns one;
// others may exist beside it (a test's, for one), and each sees what the
// others write, since every read looks at the file on disk.
class TResManager {
public:
    // Works on the settings file beside the running executable
    // (DefaultSettingsFile()).
    TResManager();
    // Works on the given settings file (a build of the program in a test),
    // overlaid by the user's copy when its folder refuses writes.
    explicit TResManager(const QString& settingsFile);
    ~TResManager();
    TResManager(const TResManager&) = delete;
    TResManager& operator=(const TResManager&) = delete;

    // The current language code, also the name of the section that holds
    // its texts. Empty selects a section no file holds: every lookup then
    // gives its default.
    QString LangCode;

    // The value of key in the current language's section; defaultValue when
    // the file, the section or the key is missing. Like ReadValue, throws
    // EIniFileException when the file is too large for the memory there is.
    QString GetString(const QString& key, const QString& defaultValue) const;
    // The same in the section of langCode instead of the current language:
    // the main window's own texts stay in the language it was translated in
    // at start, whatever was chosen since.
    QString GetStringIn(const QString& langCode, const QString& key, const QString& defaultValue) const;
    // The value of key in section; empty when missing.
    QString ReadValue(const QString& section, const QString& key) const;
    // Stores key=value in section. Throws EIniFileException when the file
    // cannot be written or the setting would corrupt it (TIniFile).
    void WriteValue(const QString& section, const QString& key, const QString& value);
    // Whether value can be stored under key in section and read back as it
    // is: no line break, valid Unicode, no longer than a read gives.
    static bool CanStore(const QString& section, const QString& key, const QString& value);

    // Lookups that belong together (a window's texts at start, after a
    // change of language) read the settings file once while the batch lives
    // (TIniFile::TBatch); a write in between is seen by the next lookup.
    TIniFile::TBatch ReadBatch() const { return TIniFile::TBatch(FIniFile); }

    // Applies the current language to a window and to every named component
    // it holds, each looked up under its own name (in one batch).
    void TranslateForm(QWidget* form) const;

    // On an installed panel's first start, makes the user's copy naming the
    // language of the user's locale (StartPerUserCopy); a copy that cannot
    // be made is reported on stderr and the panel goes on with the file as
    // it is. Returns whether the copy was made.
    bool StartUserCopy();

    // The file reads come from now (the user's copy once it exists).
    QString SettingsFile() const;

private:
    TIniFile FIniFile;
};
