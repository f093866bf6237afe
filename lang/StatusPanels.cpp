#include "StatusPanels.h"

#include <QEvent>
#include <QFont>
#include <QFontMetrics>
#include <QLabel>
#include <QStatusBar>
#include <QTextBoundaryFinder>

#include <algorithm>
#include <utility>

namespace {

const char* const kPanelIndex = "relaydeskStatusPanel";

// One panel: a label that keeps its whole text and shows as much of it as its
// width holds. No class of its own for Qt (no Q_OBJECT): to the window's
// translation, assistive technology and tests it is the plain label it was.
class TPanelLabel : public QLabel {
public:
    using QLabel::QLabel;

    void SetWholeText(const QString& text)
    {
        if (text != FWhole) {
            FWhole = text;
            FCutMade = false;
        }
        Cut();
    }
    QString WholeText() const { return text() == FShown ? FWhole : text(); }

protected:
    void resizeEvent(QResizeEvent* event) override
    {
        QLabel::resizeEvent(event);
        CutAgain();
    }
    void changeEvent(QEvent* event) override
    {
        QLabel::changeEvent(event);
        if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange)
            CutAgain();
    }

private:
    // After a change of the label's room or font.
    void CutAgain()
    {
        // A text set on the label itself since is its whole text now.
        if (text() != FShown) {
            FWhole = text();
            FCutMade = false;
        }
        Cut();
    }
    void Cut()
    {
        // The room the label leaves its text: inside the frame, after the
        // indent on the side the text starts from.
        const int room = contentsRect().width() - std::max(0, indent());
        // The same whole text in the same room and font is cut where it was:
        // a resize that keeps the width (each panel's first show, when the
        // status bar gives it its height) measures nothing again.
        const QFontMetrics metrics = fontMetrics();
        if (!FCutMade || room != FCutRoom || metrics != FCutMetrics) {
            FShown = ElidedAtWord(FWhole, metrics, room);
            FCutRoom = room;
            FCutMetrics = metrics;
            FCutMade = true;
        }
        if (text() != FShown)
            setText(FShown);
    }

    QString FWhole;
    // What the label shows: FWhole cut for FCutRoom pixels of FCutMetrics,
    // once FCutMade (a new whole text unmakes it).
    QString FShown;
    int FCutRoom = 0;
    QFontMetrics FCutMetrics{QFont()};
    bool FCutMade = false;
};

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
        auto* panel = new TPanelLabel(statusBar);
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

void SetStatusPanelText(QLabel* panel, const QString& text)
{
    if (!panel)
        return;
    if (auto* own = dynamic_cast<TPanelLabel*>(panel))
        own->SetWholeText(text);
    else
        panel->setText(text);
}

QString StatusPanelText(const QLabel* panel)
{
    if (!panel)
        return QString();
    if (const auto* own = dynamic_cast<const TPanelLabel*>(panel))
        return own->WholeText();
    return panel->text();
}

QString ElidedAtWord(const QString& text, const QFontMetrics& metrics, int width)
{
    if (metrics.horizontalAdvance(text) <= width)
        return text;
    const QString ellipsis(QChar(0x2026));
    // Every boundary of the word rules lies between two words, or between a
    // word and the spaces or punctuation beside it, or between two
    // characters of a script without spaces; never inside a word.
    QTextBoundaryFinder words(QTextBoundaryFinder::Word, text);
    QString best;
    for (qsizetype at = words.toNextBoundary(); at > 0 && at < text.size(); at = words.toNextBoundary()) {
        QString start = text.left(at);
        while (!start.isEmpty() && start.back().isSpace())
            start.chop(1);
        if (start.isEmpty())
            continue;
        start += ellipsis;
        if (metrics.horizontalAdvance(start) > width)
            break;
        best = start;
    }
    return best.isEmpty() ? metrics.elidedText(text, Qt::ElideRight, width) : best;
}
