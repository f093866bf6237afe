#include "StatusPanels.h"

#include <QLabel>
#include <QStatusBar>

#include <algorithm>
#include <utility>

namespace {

const char* const kPanelIndex = "relaydeskStatusPanel";

QList<QLabel*> Panels(const QStatusBar* statusBar)
{
    // Each label's index is read once: a property looked up by name goes
    // through all of QLabel's declared properties first.
    QList<std::pair<int, QLabel*>> indexed;
    for (QLabel* label : statusBar->findChildren<QLabel*>(QString(), Qt::FindDirectChildrenOnly)) {
        const QVariant index = label->property(kPanelIndex);
        if (index.isValid())
            indexed.append({index.toInt(), label});
    }
    std::sort(indexed.begin(), indexed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    QList<QLabel*> panels;
    panels.reserve(indexed.size());
    for (const auto& [index, label] : indexed)
        panels.append(label);
    return panels;
}

} // namespace

void SetStatusPanels(QStatusBar* statusBar, const QList<int>& widths)
{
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
    return index >= 0 && index < panels.size() ? panels[index] : nullptr;
}
