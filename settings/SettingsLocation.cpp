/*
 * Derives the settings path from an executable's path, then asks the kernel whether that file's
 * folder is writable to decide if a per-user copy overlays it. Nothing is created or cached here,
 * so a later call can give another answer once permissions change.
 */
#include "SettingsLocation.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

QString SettingsFileFor(const QString& executablePath)
{
    // With no slash, lastIndexOf gives -1 and the name starts at 0.
    const qsizetype nameStart = executablePath.lastIndexOf(u'/') + 1;
    const qsizetype dot = executablePath.lastIndexOf(u'.');
    // A dot in a folder name or leading a hidden file's name is no extension.
    if (dot > nameStart)
        return executablePath.left(dot) + QStringLiteral(".ini");
    // For /opt/a.b/run, nameStart is 9 and dot is 6, so this gives /opt/a.b/run.ini.
    return executablePath + QStringLiteral(".ini");
}

QString DefaultSettingsFile()
{
    return SettingsFileFor(QCoreApplication::applicationFilePath());
}

bool FolderRefusesWrites(const QString& settingsFile)
{
    const QByteArray folder = QFile::encodeName(QFileInfo(settingsFile).absolutePath());
    // Effective ids, as the kernel checks them when the file is written.
    if (::faccessat(AT_FDCWD, folder.constData(), W_OK, AT_EACCESS) == 0)
        return false;
    // Other errors, such as ENOENT for a missing folder, count as no refusal, so no overlay is
    // chosen.
    return errno == EACCES || errno == EROFS || errno == EPERM;
}

QString PerUserSettingsFile()
{
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    if (folder.isEmpty())
        return {};
    return folder + QStringLiteral("/relaydesk/relaydesk.ini");
}

TSettingsLocation SettingsLocationFor(const QString& settingsFile)
{
    TSettingsLocation location;
    location.File = settingsFile;
    if (FolderRefusesWrites(settingsFile))
        location.Overlay = PerUserSettingsFile();
    return location;
}
