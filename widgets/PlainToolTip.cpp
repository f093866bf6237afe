#include "PlainToolTip.h"

#include <QEvent>
#include <QHelpEvent>
#include <QObject>
#include <QString>
#include <QToolTip>
#include <QWidget>

#include <algorithm>
#include <utility>

namespace {

const char* const kFilterName = "relaydeskPlainToolTip";

// Shows the tooltip of the widget it watches, escaped, in place of Qt's own.
class TPlainToolTipFilter final : public QObject {
public:
    TPlainToolTipFilter(QObject* parent, std::function<QString(const QWidget*)> shownText)
        : QObject(parent)
        , FShownText(std::move(shownText))
    {
    }

    void SetShownText(std::function<QString(const QWidget*)> shownText) { FShownText = std::move(shownText); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() != QEvent::ToolTip)
            return false;
        auto* widget = static_cast<QWidget*>(watched);
        const auto* help = static_cast<QHelpEvent*>(event);
        const QString text = FShownText ? FShownText(widget) : widget->toolTip();
        if (text.isEmpty())
            QToolTip::hideText();
        else
            QToolTip::showText(help->globalPos(), PlainTextAsRichText(text), widget);
        return true;
    }

private:
    std::function<QString(const QWidget*)> FShownText;
};

} // namespace

void ShowToolTipAsPlainText(QWidget* widget)
{
    ShowToolTipAsPlainText(widget, nullptr);
}

void ShowToolTipAsPlainText(QWidget* widget, std::function<QString(const QWidget*)> shownText)
{
    if (!widget)
        return;
    // One filter a widget: given over again, it only takes the new way to
    // make its text.
    if (auto* given = widget->findChild<TPlainToolTipFilter*>(QString::fromLatin1(kFilterName),
                                                              Qt::FindDirectChildrenOnly)) {
        if (shownText)
            given->SetShownText(std::move(shownText));
        return;
    }
    auto* filter = new TPlainToolTipFilter(widget, std::move(shownText));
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
