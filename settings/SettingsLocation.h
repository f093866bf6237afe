#pragma once

#include <QString>

// Where the panel's settings file lives: the one place that decides it.
//
// The file is the executable's path with ".ini" for its extension. An
// installed program's folder cannot be written by its users: each user's
// changes then go into a copy of their own in the user's configuration
// folder, which overlays the file beside the executable (see TIniFile).
// Anywhere else (a build tree, an unpacked folder) the file is used as it is,
// refused writes included.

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
// per-user copy when the file's folder refuses writes and the user has a
// configuration folder, otherwise the file alone.
TSettingsLocation SettingsLocationFor(const QString& settingsFile);
