#pragma once

#include <QPlainTextEdit>

// The window's log: plain-text lines appended at the end, never removed.
// It follows the newest line while the user has not scrolled away.
class TLogView : public QPlainTextEdit {
    Q_OBJECT
public:
    explicit TLogView(QWidget* parent = nullptr);

    // Appends text as one new line; an empty text is an empty line.
    void AppendLine(const QString& text);
    int LineCount() const { return FLineCount; }
    QString Line(int index) const;

private:
    // Kept apart from the document, which cannot tell an empty log from a log
    // of one empty line.
    int FLineCount = 0;
};
