/*
 * Collects where each control's accessible name comes from and applies the names later. The Add
 * methods only record a source; Load resolves each record to a text, strips mnemonics, then the
 * colon, and sets the result. Records hold raw pointers, so controls and labels must outlive the
 * last Load.
 */
#include "AccessibleNames.h"

#include "StatusPanels.h"

#include <QAbstractButton>
#include <QGroupBox>
#include <QLabel>
#include <QToolButton>
#include <QWidget>

QString WithoutMnemonic(const QString& text)
{
    QString plain;
    plain.reserve(text.size());
    // The character after an ampersand is copied unexamined, so "(&C)" gives "(C)"; an ampersand
    // ending the text is kept.
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] == u'&' && i + 1 < text.size())
            ++i;
        plain += text[i];
    }
    return plain;
}

QString WithoutColon(const QString& label)
{
    QString name = label.trimmed();
    // Also takes the full-width colon and repeated ones; the final trim drops a space left before
    // it.
    while (name.endsWith(u':') || name.endsWith(u'\uFF1A'))
        name.chop(1);
    return name.trimmed();
}

QString ShownText(const QWidget* control)
{
    // Must precede the QAbstractButton test, which a QToolButton also passes.
    if (const auto* tool = qobject_cast<const QToolButton*>(control); tool && tool->text().isEmpty())
        return tool->toolTip();
    if (const auto* button = qobject_cast<const QAbstractButton*>(control))
        return button->text();
    if (const auto* box = qobject_cast<const QGroupBox*>(control))
        return box->title();
    if (const auto* label = qobject_cast<const QLabel*>(control))
        return StatusPanelText(label);
    return QString();
}

void TAccessibleNames::AddShown(QWidget* control)
{
    FSources.push_back({control, control, QString(), QString()});
}

void TAccessibleNames::AddLabelled(QWidget* control, const QLabel* label)
{
    if (control)
        FSources.push_back({control, label, QString(), QString()});
}

void TAccessibleNames::Add(QWidget* control, const QString& key, const QString& designed)
{
    FSources.push_back({control, nullptr, key, designed});
}

void TAccessibleNames::Load(const TLookup& text) const
{
    for (const TNameSource& source : FSources) {
        // AddShown and Add record a null control unchecked.
        if (!source.Control)
            continue;
        const QString shown = source.Shown ? ShownText(source.Shown) : text(source.Key, source.Designed);
        const QString name = WithoutColon(WithoutMnemonic(shown));
        if (source.Control->accessibleName() != name)
            source.Control->setAccessibleName(name);
    }
}
