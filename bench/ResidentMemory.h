#pragma once

#include <unistd.h>

#include <cstdint>
#include <fstream>

// The process's resident memory in bytes, from /proc/self/statm.
inline std::int64_t ResidentBytes()
{
    std::ifstream statm("/proc/self/statm");
    std::int64_t size = 0;
    std::int64_t resident = 0;
    statm >> size >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}
