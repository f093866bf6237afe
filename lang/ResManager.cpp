#include "ResManager.h"

#include "IniDocument.h"

#include "PlainToolTip.h"
#include "StatusPanels.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QStatusBar>
#include <QToolButton>
#include <QWidget>

#include <cstdio>
#include <cstring>

namespace {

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
        if (auto* label = qobject_cast<QLabel*>(component)) {
            // A label shows the settings file's text as text, whatever its
            // layout said.
            label->setTextFormat(Qt::PlainText);
            label->setText(manager.GetString(key, label->text()));
        } else if (auto* action = qobject_cast<QAction*>(component)) {
            action->setText(manager.GetString(key, action->text()));
        } else if (auto* button = qobject_cast<QAbstractButton*>(component)) {
            button->setText(manager.GetString(key, button->text()));
        }
        break;
    case TTextRole::ToolTip: {
        // The hint is shown as it reads, never as markup.
        auto* button = static_cast<QWidget*>(component);
        button->setToolTip(manager.GetString(key, button->toolTip()));
        ShowToolTipAsPlainText(button);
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
            SetStatusPanelText(panel, manager.GetString(key, StatusPanelText(panel)));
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

// The settings file and, where its folder refuses writes, the user's copy
// over it. Decided once, when the manager is made.
TIniFile OpenSettings(const QString& settingsFile)
{
    const TSettingsLocation location = SettingsLocationFor(settingsFile);
    return TIniFile(location.File, location.Overlay);
}

// Names Qt gives to the inner parts of its own widgets.
bool IsComponentName(const QString& name)
{
    return !name.isEmpty() && !name.startsWith(QLatin1String("qt_"));
}

} // namespace

TResManager::TResManager()
    : TResManager(DefaultSettingsFile())
{
}

TResManager::TResManager(const QString& settingsFile)
    : FIniFile(OpenSettings(settingsFile))
{
}

TResManager::~TResManager() = default;

QString TResManager::GetString(const QString& key, const QString& defaultValue) const
{
    return GetStringIn(LangCode, key, defaultValue);
}

QString TResManager::GetStringIn(const QString& langCode, const QString& key,
                                 const QString& defaultValue) const
{
    return FIniFile.ReadString(langCode, key, defaultValue);
}

QString TResManager::ReadValue(const QString& section, const QString& key) const
{
    return FIniFile.ReadString(section, key, QString());
}

void TResManager::WriteValue(const QString& section, const QString& key, const QString& value)
{
    FIniFile.WriteString(section, key, value);
}

bool TResManager::CanStore(const QString& section, const QString& key, const QString& value)
{
    return value.size() <= TIniDocument::kMaxValueLength
           && TIniDocument::CheckSetting(section, key, value).isEmpty();
}

bool TResManager::StartUserCopy()
{
    try {
        return StartPerUserCopy(FIniFile, LangCodeForLocale(UserLocaleName()));
    } catch (const EIniFileException& error) {
        // Nothing was asked for yet: the panel starts on the shipped texts,
        // and the first setting saved reports the same refusal in its box.
        std::fprintf(stderr, "relaydesk: %s\n", error.what());
        return false;
    }
}

QString TResManager::SettingsFile() const
{
    return FIniFile.FileName();
}

void TResManager::TranslateForm(QWidget* form) const
{
    if (!form)
        return;
    const TIniFile::TBatch batch = ReadBatch();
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
