#pragma once

#include <QList>

class QLabel;
class QStatusBar;

// A status bar divided into fixed-width panels, left to right. The panels are
// parts of the status bar: they carry no names of their own, so a window's
// translation reaches them only through the status bar.
void SetStatusPanels(QStatusBar* statusBar, const QList<int>& widths);
int StatusPanelCount(const QStatusBar* statusBar);
QLabel* StatusPanel(const QStatusBar* statusBar, int index);
