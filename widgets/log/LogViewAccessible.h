#pragma once

#include <QAccessible>
#include <QAccessibleWidget>
#include <QString>

class TLogView;

// The log's text for assistive technology: the whole log as shown (times
// in front while they are shown), its lines joined by "\n". Offsets count in
// that text; the selection (whole lines) and the cursor (the start of the
// current line) are reported where they fall in it. Every question is
// answered from the view's line store in time that grows with the text asked
// for, not with the log: reading line 5 of ten million costs what reading
// line 5 of ten does. The Value text alone is what is in view.
//
// It reads the view only through the view's public interface: the lines,
// where they start in the whole text, the lines in view, their rows and the
// selection.
class TLogViewAccessible : public QAccessibleWidget, public QAccessibleTextInterface {
public:
    explicit TLogViewAccessible(TLogView* view);

    // The factory Qt asks for a TLogView's interface (QAccessible::installFactory).
    static QAccessibleInterface* Create(const QString& className, QObject* object);
    // The view's interface while assistive technology is active, else null:
    // without it there is nobody to tell.
    static TLogViewAccessible* Of(TLogView* view);

    void* interface_cast(QAccessible::InterfaceType type) override;
    QAccessible::State state() const override;
    // Value: the lines in view joined by "\n", what a reader of the screen sees.
    QString text(QAccessible::Text type) const override;

    void selection(int selectionIndex, int* startOffset, int* endOffset) const override;
    int selectionCount() const override;
    void addSelection(int startOffset, int endOffset) override;
    void removeSelection(int selectionIndex) override;
    void setSelection(int selectionIndex, int startOffset, int endOffset) override;
    int cursorPosition() const override;
    void setCursorPosition(int position) override;
    QString text(int startOffset, int endOffset) const override;
    // Qt's own versions of these three read the whole text; these read the
    // lines around offset.
    QString textBeforeOffset(int offset, QAccessible::TextBoundaryType boundaryType, int* startOffset,
                             int* endOffset) const override;
    QString textAfterOffset(int offset, QAccessible::TextBoundaryType boundaryType, int* startOffset,
                            int* endOffset) const override;
    QString textAtOffset(int offset, QAccessible::TextBoundaryType boundaryType, int* startOffset,
                         int* endOffset) const override;
    // The whole text's length, at most INT_MAX (the interface counts in int).
    int characterCount() const override;
    // On screen for the lines in view; an empty rectangle for the others.
    QRect characterRect(int offset) const override;
    int offsetAtPoint(const QPoint& point) const override;
    // Scrolls the line holding startIndex into view, and sideways to it.
    void scrollToSubstring(int startIndex, int endIndex) override;
    QString attributes(int offset, int* startOffset, int* endOffset) const override;

    // Tells assistive technology that lines were appended from line on.
    void ReportAppended(int line);
    // Tells assistive technology where the selection and the cursor are now.
    void ReportSelection();

private:
    TLogView* View() const;
};
