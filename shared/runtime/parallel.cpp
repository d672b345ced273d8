// Worker threads for parallel loops.
#include "parallel.h"

#include "fail.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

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
    int64_t threads = std::min<int64_t>(workers, std::max<int64_t>(1, count / std::max<int64_t>(1, minimumChunk)));
    if (threads <= 1) {
        body(0, count);
        return;
    }
    // More chunks than threads balance uneven work; each chunk is claimed once.
    int64_t chunks = std::min<int64_t>(count, threads * 8);
    std::atomic<int64_t> next{0};
    // An exception in a worker (std::bad_alloc above all) would end the
    // process; the first one is kept, the remaining chunks are dropped, and it
    // is raised again on the calling thread once every worker has finished.
    std::exception_ptr failure;
    std::mutex failureLock;
    auto run = [&] {
        try {
            for (int64_t c = next++; c < chunks; c = next++)
                body(count * c / chunks, count * (c + 1) / chunks);
        } catch (...) {
            next = chunks;
            std::lock_guard<std::mutex> hold(failureLock);
            if (!failure)
                failure = std::current_exception();
        }
    };
    std::vector<std::thread> pool;
    std::string notStarted;
    try {
        for (int64_t t = 1; t < threads; t++)
            pool.emplace_back(run);
    } catch (const std::system_error& e) {
        notStarted = e.what();
        next = chunks;  // the started workers stop after their current chunk
    }
    if (notStarted.empty())
        run();
    for (std::thread& t : pool)
        t.join();
    if (!notStarted.empty())
        throw ProgramError("Could not start a worker thread (" + notStarted + "). Exiting.\n", 1);
    if (failure)
        std::rethrow_exception(failure);
}
