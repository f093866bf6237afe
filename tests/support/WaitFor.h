#pragma once

#include <QTest>

#include <gtest/gtest.h>

#include <string>
#include <utility>

// How long a test waits at most for something the code under test does by
// itself (a timer's repaint, an event from a descriptor, a thread's end):
// only a guard against a hang, long enough for a machine whose every core
// is busy. The test goes on as soon as the event is there.
constexpr int kEventGuardMs = 60000;

// Handles the event loop until done() holds, at most kEventGuardMs; the
// failure says what was waited for.
template <typename TDone>
testing::AssertionResult WaitFor(const std::string& what, TDone&& done)
{
    if (QTest::qWaitFor(std::forward<TDone>(done), kEventGuardMs))
        return testing::AssertionSuccess();
    return testing::AssertionFailure()
           << "timed out after " << kEventGuardMs / 1000 << " s waiting for " << what;
}
