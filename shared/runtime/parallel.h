// The worker count every program uses, and a parallel loop over index ranges.
// Work is split into contiguous chunks whose results never depend on how many
// workers ran them.
#pragma once
#include <cstdint>
#include <functional>

// Default, and for values below 1: all hardware threads.
void setWorkerCount(int workers);
int workerCount();

// Calls body(begin, end) on disjoint chunks covering [0, count), on up to
// workerCount() threads (the calling thread included); returns when all are
// done. minimumChunk keeps tiny ranges on one thread.
void parallelFor(int64_t count, const std::function<void(int64_t begin, int64_t end)>& body,
                 int64_t minimumChunk = 1);
