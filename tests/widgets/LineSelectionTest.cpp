/*
 * Checks how a line selection moves, extends and clears by running short scripts of calls, each on
 * a fresh selection, and comparing the whole state left behind. A table row holds the script and
 * the expected outcome; the one parameterized test reads the current line, both ends, the anchor
 * and membership line by line. The scripts pass the line count with each call that names or
 * selects lines, so a row can change the count between calls.
 */
#include "log/LineSelection.h"
#include "CaseName.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>

namespace {

constexpr int kNone = TLineSelection::kNone;

// What a selection is after Act: its current line and its first and last
// selected lines (kNone for none), and what the last operation of Act said
// about changing it.
struct TSelectionCase {
    const char* Name;
    // Only the last call's result is returned; the calls before it just set the scene.
    std::function<bool(TLineSelection&)> Act;
    bool Changed;
    int Current;
    int Start;
    int End;
};

// The last argument of MoveTo, Select and SelectAll is the line count, so with 10 the lines run
// from 0 to 9 and INT_MAX ends up at 9.
const TSelectionCase kSelectionCases[] = {
    {"NewHasNoCurrentLineAndSelectsNothing", [](TLineSelection&) { return false; }, false, kNone, kNone,
     kNone},
    {"MoveSelectsTheLineAlone", [](TLineSelection& s) { return s.MoveTo(3, false, 10); }, true, 3, 3, 3},
    {"ExtendDownFromTheAnchor",
     [](TLineSelection& s) {
         s.MoveTo(2, false, 10);
         return s.MoveTo(5, true, 10);
     },
     true, 5, 2, 5},
    {"ExtendUpFromTheAnchor",
     [](TLineSelection& s) {
         s.MoveTo(5, false, 10);
         return s.MoveTo(2, true, 10);
     },
     true, 2, 2, 5},
    {"ExtendingAgainKeepsTheAnchor",
     [](TLineSelection& s) {
         // The anchor stays at 4 while the current line goes to 7 and then 1, giving 1 to 4; an
         // anchor that followed the move would give 1 to 7.
         s.MoveTo(4, false, 10);
         s.MoveTo(7, true, 10);
         return s.MoveTo(1, true, 10);
     },
     true, 1, 1, 4},
    {"MoveWithoutExtendStartsAgain",
     [](TLineSelection& s) {
         s.MoveTo(1, false, 10);
         s.MoveTo(3, true, 10);
         return s.MoveTo(6, false, 10);
     },
     true, 6, 6, 6},
    {"ExtendWithNothingSelectedStartsAtTheCurrentLine",
     [](TLineSelection& s) {
         s.MoveTo(2, false, 10);
         s.Clear();
         return s.MoveTo(5, true, 10);
     },
     true, 5, 2, 5},
    {"ExtendWithNoCurrentLineSelectsTheLineAlone", [](TLineSelection& s) { return s.MoveTo(4, true, 10); },
     true, 4, 4, 4},
    {"MoveIsClampedToTheFirstLine", [](TLineSelection& s) { return s.MoveTo(-3, false, 10); }, true, 0, 0, 0},
    {"MoveIsClampedToTheLastLine", [](TLineSelection& s) { return s.MoveTo(INT_MAX, false, 10); }, true, 9, 9,
     9},
    {"SelectRunsFromAnchorToCurrent", [](TLineSelection& s) { return s.Select(7, 2, 10); }, true, 2, 2, 7},
    {"SelectIsClampedAtBothEnds", [](TLineSelection& s) { return s.Select(-5, 50, 10); }, true, 9, 0, 9},
    {"SelectAllMakesTheLastLineCurrent",
     [](TLineSelection& s) {
         s.MoveTo(4, false, 10);
         return s.SelectAll(10);
     },
     true, 9, 0, 9},
    {"ClearKeepsTheCurrentLine",
     [](TLineSelection& s) {
         s.MoveTo(1, false, 10);
         s.MoveTo(3, true, 10);
         return s.Clear();
     },
     true, 3, kNone, kNone},
    {"ClearWithNothingSelectedChangesNothing",
     [](TLineSelection& s) {
         s.MoveTo(1, false, 10);
         s.Clear();
         return s.Clear();
     },
     false, 1, kNone, kNone},
    // The first key pressed before any line was current starts from the
    // line it is given (the first one in view).
    {"SetCurrentIfNoneSelectsNothing", [](TLineSelection& s) { return s.SetCurrentIfNone(6, 10); }, true, 6,
     kNone, kNone},
    {"ExtendFromTheLineSetWhenThereWasNone",
     [](TLineSelection& s) {
         s.SetCurrentIfNone(6, 10);
         return s.MoveTo(8, true, 10);
     },
     true, 8, 6, 8},
    {"SetCurrentIfNoneLeavesACurrentLineAlone",
     [](TLineSelection& s) {
         s.MoveTo(2, false, 10);
         return s.SetCurrentIfNone(6, 10);
     },
     false, 2, 2, 2},
    {"WithoutLinesMoveDoesNothing", [](TLineSelection& s) { return s.MoveTo(3, false, 0); }, false, kNone,
     kNone, kNone},
    {"WithoutLinesSelectDoesNothing", [](TLineSelection& s) { return s.Select(1, 2, 0); }, false, kNone,
     kNone, kNone},
    {"WithoutLinesSelectAllDoesNothing", [](TLineSelection& s) { return s.SelectAll(0); }, false, kNone,
     kNone, kNone},
    {"WithoutLinesSetCurrentIfNoneDoesNothing", [](TLineSelection& s) { return s.SetCurrentIfNone(0, 0); },
     false, kNone, kNone, kNone},
    // Lines arriving at the end leave the numbers naming the same lines: the
    // selection goes on from where it was with the larger count.
    {"ExtendPastTheLinesThatHaveArrived",
     [](TLineSelection& s) {
         s.MoveTo(8, false, 10);
         return s.MoveTo(14, true, 20);
     },
     true, 14, 8, 14},
    {"SelectAllThenExtendToTheNewLastLine",
     [](TLineSelection& s) {
         s.SelectAll(5);
         return s.MoveTo(INT_MAX, true, 8);
     },
     true, 7, 0, 7},
};

class LineSelectionCases : public testing::TestWithParam<TSelectionCase> {};

TEST_P(LineSelectionCases, EndsWhereExpected)
{
    const TSelectionCase& c = GetParam();
    TLineSelection selection;
    EXPECT_EQ(c.Act(selection), c.Changed);

    EXPECT_EQ(selection.Current(), c.Current);
    EXPECT_EQ(selection.HasCurrent(), c.Current != kNone);
    // Fatal, because the branch below follows the actual state and would otherwise compare real
    // ends with kNone, or skip them.
    ASSERT_EQ(selection.HasSelection(), c.Start != kNone);
    if (selection.HasSelection()) {
        EXPECT_EQ(selection.Start(), c.Start);
        EXPECT_EQ(selection.End(), c.End);
        // The anchor is the end the current line is not.
        EXPECT_EQ(selection.Anchor(), c.Current == c.Start ? c.End : c.Start);
    } else {
        EXPECT_EQ(selection.Anchor(), kNone);
    }
    for (int line = -1; line <= 21; ++line)
        EXPECT_EQ(selection.Contains(line), c.Start != kNone && line >= c.Start && line <= c.End)
            << "line " << line;
}

INSTANTIATE_TEST_SUITE_P(Cases, LineSelectionCases, testing::ValuesIn(kSelectionCases), TCaseName());

} // namespace
