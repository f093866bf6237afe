#pragma once

// The selection of a list of lines that only grows at its end: a current line
// and, while something is selected, an anchor. The selection is every line
// from the anchor to the current one, whichever comes first; lines are
// selected whole.
//
// Lines are counted from 0. The operations that take a line clamp it to the
// lines there are (lineCount) and do nothing while there are none, so the
// current line and the anchor always name a line that exists. Lines are only
// ever appended and never removed, so the numbers keep naming the same lines:
// appending changes nothing here, and the caller just passes the new count to
// the next operation.
//
// There is a current line whenever something is selected; clearing the
// selection keeps the current line.
class TLineSelection {
public:
    static constexpr int kNone = -1;

    // The current line, or kNone before the first one was chosen.
    int Current() const { return FCurrent; }
    bool HasCurrent() const { return FCurrent != kNone; }
    // The line the selection was started from, or kNone without a selection.
    int Anchor() const { return FAnchor; }
    bool HasSelection() const { return FAnchor != kNone; }

    // The first and the last selected line; only meaningful with a selection.
    int Start() const;
    int End() const;
    bool Contains(int line) const;

    // Makes line the current one. Without extend the line alone is selected;
    // with extend (Shift) the selection runs from the anchor, or, when nothing
    // was selected, from the line that was current before (or from line
    // itself if there was none). False when there are no lines.
    bool MoveTo(int line, bool extend, int lineCount);
    // Selects the lines from anchor to current, current being the current line.
    // False when there are no lines.
    bool Select(int anchor, int current, int lineCount);
    // Selects every line, the last one becoming current. False when there are
    // no lines.
    bool SelectAll(int lineCount);
    // Drops the selection, keeping the current line; false when nothing was
    // selected.
    bool Clear();
    // While there is no current line, makes line the current one (nothing
    // selected); false when there already is one or there are no lines.
    bool SetCurrentIfNone(int line, int lineCount);

private:
    int FCurrent = kNone;
    int FAnchor = kNone;
};
