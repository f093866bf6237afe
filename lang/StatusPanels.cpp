/*
 * Keeps a status bar's panels as child labels tagged with an index property; no separate list is
 * stored, so each count or lookup gathers them from the bar again.
 */
#include "StatusPanels.h"

#include <QLabel>
#include <QStatusBar>

namespace {

const char* const kPanelIndex = "relaydeskStatusPanel";

QList<QLabel*> Panels(const QStatusBar* statusBar)
{
    QList<QLabel*> panels;
    for (QLabel* label : statusBar->findChildren<QLabel*>(QString(), Qt::FindDirectChildrenOnly)) {
        // A label put on the bar by other code lacks the property and is not counted as a panel.
        if (label->property(kPanelIndex).isValid())
            panels.append(label);
    }
    std::sort(panels.begin(), panels.end(), [](const QLabel* a, const QLabel* b) {
        return a->property(kPanelIndex).toInt() < b->property(kPanelIndex).toInt();
    });
    return panels;
}

} // namespace

void SetStatusPanels(QStatusBar* statusBar, const QList<int>& widths)
{
    // Deleted before the new ones are made: indexes restart at 0, and a surviving old panel would
    // share one.
    qDeleteAll(Panels(statusBar));
    for (int i = 0; i < widths.size(); ++i) {
        auto* panel = new QLabel(statusBar);
        panel->setProperty(kPanelIndex, i);
        panel->setTextFormat(Qt::PlainText);
        panel->setFrameShape(QFrame::Panel);
        panel->setFrameShadow(QFrame::Sunken);
        panel->setFixedWidth(widths[i]);
        panel->setIndent(2);
        statusBar->addWidget(panel);
    }
}

int StatusPanelCount(const QStatusBar* statusBar)
{
    return static_cast<int>(Panels(statusBar).size());
}

QLabel* StatusPanel(const QStatusBar* statusBar, int index)
{
    const QList<QLabel*> panels = Panels(statusBar);
    // With three panels, 0 to 2 are valid; -1 or 3 gives null.
    return index >= 0 && index < panels.size() ? panels[index] : nullptr;
}
