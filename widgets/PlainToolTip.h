#pragma once

#include <functional>

class QAbstractItemView;
class QWidget;
class QString;

// Tooltips that show their text as it is. Qt takes any tooltip that looks
// like markup for rich text: "<img src=/tmp/x.png>" would show a picture read
// from disk. A widget given over here keeps its tooltip text as set (so
// toolTip() and its accessible description stay the text itself), and when
// the tooltip is due it is shown escaped, so it reads literally.
void ShowToolTipAsPlainText(QWidget* widget);

// The same, with the text shown made from the widget when the tooltip is due
// (its hint and its shortcut, say); the widget's toolTip() stays as set.
void ShowToolTipAsPlainText(QWidget* widget, std::function<QString(const QWidget*)> shownText);

// The entries' tooltips of an item view (their Qt::ToolTipRole), shown the
// same way: the text of the entry under the pointer, escaped.
void ShowEntryToolTipsAsPlainText(QAbstractItemView* view);

// text as a rich text that shows exactly text, line breaks kept; empty for
// an empty text.
QString PlainTextAsRichText(const QString& text);
