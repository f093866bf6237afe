#include "SettingsLocation.h"

#include "IniFile.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QStringList>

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

bool IsInstalledFolder(const QString& settingsFile, const QStringList& prefixes)
{
    const QString folder = QFileInfo(QFileInfo(settingsFile).absolutePath()).canonicalFilePath();
    if (folder.isEmpty())
        return false;
    const QString libexec = QStringLiteral(RELAYDESK_INSTALL_LIBEXECDIR);
    for (const QString& prefix : prefixes) {
        const QString base = QDir::isAbsolutePath(libexec) ? libexec : prefix + QLatin1Char('/') + libexec;
        const QString installed = QFileInfo(base + QStringLiteral("/relaydesk")).canonicalFilePath();
        if (!installed.isEmpty() && installed == folder)
            return true;
    }
    return false;
}

QStringList InstallPrefixes()
{
    QStringList prefixes{QStringLiteral("/usr"), QStringLiteral("/usr/local")};
    const QString own = QStringLiteral(RELAYDESK_INSTALL_PREFIX);
    if (!prefixes.contains(own))
        prefixes.append(own);
    return prefixes;
}

TSettingsLocation SettingsLocationFor(const QString& settingsFile)
{
    TSettingsLocation location;
    location.File = settingsFile;
    if (IsInstalledFolder(settingsFile, InstallPrefixes()) || FolderRefusesWrites(settingsFile))
        location.Overlay = PerUserSettingsFile();
    return location;
}

namespace {

struct TLocaleLanguage {
    const char* Language;  // lower case; empty: any
    const char* Territory; // upper case; empty: any
    const char* Code;
};

const TLocaleLanguage kLocaleLanguages[] = {
#include "FirstStartLanguages.inc"
};

} // namespace

QString LangCodeForLocale(const QString& localeName)
{
    // The codeset and the modifier do not change the language. Plain
    // character searches: this runs at every start, and a regular
    // expression costs its compilation there.
    QString name = localeName;
    for (qsizetype i = 0; i < name.size(); ++i) {
        if (name[i] == u'.' || name[i] == u'@') {
            name.truncate(i);
            break;
        }
    }
    name.replace(u'-', u'_');
    const QStringList pieces = name.split(u'_');
    const QString language = pieces.first().toLower();
    const QString territory = pieces.size() > 1 ? pieces.last().toUpper() : QString();
    for (const TLocaleLanguage& row : kLocaleLanguages) {
        if ((*row.Language == '\0' || language == QLatin1String(row.Language))
            && (*row.Territory == '\0' || territory == QLatin1String(row.Territory)))
            return QString::fromLatin1(row.Code);
    }
    return {};
}

QString UserLocaleName()
{
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        QString value = qEnvironmentVariable(variable);
        if (!value.isEmpty())
            return value;
    }
    return {};
}

bool StartPerUserCopy(TIniFile& file, const QString& langCode)
{
    // FileName() is the copy once anything is at its path.
    if (file.OverlayFileName().isEmpty() || file.FileName() == file.OverlayFileName())
        return false;
    // No value holds a line break: this default tells a missing key from
    // any value, the empty one included.
    const QString missing = QStringLiteral("\n");
    if (file.ReadString(QStringLiteral("language"), QStringLiteral("Language"), missing) != missing)
        return false;
    // The first write into the copy starts it from the file, byte for byte.
    file.WriteString(QStringLiteral("language"), QStringLiteral("Language"), langCode);
    return true;
}
