#pragma once

#include <QComboBox>
#include <QPointer>

#include <functional>

class QAbstractItemView;
class QCompleter;
class QEvent;

// An editable combo box that makes two of the parts Qt's editable box makes
// at once only when they are first needed: the list its popup shows, made
// when the popup first opens, and the candidates of its completer (Qt's own
// inline, case-insensitive completion over the entries), handed over at the
// box's first focus or key. It is editable from its construction, and for
// Qt (no Q_OBJECT) it stays the plain QComboBox it is: the window's
// translation, assistive technology and tests see a combo box.
class TEditableComboBox : public QComboBox {
public:
    explicit TEditableComboBox(QWidget* parent = nullptr);

    // prepare gets the popup's list once, just before the popup next opens
    // (given at the start: before it first opens).
    void WhenPopupFirstOpens(std::function<void(QAbstractItemView*)> prepare);

    void showPopup() override;

protected:
    bool event(QEvent* event) override;

private:
    // The box's completer, without entries until the first focus or key.
    QPointer<QCompleter> FCompleter;
    // Called at the popup's next opening, then dropped.
    std::function<void(QAbstractItemView*)> FPreparePopup;
};
