/*
 * Lays out the find bar's row of widgets and turns what the user does there into signals, without
 * searching anything itself. Typing or toggling the check box emits NeedleChanged, which carries
 * no data, so a receiver reads the new state back through Needle() and CaseSensitive(). The
 * buttons and the keys end in the same FindRequested and CloseRequested signals. The outcome of a
 * search comes back as ready-made text through SetStatus.
 */
#include "LogFindBar.h"

#include "ErrorBox.h"
#include "PlainToolTip.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QStyle>
#include <QToolButton>

// Each child gets the bar as its parent, so Qt deletes them with it and the raw pointers need no
// destructor.
TLogFindBar::TLogFindBar(QWidget* parent)
    : QWidget(parent)
    , FNeedle(new QLineEdit(this))
    , FPrevious(new QToolButton(this))
    , FNext(new QToolButton(this))
    , FMatchCase(new QCheckBox(this))
    , FStatus(new QLabel(this))
    , FClose(new QToolButton(this))
{
    setObjectName(QStringLiteral("LogFindBar"));
    FNeedle->setObjectName(QStringLiteral("FindText"));
    FPrevious->setObjectName(QStringLiteral("FindPrevious"));
    FNext->setObjectName(QStringLiteral("FindNext"));
    FMatchCase->setObjectName(QStringLiteral("FindMatchCase"));
    FStatus->setObjectName(QStringLiteral("FindStatus"));
    FClose->setObjectName(QStringLiteral("FindClose"));

    // A child widget paints no background by default; without this, what its parent drew would
    // show through the bar.
    setAutoFillBackground(true);
    FNeedle->setClearButtonEnabled(true);
    FStatus->setTextFormat(Qt::PlainText);
    FPrevious->setArrowType(Qt::UpArrow);
    FNext->setArrowType(Qt::DownArrow);
    FClose->setIcon(style()->standardIcon(QStyle::SP_TitleBarCloseButton));
    FClose->setAutoRaise(true);
    for (QWidget* button :
         {static_cast<QWidget*>(FPrevious), static_cast<QWidget*>(FNext), static_cast<QWidget*>(FClose)}) {
        // Tab still reaches the buttons, but a mouse click leaves the focus where it was, so the
        // user can click an arrow and go on typing.
        button->setFocusPolicy(Qt::TabFocus);
        ShowToolTipAsPlainText(button);
    }

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(4, 2, 2, 2);
    layout->setSpacing(4);
    layout->addWidget(FNeedle, 1);
    layout->addWidget(FPrevious);
    layout->addWidget(FNext);
    layout->addWidget(FMatchCase);
    layout->addWidget(FStatus);
    layout->addWidget(FClose);

    // textChanged also fires when code sets the text through NeedleEdit(), which textEdited would
    // not.
    ConnectHandler(FNeedle, &QLineEdit::textChanged, this, [this] { emit NeedleChanged(); });
    ConnectHandler(FMatchCase, &QCheckBox::toggled, this, [this] { emit NeedleChanged(); });
    ConnectHandler(FPrevious, &QToolButton::clicked, this, [this] { emit FindRequested(false); });
    ConnectHandler(FNext, &QToolButton::clicked, this, [this] { emit FindRequested(true); });
    ConnectHandler(FClose, &QToolButton::clicked, this, [this] { emit CloseRequested(); });
    SetTexts(TLogViewTexts());
}

void TLogFindBar::SetTexts(const TLogViewTexts& texts)
{
    FNeedle->setPlaceholderText(texts.FindPlaceholder);
    FNeedle->setAccessibleName(texts.FindPlaceholder);
    // The buttons show only an arrow or an icon, so the accessible name is all a screen reader has
    // to read out.
    FPrevious->setToolTip(texts.FindPrevious);
    FPrevious->setAccessibleName(texts.FindPrevious);
    FNext->setToolTip(texts.FindNext);
    FNext->setAccessibleName(texts.FindNext);
    // A check box's text is plain already; an "&" in it marks the shortcut
    // letter, as every label of the window does.
    FMatchCase->setText(texts.MatchCase);
    FClose->setToolTip(texts.CloseFind);
    FClose->setAccessibleName(texts.CloseFind);
}

QString TLogFindBar::Needle() const
{
    return FNeedle->text();
}

bool TLogFindBar::CaseSensitive() const
{
    return FMatchCase->isChecked();
}

void TLogFindBar::FocusNeedle()
{
    FNeedle->setFocus(Qt::ShortcutFocusReason);
    FNeedle->selectAll();
}

void TLogFindBar::SetStatus(const QString& status)
{
    FStatus->setText(status);
}

QString TLogFindBar::Status() const
{
    return FStatus->text();
}

void TLogFindBar::keyPressEvent(QKeyEvent* event)
{
    // The line edit leaves Enter, F3 and Esc to its parent, which is here.
    const Qt::KeyboardModifiers modifiers = event->modifiers() & ~Qt::KeypadModifier;
    // Modifiers are compared whole, not tested bit by bit: Shift+F3 asks for the previous match,
    // while Ctrl+Shift+F3 matches neither case and falls through to the base class.
    const bool shift = modifiers == Qt::ShiftModifier;
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_F3:
        if (modifiers == Qt::NoModifier || shift) {
            RunHandler([this, shift] { emit FindRequested(!shift); });
            return;
        }
        break;
    case Qt::Key_Escape:
        if (modifiers == Qt::NoModifier) {
            RunHandler([this] { emit CloseRequested(); });
            return;
        }
        break;
    default:
        break;
    }
    // The base class ignores the key, which passes it on to the parent widget; the handled keys
    // return earlier and stay accepted.
    QWidget::keyPressEvent(event);
}
