#include "AccessibleNames.h"

#include <QLabel>
#include <QWidget>

QString WithoutMnemonic(const QString& text)
{
    QString plain;
    plain.reserve(text.size());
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
    while (name.endsWith(u':') || name.endsWith(u'\uFF1A'))
        name.chop(1);
    return name.trimmed();
}

void TAccessibleNames::Add(QWidget* control, const QString& key, const QString& designed)
{
    FSources.push_back({control, key, designed});
}

void TAccessibleNames::AddLabelled(QWidget* control, const QLabel* label)
{
    if (control)
        FSources.push_back({control, label->objectName(), label->text()});
}

void TAccessibleNames::Load(const TLookup& text) const
{
    for (const TNameSource& source : FSources) {
        const QString name = WithoutColon(WithoutMnemonic(text(source.Key, source.Designed)));
        if (source.Control && source.Control->accessibleName() != name)
            source.Control->setAccessibleName(name);
    }
}
