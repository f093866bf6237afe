#include "FocusFrame.h"

#include "ErrorBox.h"

#include <QApplication>
#include <QFocusFrame>
#include <QPainter>
#include <QPen>
#include <QToolButton>

namespace {

// A QFocusFrame follows its button as it moves and is left out of what
// assistive technology is shown.
class TToolbarFocusFrame final : public QFocusFrame {
public:
    using QFocusFrame::QFocusFrame;

    // Follows button (none: hidden), above it.
    void Follow(QWidget* button)
    {
        setWidget(button);
        ClearMask();
        if (button)
            raise();
    }

protected:
    // QFocusFrame keeps to a ring outside its widget, given as its mask
    // whenever the widget moves or changes; this line lies on the button.
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        const bool handled = QFocusFrame::eventFilter(watched, event);
        ClearMask();
        return handled;
    }

    void paintEvent(QPaintEvent*) override
    {
        if (!widget())
            return;
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        constexpr qreal kLine = 2;
        // The frame stands out of the button by the style's margins: the
        // line is drawn on the button's own edge, within the toolbar.
        const QRectF button = QRectF(widget()->geometry().translated(-geometry().topLeft()));
        painter.setPen(QPen(palette().color(QPalette::Active, QPalette::Highlight), kLine));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(button.adjusted(kLine / 2 + 1, kLine / 2 + 1, -kLine / 2 - 1, -kLine / 2 - 1),
                                3, 3);
    }

private:
    void ClearMask()
    {
        if (!mask().isEmpty())
            clearMask();
    }
};

} // namespace

void FollowToolbarFocus(QWidget* toolbar)
{
    // The focus also moves while the window's children are being destroyed,
    // after the window's own members: the handler holds the toolbar, not the
    // window.
    auto* focusFrame = new TToolbarFocusFrame(toolbar);
    focusFrame->hide();
    QObject::connect(
        qApp, &QApplication::focusChanged, focusFrame, [toolbar, focusFrame](QWidget*, QWidget* now) {
            RunHandler([toolbar, focusFrame, now] {
                auto* button = qobject_cast<QToolButton*>(now);
                focusFrame->Follow(button && button->parentWidget() == toolbar ? button : nullptr);
            });
        });
}
