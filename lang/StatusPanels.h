#pragma once

#include <QList>
#include <QString>

class QFontMetrics;
class QLabel;
class QStatusBar;

// A status bar divided into fixed-width panels, left to right. The panels are
// parts of the status bar: they carry no names of their own, so a window's
// translation reaches them only through the status bar.
void SetStatusPanels(QStatusBar* statusBar, const QList<int>& widths);
int StatusPanelCount(const QStatusBar* statusBar);
QLabel* StatusPanel(const QStatusBar* statusBar, int index);

// A panel's text, whole. A text wider than its panel is shown cut at the end
// of a word with "…" (ElidedAtWord), again whenever the panel's width or font
// changes; StatusPanelText gives it back whole. A text set on the label
// directly counts as its whole text too. No panel (null): nothing, empty.
void SetStatusPanelText(QLabel* panel, const QString& text);
QString StatusPanelText(const QLabel* panel);

// text as it fits in width pixels of metrics: whole when it fits, otherwise
// cut where a word ends (or between two characters of a script that writes
// no spaces) with "…" after it, the blanks before the cut left out; cut
// between two characters where not even the first word fits.
QString ElidedAtWord(const QString& text, const QFontMetrics& metrics, int width);
