// The program's operator new and delete, on malloc and free, counting the
// bytes and failing where a test asks (AllocationControl.h). The tests run on
// one thread; the counters are atomic all the same, for Qt's own threads.

#include "AllocationControl.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<long long> Live{0};
std::atomic<long long> Peak{0};
std::atomic<std::size_t> FailSize{0};
std::atomic<long long> FailCount{-1};
std::atomic<bool> Failed{false};

void* Allocate(std::size_t size) noexcept
{
    const std::size_t failSize = FailSize.load(std::memory_order_relaxed);
    // Comes before the countdown, so an allocation refused for its size does not use up a count.
    if (failSize != 0 && size >= failSize)
        return nullptr;
    // With a count of 2, fetch_sub returns 2, 1 and then 0: two allocations pass, the third fails,
    // and the -1 left behind turns the countdown off.
    if (FailCount.load(std::memory_order_relaxed) >= 0 && FailCount.fetch_sub(1) == 0) {
        Failed = true;
        return nullptr;
    }
    // malloc(0) may return null, which would look like a failure to the callers.
    void* block = std::malloc(size != 0 ? size : 1);
    if (!block)
        return nullptr;
    // Counts the usable size, not the requested one, so that Free can subtract the same number
    // without storing it.
    const long long live = Live += static_cast<long long>(malloc_usable_size(block));
    // A failed exchange reloads peak, so the loop ends when this value is stored or a higher one
    // stands.
    for (long long peak = Peak.load(); live > peak && !Peak.compare_exchange_weak(peak, live);) {
    }
    return block;
}

void Free(void* block) noexcept
{
    if (!block)
        return;
    // The size must be read while the block is still allocated.
    Live -= static_cast<long long>(malloc_usable_size(block));
    std::free(block);
}

} // namespace

namespace AllocationControl {

long long LiveBytes()
{
    return Live;
}

long long PeakBytes()
{
    return Peak;
}

void ResetPeak()
{
    // Restarts from the live bytes, not zero, so TPeakAllocation can subtract its starting value.
    Peak = Live.load();
}

void FailFrom(std::size_t size)
{
    FailSize = size;
}

void FailAfter(long long count)
{
    // Cleared before the countdown is armed, so that a failure right afterwards is not erased.
    Failed = false;
    FailCount = count;
}

bool FailedAfter()
{
    return Failed;
}

} // namespace AllocationControl

void* operator new(std::size_t size)
{
    if (void* block = Allocate(size))
        return block;
    throw std::bad_alloc();
}

void* operator new[](std::size_t size)
{
    if (void* block = Allocate(size))
        return block;
    throw std::bad_alloc();
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    return Allocate(size);
}

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    return Allocate(size);
}

void operator delete(void* block) noexcept
{
    Free(block);
}

void operator delete[](void* block) noexcept
{
    Free(block);
}

void operator delete(void* block, std::size_t) noexcept
{
    Free(block);
}

void operator delete[](void* block, std::size_t) noexcept
{
    Free(block);
}

void operator delete(void* block, const std::nothrow_t&) noexcept
{
    Free(block);
}

void operator delete[](void* block, const std::nothrow_t&) noexcept
{
    Free(block);
}
