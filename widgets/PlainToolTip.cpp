#include "PlainToolTip.h"

#include <QAbstractItemView>
#include <QEvent>
#include <QHelpEvent>
#include <QObject>
#include <QPoint>
#include <QString>
#include <QToolTip>
#include <QWidget>

#include <algorithm>
#include <utility>

namespace {

const char* const kFilterName = "relaydeskPlainToolTip";

// The text a tooltip shows, made from the widget and the point (in the
// widget) it is asked for at.
using TShownTextAt = std::function<QString(const QWidget*, const QPoint&)>;

// Shows the tooltip of the widget it watches, escaped, in place of Qt's own.
class TPlainToolTipFilter final : public QObject {
public:
    TPlainToolTipFilter(QObject* parent, TShownTextAt shownText)
        : QObject(parent)
        , FShownText(std::move(shownText))
    {
    }

    void SetShownText(TShownTextAt shownText) { FShownText = std::move(shownText); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() != QEvent::ToolTip)
            return false;
        auto* widget = static_cast<QWidget*>(watched);
        const auto* help = static_cast<QHelpEvent*>(event);
        const QString text = FShownText ? FShownText(widget, help->pos()) : widget->toolTip();
        if (text.isEmpty())
            QToolTip::hideText();
        else
            QToolTip::showText(help->globalPos(), PlainTextAsRichText(text), widget);
        return true;
    }

private:
    TShownTextAt FShownText;
};

// One filter a widget: given over again, it only takes the new way to make
// its text.
void GiveOver(QWidget* widget, TShownTextAt shownText)
{
    if (!widget)
        return;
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

} // namespace

void ShowToolTipAsPlainText(QWidget* widget)
{
    GiveOver(widget, nullptr);
}

void ShowToolTipAsPlainText(QWidget* widget, std::function<QString(const QWidget*)> shownText)
{
    TShownTextAt shownAt;
    if (shownText)
        shownAt = [shownText = std::move(shownText)](const QWidget* shown, const QPoint&) {
            return shownText(shown);
        };
    GiveOver(widget, std::move(shownAt));
}

void ShowEntryToolTipsAsPlainText(QAbstractItemView* view)
{
    GiveOver(view->viewport(), [view](const QWidget*, const QPoint& at) {
        return view->indexAt(at).data(Qt::ToolTipRole).toString();
    });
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
