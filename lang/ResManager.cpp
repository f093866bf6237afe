#include "ResManager.h"

#include "IniFile.h"
#include "StatusPanels.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QStandardPaths>
#include <QStatusBar>
#include <QToolButton>
#include <QWidget>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

#include <fcntl.h>
#include <unistd.h>

namespace {

// The one settings-file object of the process, created and destroyed with
// the TResManager.
std::unique_ptr<TIniFile> IniFile;

// What a kind of component takes from its translation. The kind is the
// component's run-time class, compared exactly: a class derived from one of
// these is a kind of its own and is left alone, as is every class not listed
// (frames, edits, pictures, logs).
enum class TTextRole { Text, ToolTip, Title, StatusPanel0, ItemList };

struct TKind {
    const char* ClassName;
    TTextRole Role;
};

const TKind kKinds[] = {
    {"QLabel", TTextRole::Text},
    {"QAction", TTextRole::Text}, // a menu item's caption
    {"QPushButton", TTextRole::Text},
    {"QToolButton", TTextRole::ToolTip}, // flat button: hint only, no caption
    {"QGroupBox", TTextRole::Title},
    {"QCheckBox", TTextRole::Text},
    {"QStatusBar", TTextRole::StatusPanel0},
    {"QComboBox", TTextRole::ItemList},
};

const TKind* KindOf(const QObject* component)
{
    const char* className = component->metaObject()->className();
    for (const TKind& kind : kKinds) {
        if (std::strcmp(kind.ClassName, className) == 0)
            return &kind;
    }
    return nullptr;
}

// A comma-separated value as an item list: each comma is a line break, and
// the pieces are the lines of that text. Two commas in a row give an empty
// item; a trailing comma ends the last line and so adds no item.
QStringList ItemsFromCommaList(const QString& value)
{
    QStringList items = value.split(QLatin1Char(','));
    if (!items.isEmpty() && items.last().isEmpty())
        items.removeLast();
    return items;
}

void TranslateComponent(const TResManager& manager, QObject* component, const TKind& kind)
{
    const QString key = component->objectName();
    switch (kind.Role) {
    case TTextRole::Text:
        if (auto* label = qobject_cast<QLabel*>(component))
            label->setText(manager.GetString(key, label->text()));
        else if (auto* action = qobject_cast<QAction*>(component))
            action->setText(manager.GetString(key, action->text()));
        else if (auto* button = qobject_cast<QAbstractButton*>(component))
            button->setText(manager.GetString(key, button->text()));
        break;
    case TTextRole::ToolTip: {
        auto* button = static_cast<QWidget*>(component);
        button->setToolTip(manager.GetString(key, button->toolTip()));
        break;
    }
    case TTextRole::Title: {
        auto* box = static_cast<QGroupBox*>(component);
        box->setTitle(manager.GetString(key, box->title()));
        break;
    }
    case TTextRole::StatusPanel0: {
        // With fewer than two panels the bar shows one simple text; with
        // more, only the first panel is translated.
        auto* bar = static_cast<QStatusBar*>(component);
        if (StatusPanelCount(bar) < 2) {
            bar->showMessage(manager.GetString(key, bar->currentMessage()));
        } else {
            QLabel* panel = StatusPanel(bar, 0);
            panel->setText(manager.GetString(key, panel->text()));
        }
        break;
    }
    case TTextRole::ItemList: {
        const QString value = manager.GetString(key, QString());
        if (value.isEmpty())
            break;
        auto* combo = static_cast<QComboBox*>(component);
        combo->clear();
        combo->addItems(ItemsFromCommaList(value));
        // A new list has nothing selected.
        combo->setCurrentIndex(-1);
        break;
    }
    }
}

// Whether the folder of settingsFile exists but refuses new files for the
// effective user, as the folder of an installed program does. A missing
// folder is not such a folder: its writes fail as designed.
bool FolderRefusesWrites(const QString& settingsFile)
{
    const QByteArray folder = QFile::encodeName(QFileInfo(settingsFile).absolutePath());
    if (::faccessat(AT_FDCWD, folder.constData(), W_OK, AT_EACCESS) == 0)
        return false;
    return errno == EACCES || errno == EROFS || errno == EPERM;
}

// The user's own copy of the settings file, in the user's configuration
// folder ($XDG_CONFIG_HOME, by default ~/.config); empty when the user has
// no such folder.
QString PerUserSettingsFile()
{
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    if (folder.isEmpty())
        return {};
    return folder + QStringLiteral("/relaydesk/relaydesk.ini");
}

// Names Qt gives to the inner parts of its own widgets.
bool IsComponentName(const QString& name)
{
    return !name.isEmpty() && !name.startsWith(QLatin1String("qt_"));
}

} // namespace

QString DefaultSettingsFile()
{
    return SettingsFileFor(QCoreApplication::applicationFilePath());
}

TResManager::TResManager()
    : TResManager(DefaultSettingsFile())
{
}

TResManager::TResManager(const QString& settingsFile)
{
    if (IniFile)
        throw std::logic_error("only one language manager may exist at a time");
    // An installed program's folder cannot be written by its users: each
    // user's changes then go into a copy of their own, which overlays the
    // file beside the executable. Anywhere else (a build tree, an unpacked
    // folder) the file is used as it is, refused writes included. Decided
    // once, here.
    const QString perUserFile = FolderRefusesWrites(settingsFile) ? PerUserSettingsFile() : QString();
    IniFile = perUserFile.isEmpty() ? std::make_unique<TIniFile>(settingsFile)
                                    : std::make_unique<TIniFile>(settingsFile, perUserFile);
}

TResManager::~TResManager()
{
    IniFile.reset();
}

QString TResManager::GetString(const QString& key, const QString& defaultValue) const
{
    return IniFile->ReadString(LangCode, key, defaultValue);
}

QString TResManager::ReadValue(const QString& section, const QString& key) const
{
    return IniFile->ReadString(section, key, QString());
}

void TResManager::WriteValue(const QString& section, const QString& key, const QString& value)
{
    IniFile->WriteString(section, key, value);
}

QString TResManager::SettingsFile() const
{
    return IniFile->FileName();
}

void TResManager::TranslateForm(QWidget* form) const
{
    if (!form)
        return;
    form->setWindowTitle(GetString(form->objectName(), form->windowTitle()));

    // The components in the order the window's layout created them; each key
    // is looked up on its own.
    const QList<QObject*> components = form->findChildren<QObject*>();
    for (QObject* component : components) {
        if (!IsComponentName(component->objectName()))
            continue;
        if (const TKind* kind = KindOf(component))
            TranslateComponent(*this, component, *kind);
    }
}
