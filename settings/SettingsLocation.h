#pragma once

#include <QString>
#include <QStringList>

class TIniFile;

// Where the panel's settings file lives: the one place that decides it.
//
// The file is the executable's path with ".ini" for its extension. An
// installed program's file belongs to the package: each user's changes,
// root's included, go into a copy of their own in the user's configuration
// folder, which overlays the file beside the executable (see TIniFile). A
// program is installed when its folder is one an install puts it in
// (<prefix>/libexec/relaydesk for /usr, /usr/local and the build's own
// prefix), or when its folder refuses writes. Anywhere else (a build tree, an
// unpacked folder) the file is used as it is, refused writes included.

// The settings file of an executable: its path with the last extension
// replaced by ".ini" (appended when the name has none).
QString SettingsFileFor(const QString& executablePath);

// The settings file beside the running executable (needs the
// QCoreApplication).
QString DefaultSettingsFile();

// Whether the folder of settingsFile exists but refuses new files for the
// effective user, as the folder of an installed program does. A missing
// folder is not such a folder: its writes fail as designed.
bool FolderRefusesWrites(const QString& settingsFile);

// Whether the folder of settingsFile is the panel's folder of an install
// below one of prefixes ("/usr": /usr/libexec/relaydesk), links resolved.
bool IsInstalledFolder(const QString& settingsFile, const QStringList& prefixes);

// The prefixes an installed panel lives below: /usr (the package's),
// /usr/local, and the prefix this build installs to.
QStringList InstallPrefixes();

// The user's own copy of the settings file:
// $XDG_CONFIG_HOME/relaydesk/relaydesk.ini ($XDG_CONFIG_HOME is ~/.config
// when unset); empty when the user has no configuration folder.
QString PerUserSettingsFile();

// The settings file to work on and the per-user copy that overlays it.
struct TSettingsLocation {
    QString File;
    // Empty when the file is used as it is.
    QString Overlay;
};

// Where the settings of settingsFile are kept, looked at now: overlaid by the
// per-user copy when the file is an installed panel's (IsInstalledFolder
// with InstallPrefixes(), or a folder that refuses writes) and the user has a
// configuration folder, otherwise the file alone.
TSettingsLocation SettingsLocationFor(const QString& settingsFile);

// ---------------------------------------------------------------------------
// The language of a first start
//
// A settings file the program makes for a user names the language of the
// user's locale, so that a first start shows words the user reads: the
// per-user copy an installed panel makes on its first start (below) and the
// copy the build places beside a freshly built executable
// (packaging/PlaceSettingsFile.cmake). Both take the language from one table,
// settings/FirstStartLanguages.inc. A file that exists is never changed at
// start, and a file without the Language key still means the designed empty
// code.

// The language code for a locale name as the environment gives it
// ("zh_CN.UTF-8", "zh-TW", "de_DE@euro", "C"), by the table: Chinese of the
// mainland and Singapore (zh_CN, zh_SG) is "chs", of Taiwan, Hong Kong and
// Macao (zh_TW, zh_HK, zh_MO) "cht", anything else "eng". The codeset and
// modifier are ignored, the language is the name's first piece and the
// territory its last, so "zh_Hant_TW" is "cht".
QString LangCodeForLocale(const QString& localeName);

// The locale the user's messages are in, by the POSIX order: LC_ALL, else
// LC_MESSAGES, else LANG; empty when none of them is set.
QString UserLocaleName();

// On an installed panel's first start: when file is overlaid (its folder
// refuses writes), the per-user copy is not there yet and the file names no
// language, makes the copy, the file byte for byte with
// [language] Language=langCode. Returns whether it made the copy; throws
// EIniFileException when it could not, and then nothing was made.
bool StartPerUserCopy(TIniFile& file, const QString& langCode);
