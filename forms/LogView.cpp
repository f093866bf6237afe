#include "LogView.h"

#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>

TLogView::TLogView(QWidget* parent)
    : QPlainTextEdit(parent)
{
    setReadOnly(true);
    setUndoRedoEnabled(false);
    setLineWrapMode(QPlainTextEdit::NoWrap);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
}

void TLogView::AppendLine(const QString& text)
{
    QScrollBar* bar = verticalScrollBar();
    const bool atEnd = bar->value() == bar->maximum();

    QTextCursor cursor(document());
    cursor.movePosition(QTextCursor::End);
    if (FLineCount > 0)
        cursor.insertBlock();
    cursor.insertText(text);
    ++FLineCount;

    if (atEnd)
        bar->setValue(bar->maximum());
}

QString TLogView::Line(int index) const
{
    if (index < 0 || index >= FLineCount)
        return QString();
    return document()->findBlockByNumber(index).text();
}
