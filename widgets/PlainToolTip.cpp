#include "PlainToolTip.h"

#include <QEvent>
#include <QHelpEvent>
#include <QObject>
#include <QString>
#include <QToolTip>
#include <QWidget>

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
    return QStringLiteral("<p style='white-space:pre-wrap'>") + text.toHtmlEscaped() + QStringLiteral("</p>");
}
