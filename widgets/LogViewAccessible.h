#pragma once

#include <QAccessible>
#include <QAccessibleWidget>
#include <QString>

class TLogView;

// The log's text for assistive technology. Offsets count in the text of the
// lines in view joined by "\n" (what a reader of the screen sees); the
// selection and the cursor are reported where they fall inside it.
//
// It reads the view only through the view's public interface: the lines, the
// lines in view, their rows and the selection.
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
    QString text(QAccessible::Text type) const override;

    void selection(int selectionIndex, int* startOffset, int* endOffset) const override;
    int selectionCount() const override;
    void addSelection(int startOffset, int endOffset) override;
    void removeSelection(int selectionIndex) override;
    void setSelection(int selectionIndex, int startOffset, int endOffset) override;
    int cursorPosition() const override;
    void setCursorPosition(int position) override;
    QString text(int startOffset, int endOffset) const override;
    int characterCount() const override;
    QRect characterRect(int offset) const override;
    int offsetAtPoint(const QPoint& point) const override;
    void scrollToSubstring(int startIndex, int endIndex) override;
    QString attributes(int offset, int* startOffset, int* endOffset) const override;

    // Tells assistive technology what changed in view since the last report.
    void ReportVisibleText();
    // Tells assistive technology where the selection and the cursor are now.
    void ReportSelection();

private:
    TLogView* View() const;

    QString FReported;
};
