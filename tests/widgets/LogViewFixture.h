/*
 * Shows a log view in a window of its own and drives it as a user would, with mouse, wheel and key
 * events. Mouse positions come from Row, which counts rows from the top of the view, so the line a
 * row means changes with scrolling. Mouse and wheel events go to the viewport, keys to the view
 * itself. Results are read back through the clipboard and the accessible interface.
 */
#pragma once

#include "ContextMenu.h"
#include "QtPrinters.h"
#include "WaitFor.h"
#include "log/LogView.h"

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QMenu>
#include <QTest>
#include <QWheelEvent>

#include <gtest/gtest.h>

// The log at its size in the main window, shown, active and focused.
class LogViewFixture : public testing::Test {
public:
    // The window must be active before it can take the focus. If it does not become active in
    // time, the test body is not run. The clipboard is emptied so that Copied cannot return an
    // earlier test's text.
    void SetUp() override
    {
        View.resize(624, 151);
        View.show();
        QApplication::setActiveWindow(&View);
        ASSERT_TRUE(QTest::qWaitForWindowActive(&View, kEventGuardMs));
        View.setFocus(Qt::OtherFocusReason);
        QGuiApplication::clipboard()->clear();
    }

    void Fill(int count)
    {
        for (int i = 0; i < count; ++i)
            View.AppendLine(QStringLiteral("line %1").arg(View.LineCount()));
    }

    QWidget* Port() { return View.viewport(); }
    // A point in the middle of the row-th row of the view (0: the top one).
    QPoint Row(int row) const
    {
        const int height = View.fontMetrics().lineSpacing();
        // With a line spacing of 17, row 2 is at y = 4 + 34 + 8 = 46. The row is not checked
        // against the height of the view.
        return QPoint(40, 4 + row * height + height / 2);
    }
    void Click(int row, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        QTest::mouseClick(Port(), Qt::LeftButton, modifiers, Row(row));
    }
    void Drag(int fromRow, int toRow)
    {
        QTest::mousePress(Port(), Qt::LeftButton, Qt::NoModifier, Row(fromRow));
        QTest::mouseMove(Port(), Row(toRow));
        QTest::mouseRelease(Port(), Qt::LeftButton, Qt::NoModifier, Row(toRow));
    }
    void Key(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        QTest::keyClick(&View, key, modifiers);
    }
    void Wheel(int notches)
    {
        const QPoint at = Row(1);
        // Qt counts 120 for one notch, so Wheel(-2) sends -240, which turns towards the end of the
        // log.
        QWheelEvent event(at, Port()->mapToGlobal(at), QPoint(), QPoint(0, 120 * notches), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(Port(), &event);
    }
    QString Copied()
    {
        // If the view copies nothing, the text already on the clipboard is returned.
        Key(Qt::Key_C, Qt::ControlModifier);
        return QGuiApplication::clipboard()->text();
    }

    QAccessibleInterface* Accessible() { return QAccessible::queryAccessibleInterface(&View); }
    // An empty value gives a list of one empty string, not an empty list.
    QStringList LinesInView() { return Accessible()->text(QAccessible::Value).split(u'\n'); }

    QMenu* OpenContextMenu(int row)
    {
        // A right click: the press and release, then the context menu event
        // the window system sends with them.
        QTest::mouseClick(Port(), Qt::RightButton, Qt::NoModifier, Row(row));
        return OpenContextMenuOf(Port(), Row(row), "the log's context menu");
    }
    static QAction* MenuAction(QMenu* menu, const QString& text)
    {
        // The text must match in full, including any "&" or shortcut in it. Submenus are not
        // searched.
        for (QAction* action : menu->actions())
            if (action->text() == text)
                return action;
        return nullptr;
    }
    void Choose(QMenu* menu, QAction* action)
    {
        // Waits until the popup is gone, since an open one would take the events that follow.
        QTest::mouseClick(menu, Qt::LeftButton, Qt::NoModifier, menu->actionGeometry(action).center());
        EXPECT_TRUE(
            WaitFor("the menu to close", [] { return QApplication::activePopupWidget() == nullptr; }));
    }

    TLogView View;
};
