#pragma once

#include <QApplication>
#include <QHelpEvent>
#include <QLabel>
#include <QPoint>
#include <QString>
#include <QTextDocument>
#include <QToolTip>
#include <QWidget>

// What a user reads, as opposed to the text a widget holds: Qt shows a text
// that looks like markup as rich text wherever it is allowed to.

// Rich text as it renders: markup gone, entities read.
inline QString Rendered(const QString& text)
{
    if (!Qt::mightBeRichText(text))
        return text;
    QTextDocument document;
    document.setHtml(text);
    return document.toPlainText();
}

// What a label shows.
inline QString ShownLabel(const QLabel* label)
{
    return label->textFormat() == Qt::PlainText ? label->text() : Rendered(label->text());
}

// What the widget's tooltip shows when it is due: the tooltip event sent as
// Qt sends it when the pointer rests (at at, in the widget), then the text
// Qt put up, rendered.
inline QString ShownToolTip(QWidget* widget, const QPoint& at = QPoint(2, 2))
{
    QHelpEvent event(QEvent::ToolTip, at, widget->mapToGlobal(at));
    QApplication::sendEvent(widget, &event);
    const QString shown = QToolTip::text();
    QToolTip::hideText();
    return Rendered(shown);
}
