// Worker threads for parallel loops.
#include "parallel.h"

#include "fail.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <vector>

namespace {

// Splits an index range into chunks that short-lived threads and the caller claim from a shared
// atomic counter. Each parallelFor call starts its own threads and joins them before it returns,
// so no thread outlives its loop. The worker count is process-wide and read once per call.
int defaultWorkers()
{
    unsigned hardware = std::thread::hardware_concurrency();
    return hardware == 0 ? 1 : int(hardware);
}

std::atomic<int> workers{defaultWorkers()};

}  // namespace

void setWorkerCount(int count) { workers = count < 1 ? defaultWorkers() : count; }

int workerCount() { return workers; }

void parallelFor(int64_t count, const std::function<void(int64_t, int64_t)>& body, int64_t minimumChunk)
{
    if (count <= 0)
        return;
    // Integer division rounds down, so 1000 items with a minimumChunk of 300 use at most 3
    // threads, which then share 24 chunks.
    int64_t threads = std::min<int64_t>(workers, std::max<int64_t>(1, count / std::max<int64_t>(1, minimumChunk)));
    if (threads <= 1) {
        body(0, count);
        return;
    }
    // More chunks than threads balance uneven work; each chunk is claimed once.
    int64_t chunks = std::min<int64_t>(count, threads * 8);
    std::atomic<int64_t> next{0};
    auto run = [&] {
        for (int64_t c = next++; c < chunks; c = next++)
            body(count * c / chunks, count * (c + 1) / chunks);
    };
    std::vector<std::thread> pool;
    try {
        for (int64_t t = 1; t < threads; t++)
            pool.emplace_back(run);
    } catch (const std::system_error& e) {
        printf("Could not start a worker thread (%s). Exiting.\n", e.what());
        endProgram(1);
    }
    run();
    for (std::thread& t : pool)
        t.join();
}
