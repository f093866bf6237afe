/*
 * Moves the two ends of a line range, clamping each new end before storing it, so the queries only
 * have to order and compare them.
 */
#include "LineSelection.h"

#include <algorithm>

namespace {

// lineCount must be at least 1, as std::clamp is undefined when the upper bound is below the
// lower.
int Clamp(int line, int lineCount)
{
    return std::clamp(line, 0, lineCount - 1);
}

} // namespace

int TLineSelection::Start() const
{
    return std::min(FAnchor, FCurrent);
}

int TLineSelection::End() const
{
    return std::max(FAnchor, FCurrent);
}

bool TLineSelection::Contains(int line) const
{
    return HasSelection() && line >= Start() && line <= End();
}

bool TLineSelection::MoveTo(int line, bool extend, int lineCount)
{
    if (lineCount <= 0)
        return false;
    line = Clamp(line, lineCount);
    // Runs before FCurrent is overwritten, since the old current line may become the anchor:
    // extending from 3 to 7 selects 3 to 7.
    if (!extend || !HasSelection())
        FAnchor = extend && HasCurrent() ? FCurrent : line;
    FCurrent = line;
    return true;
}

bool TLineSelection::Select(int anchor, int current, int lineCount)
{
    if (lineCount <= 0)
        return false;
    FAnchor = Clamp(anchor, lineCount);
    FCurrent = Clamp(current, lineCount);
    return true;
}

bool TLineSelection::SelectAll(int lineCount)
{
    return Select(0, lineCount - 1, lineCount);
}

bool TLineSelection::Clear()
{
    if (!HasSelection())
        return false;
    FAnchor = kNone;
    return true;
}

bool TLineSelection::SetCurrentIfNone(int line, int lineCount)
{
    if (HasCurrent() || lineCount <= 0)
        return false;
    FCurrent = Clamp(line, lineCount);
    return true;
}
