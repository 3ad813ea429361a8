// Counts the process's heap allocations, for benchmarks that report them.
#pragma once

#include <cstdint>

// Allocations through operator new since the process started.
uint64_t heapAllocations();
