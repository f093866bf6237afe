#include "EditableComboBox.h"

#include <QAbstractItemView>
#include <QCompleter>
#include <QEvent>
#include <QLineEdit>

#include <utility>

namespace {

// The events before which the completer must have its entries: the box's
// focus (the line edit's focus goes to the box, and Qt's completer
// completes only in a box with the focus), and to be sure, keys and input
// methods, which the box hands to its line edit.
bool MayComplete(const QEvent* event)
{
    const QEvent::Type type = event->type();
    return type == QEvent::FocusIn || type == QEvent::KeyPress || type == QEvent::InputMethod;
}

} // namespace

TEditableComboBox::TEditableComboBox(QWidget* parent)
    : QComboBox(parent)
{
    // What QComboBox::setEditable(true) sets up, but for the completer's
    // model and the popup's list, which setEditable makes at once: the
    // completer is the one Qt gives an editable box, and the box keeps a
    // line edit that already has one.
    auto* edit = new QLineEdit(this);
    FCompleter = new QCompleter(edit);
    FCompleter->setCaseSensitivity(Qt::CaseInsensitive);
    FCompleter->setCompletionMode(QCompleter::InlineCompletion);
    FCompleter->setCompletionColumn(modelColumn());
    edit->setCompleter(FCompleter);
    setLineEdit(edit);
    // The box's own connections to its completer, and the box as the
    // completer's widget, as for the completer Qt would have made.
    setCompleter(FCompleter);
}

void TEditableComboBox::WhenPopupFirstOpens(std::function<void(QAbstractItemView*)> prepare)
{
    FPreparePopup = std::move(prepare);
}

void TEditableComboBox::showPopup()
{
    // Dropped once called: the list is prepared once.
    if (FPreparePopup)
        std::exchange(FPreparePopup, nullptr)(view());
    QComboBox::showPopup();
}

bool TEditableComboBox::event(QEvent* event)
{
    // The box's completer, unless another was given it since, until it has
    // the entries (a model the box was given since is its already).
    if (MayComplete(event) && FCompleter && completer() == FCompleter && !FCompleter->model())
        FCompleter->setModel(model());
    return QComboBox::event(event);
}
