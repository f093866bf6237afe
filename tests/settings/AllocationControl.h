#pragma once

// A test program that links AllocationControl.cpp has its allocation
// functions (operator new and delete) replaced, so that a test can make
// allocations fail and see how many bytes are allocated at once. Only what
// goes through operator new is seen: the standard containers, not Qt's
// strings and byte arrays, which use malloc.

#include <cstddef>

namespace AllocationControl {

// Bytes allocated through operator new and not yet freed.
long long LiveBytes();
// The most live bytes since the last ResetPeak.
long long PeakBytes();
void ResetPeak();

// Every allocation of at least size bytes fails; 0 turns this off.
void FailFrom(std::size_t size);
// The allocation after the next count ones fails, once; -1 turns this off.
void FailAfter(long long count);
// Whether the allocation FailAfter asked to fail has failed.
bool FailedAfter();

} // namespace AllocationControl

// While it lives, every allocation of at least size bytes fails.
class TFailLargeAllocations {
public:
    explicit TFailLargeAllocations(std::size_t size) { AllocationControl::FailFrom(size); }
    ~TFailLargeAllocations() { AllocationControl::FailFrom(0); }
    TFailLargeAllocations(const TFailLargeAllocations&) = delete;
    TFailLargeAllocations& operator=(const TFailLargeAllocations&) = delete;
};

// While it lives, the allocation after the next count ones fails.
class TFailOneAllocation {
public:
    explicit TFailOneAllocation(long long count) { AllocationControl::FailAfter(count); }
    ~TFailOneAllocation() { AllocationControl::FailAfter(-1); }
    TFailOneAllocation(const TFailOneAllocation&) = delete;
    TFailOneAllocation& operator=(const TFailOneAllocation&) = delete;

    bool Failed() const { return AllocationControl::FailedAfter(); }
};

// The most bytes allocated at once while it lives, above what was allocated
// when it was made.
class TPeakAllocation {
public:
    TPeakAllocation()
        : FStart(AllocationControl::LiveBytes())
    {
        AllocationControl::ResetPeak();
    }

    long long Bytes() const { return AllocationControl::PeakBytes() - FStart; }

private:
    long long FStart;
};
