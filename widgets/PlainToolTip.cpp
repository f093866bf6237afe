#include "PlainToolTip.h"

#include <QEvent>
#include <QHelpEvent>
#include <QObject>
#include <QString>
#include <QToolTip>
#include <QWidget>

#include <algorithm>

namespace {

const char* const kFilterName = "relaydeskPlainToolTip";

// Shows the tooltip of the widget it watches, escaped, in place of Qt's own.
class TPlainToolTipFilter final : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() != QEvent::ToolTip)
            return false;
        auto* widget = static_cast<QWidget*>(watched);
        const auto* help = static_cast<QHelpEvent*>(event);
        const QString text = widget->toolTip();
        if (text.isEmpty())
            QToolTip::hideText();
        else
            QToolTip::showText(help->globalPos(), PlainTextAsRichText(text), widget);
        return true;
    }
};

} // namespace

void ShowToolTipAsPlainText(QWidget* widget)
{
    if (!widget || widget->findChild<QObject*>(QString::fromLatin1(kFilterName), Qt::FindDirectChildrenOnly))
        return;
    auto* filter = new TPlainToolTipFilter(widget);
    filter->setObjectName(QString::fromLatin1(kFilterName));
    widget->installEventFilter(filter);
}

QString PlainTextAsRichText(const QString& text)
{
    if (text.isEmpty())
        return {};
    // A rich-text tooltip is word-wrapped into a box of pleasing proportions,
    // which breaks a short text like a toolbar hint in the middle of its
    // words; a text of short lines is kept to its own lines, a long one may
    // wrap.
    constexpr qsizetype kLongLine = 80;
    qsizetype longest = 0;
    for (const QStringView line : QStringView(text).split(QLatin1Char('\n')))
        longest = std::max(longest, line.size());
    const QString style = longest <= kLongLine ? QStringLiteral("pre") : QStringLiteral("pre-wrap");
    return QStringLiteral("<p style='white-space:") + style + QStringLiteral("'>") + text.toHtmlEscaped()
           + QStringLiteral("</p>");
}
