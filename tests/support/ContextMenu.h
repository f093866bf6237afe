#pragma once

#include "WaitFor.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QMenu>
#include <QPoint>
#include <QWidget>

#include <string>

// The context menu of widget, asked for at at (in widget's coordinates) as
// the window system asks for it after a right click; null, and a failure
// that names what, when no menu pops up.
inline QMenu* OpenContextMenuOf(QWidget* widget, const QPoint& at, const std::string& what)
{
    QContextMenuEvent event(QContextMenuEvent::Mouse, at, widget->mapToGlobal(at));
    QApplication::sendEvent(widget, &event);
    QMenu* menu = nullptr;
    EXPECT_TRUE(WaitFor(what, [&menu] {
        menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        return menu != nullptr;
    }));
    return menu;
}
