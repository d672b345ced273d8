// The process's one team of worker threads. The threads start on first need,
// grow with the worker count and then stay, asleep between jobs; a job runs
// on the caller (part 0) and on workers 1 .. parts-1.
#include "parallel.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

namespace {

// A whole number filling the text but for surrounding white space.
bool readInteger(const std::string& text, long long* value)
{
    const char* begin = text.c_str();
    char* end = nullptr;
    long long v = std::strtoll(begin, &end, 10);
    // No digits were read, so empty or purely alphabetic text is refused.
    if (end == begin)
        return false;
    for (; *end != '\0'; end++)
        if (!std::isspace(static_cast<unsigned char>(*end)))
            return false;
    *value = v;
    return true;
}

// Returns 0 for no limit, which covers cgroup v1's quota of -1. Otherwise it rounds up, so 150000
// over 100000 gives 2.
int cpusOfQuota(long long quota, long long period)
{
    if (quota <= 0 || period <= 0)
        return 0;
    // Adding the remainder test, rather than period - 1 before dividing, cannot overflow on a huge
    // quota.
    long long cpus = quota / period + (quota % period != 0);
    return int(std::min<long long>(std::max<long long>(cpus, 1), INT_MAX));
}

// A file that cannot be opened gives an empty string, which the callers take as a missing setting.
std::string readSmallFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return in ? text.str() : std::string();
}

// cpu.max of this process's own cgroup (v2), else of the root of the mount.
std::string cgroupV2CpuMax()
{
    std::ifstream self("/proc/self/cgroup");
    for (std::string line; std::getline(self, line);)
        if (line.rfind("0::", 0) == 0) {
            // Dropping "0::" leaves the group's path, so "0::/app" reads
            // /sys/fs/cgroup/app/cpu.max.
            std::string text = readSmallFile("/sys/fs/cgroup" + line.substr(3) + "/cpu.max");
            if (!text.empty())
                return text;
        }
    return readSmallFile("/sys/fs/cgroup/cpu.max");
}

int affinityCount()
{
    // The kernel answers EINVAL when the mask is too small for its CPU set, so the size doubles
    // until the call succeeds. Any other error gives 0, meaning unknown.
    for (int size = 1024; size <= (1 << 20); size *= 2) {
        cpu_set_t* set = CPU_ALLOC(size);
        if (!set)
            return 0;
        const size_t bytes = CPU_ALLOC_SIZE(size);
        CPU_ZERO_S(bytes, set);
        int count = 0;
        bool known = sched_getaffinity(0, bytes, set) == 0;
        if (known)
            count = CPU_COUNT_S(bytes, set);
        CPU_FREE(set);
        if (known)
            return count;
        if (errno != EINVAL)
            return 0;
    }
    return 0;
}

int computeDefaultWorkers()
{
    int hardware = int(std::thread::hardware_concurrency());
    if (hardware < 1)
        hardware = int(sysconf(_SC_NPROCESSORS_ONLN));
    int cpus = affinityCount();
    // An unknown or implausibly large affinity count falls back to the hardware count, or to 1
    // when that is unknown too.
    if (cpus < 1 || (hardware >= 1 && cpus > hardware))
        cpus = std::max(hardware, 1);
    std::string cpuMax = cgroupV2CpuMax();
    std::string quota, period;
    // The v1 files are consulted only when v2 gave no text at all; a v2 "max" is an answer and
    // ends the search.
    if (cpuMax.empty()) {
        for (const char* folder : {"/sys/fs/cgroup/cpu", "/sys/fs/cgroup/cpu,cpuacct"}) {
            quota = readSmallFile(std::string(folder) + "/cpu.cfs_quota_us");
            period = readSmallFile(std::string(folder) + "/cpu.cfs_period_us");
            if (!quota.empty())
                break;
        }
    }
    int limit = cgroupCpuLimit(cpuMax, quota, period);
    if (limit > 0)
        cpus = std::min(cpus, limit);
    return std::max(cpus, 1);
}

std::atomic<int> workers{0};  // 0 until the first ask: the default

// Set on runBeside's side thread: its parallel work stays on it.
thread_local bool alone = false;

// One job at a time: acquire, grow, start, the caller's own share, finish, release. lock_ guards
// the threads and the job fields, while taken_ alone decides who may use them.
class Team {
public:
    // Takes the team for the calling thread; false while another has it.
    bool acquire()
    {
        bool expected = false;
        // Fails at once instead of waiting, so a nested parallel call falls back to serial work
        // rather than deadlocking on its own team.
        return taken_.compare_exchange_strong(expected, true, std::memory_order_acquire);
    }
    void release() { taken_.store(false, std::memory_order_release); }

    // Starts workers up to helpers of them; returns how many there are (a
    // thread that cannot start leaves the team smaller).
    int grow(int helpers)
    {
        std::lock_guard<std::mutex> hold(lock_);
        while (int(threads_.size()) < helpers) {
            try {
                // Part numbers start at 1 because the caller is part 0. Passing the current
                // generation_ makes a new worker wait for the next job instead of picking up a
                // finished one, whose pointer may be stale.
                threads_.emplace_back(&Team::work, this, int(threads_.size()) + 1, generation_);
            } catch (const std::system_error&) {
                break;
            }
        }
        return int(threads_.size());
    }

    // Workers 1 .. parts-1 call (*job)(part); finish() waits for them.
    void start(const std::function<void(int)>* job, int parts)
    {
        {
            std::lock_guard<std::mutex> hold(lock_);
            job_ = job;
            parts_ = parts;
            // Counts only the workers that take part; the caller's share is not included.
            running_ = parts - 1;
            generation_++;
        }
        wake_.notify_all();
    }
    // Must return before the object behind job_ is destroyed, since workers call it through the
    // pointer.
    void finish()
    {
        std::unique_lock<std::mutex> hold(lock_);
        finished_.wait(hold, [&] { return running_ == 0; });
    }

private:
    void work(int part, long seen)
    {
        std::unique_lock<std::mutex> hold(lock_);
        while (true) {
            // Comparing generations ignores spurious wake-ups and lets a worker run each job at
            // most once.
            wake_.wait(hold, [&] { return generation_ != seen; });
            seen = generation_;
            // Surplus workers go back to sleep without touching running_, which did not count
            // them.
            if (part >= parts_)
                continue;
            const std::function<void(int)>* job = job_;
            // The lock is dropped during the job so that the parts can run at the same time.
            hold.unlock();
            (*job)(part);
            hold.lock();
            if (--running_ == 0)
                finished_.notify_one();
        }
    }

    std::mutex lock_;
    std::condition_variable wake_, finished_;
    std::vector<std::thread> threads_;
    const std::function<void(int)>* job_ = nullptr;
    int parts_ = 0;
    int running_ = 0;
    long generation_ = 0;
    std::atomic<bool> taken_{false};
};

// Never destroyed: its threads sleep until the process ends, wherever exit
// is called from.
Team& team()
{
    static Team* t = new Team;
    return *t;
}

// Polls 2000 times at full speed, then yields between polls so that the awaited thread can get a
// CPU when there are more threads than cores.
template <class Ready>
void spinUntil(const Ready& ready)
{
    for (int spin = 0; !ready();)
        if (spin < 2000)
            spin++;
        else
            std::this_thread::yield();
}

}  // namespace

int defaultWorkerCount()
{
    static const int count = computeDefaultWorkers();
    return count;
}

int cgroupCpuLimit(const std::string& cpuMax, const std::string& cfsQuota, const std::string& cfsPeriod)
{
    long long quota = 0, period = 0;
    if (!cpuMax.empty()) {
        std::istringstream in(cpuMax);
        std::string first, second, rest;
        // Exactly two words are accepted, and a first word of "max" means no quota.
        if (!(in >> first >> second) || (in >> rest) || first == "max")
            return 0;
        if (!readInteger(first, &quota) || !readInteger(second, &period))
            return 0;
        return cpusOfQuota(quota, period);
    }
    if (!readInteger(cfsQuota, &quota) || !readInteger(cfsPeriod, &period))
        return 0;
    return cpusOfQuota(quota, period);
}

void setWorkerCount(int count) { workers = count < 1 ? defaultWorkerCount() : count; }

int workerCount()
{
    // Threads that find 0 at the same time store the same cached default, so relaxed order is
    // enough.
    int count = workers.load(std::memory_order_relaxed);
    if (count < 1) {
        count = defaultWorkerCount();
        workers.store(count, std::memory_order_relaxed);
    }
    return count;
}

void announceWorkerCount(const char* program)
{
    static std::once_flag once;
    // Only the first call prints, so the program name given there is the one shown.
    std::call_once(once, [program] {
        int count = workerCount();
        fprintf(stderr, "%s: %d worker thread%s\n", program, count, count == 1 ? "" : "s");
    });
}

void parallelFor(int64_t count, const std::function<void(int64_t, int64_t)>& body, int64_t minimumChunk,
                 int maxWorkers)
{
    announceWorkerCount();
    if (count <= 0)
        return;
    int limit = workerCount();
    if (maxWorkers > 0)
        limit = std::min(limit, maxWorkers);
    // Rounds down: 1000 items with a minimumChunk of 300 allow at most 3 threads.
    int64_t threads = std::min<int64_t>(limit, std::max<int64_t>(1, count / std::max<int64_t>(1, minimumChunk)));
    Team& t = team();
    // acquire() comes last because it takes the team when it succeeds, and this branch returns
    // without a release.
    if (threads <= 1 || alone || !t.acquire()) {
        body(0, count);
        return;
    }
    // The team may be larger than needed after an earlier job, or smaller when threads could not
    // start.
    threads = 1 + std::min<int64_t>(threads - 1, t.grow(int(threads - 1)));
    // More chunks than threads balance uneven work; each chunk is claimed once.
    int64_t chunks = std::min<int64_t>(count, threads * 8);
    std::atomic<int64_t> next{0};
    // An exception in a worker (std::bad_alloc above all) would end the
    // process; the first one is kept, the remaining chunks are dropped, and it
    // is raised again on the calling thread once every worker has finished.
    std::exception_ptr failure;
    std::mutex failureLock;
    // Neighbouring chunks compute their shared bound by the same formula, so none overlap or leave
    // a gap. 100 items in 24 chunks begin with [0, 4) and [4, 8).
    auto run = [&] {
        try {
            for (int64_t c = next++; c < chunks; c = next++)
                body(count * c / chunks, count * (c + 1) / chunks);
        } catch (...) {
            // Pushes the counter to the end, so no further chunk is claimed; chunks already
            // running still finish.
            next = chunks;
            std::lock_guard<std::mutex> hold(failureLock);
            if (!failure)
                failure = std::current_exception();
        }
    };
    // Lives on this stack frame while workers hold its address. run catches what body throws, so
    // finish() is reached before the frame goes away.
    const std::function<void(int)> job = [&](int) { run(); };
    if (threads > 1)
        t.start(&job, int(threads));
    run();
    if (threads > 1)
        t.finish();
    // Released before rethrowing; otherwise the team would stay taken and later loops would run
    // serially.
    t.release();
    if (failure)
        std::rethrow_exception(failure);
}

void runBeside(const std::function<void()>& side, const std::function<void()>& main)
{
    std::exception_ptr sideFailure;
    auto runSide = [&] {
        try {
            side();
        } catch (...) {
            sideFailure = std::current_exception();
        }
    };
    std::thread beside;
    if (workerCount() > 1) {
        try {
            beside = std::thread([&] {
                // The flag is thread-local, so it has to be set on the new thread itself.
                alone = true;
                runSide();
            });
        } catch (const std::system_error&) {
        }
    }
    // Covers both a single worker and a failed thread start. An exception from side is raised
    // here, before main has begun.
    if (!beside.joinable()) {
        runSide();
        if (sideFailure)
            std::rethrow_exception(sideFailure);
    }
    // Held back until after the join, because destroying a joinable std::thread terminates the
    // process.
    std::exception_ptr mainFailure;
    try {
        main();
    } catch (...) {
        mainFailure = std::current_exception();
    }
    if (beside.joinable())
        beside.join();
    if (sideFailure)
        std::rethrow_exception(sideFailure);
    if (mainFailure)
        std::rethrow_exception(mainFailure);
}

// Keeps the team for the object's whole life. If it cannot be had, parts_ stays 1 and run() does
// the job on the caller.
StepTeam::StepTeam(int parts, std::function<void(int)> job) : job_(std::move(job))
{
    announceWorkerCount();
    if (parts <= 1 || alone || !team().acquire())
        return;
    ownsTeam_ = true;
    parts_ = 1 + std::min(parts - 1, team().grow(parts - 1));
    if (parts_ > 1) {
        // Stored in a member because the team keeps only a pointer to it until finish().
        serve_ = [this](int part) { serve(part); };
        team().start(&serve_, parts_);
    }
}

// stop_ is set before the generation is raised, so a worker that sees the new generation also sees
// the stop. A team that gained no helpers has parts_ at 1 but must still be released.
StepTeam::~StepTeam()
{
    if (parts_ > 1) {
        stop_.store(true, std::memory_order_relaxed);
        generation_.fetch_add(1, std::memory_order_release);
        team().finish();
    }
    if (ownsTeam_)
        team().release();
}

void StepTeam::run()
{
    if (parts_ == 1) {
        job_(0);
        return;
    }
    // Set before the generation is raised, since a worker may finish and count down at once.
    pending_.store(parts_ - 1, std::memory_order_relaxed);
    generation_.fetch_add(1, std::memory_order_release);
    try {
        job_(0);
    } catch (...) {
        // The exchange lets one thrower alone write failure_; later exceptions of the same step
        // are dropped.
        if (!failed_.exchange(true))
            failure_ = std::current_exception();
    }
    spinUntil([&] { return pending_.load(std::memory_order_acquire) == 0; });
    // Clearing the flag lets run() be called again after a failed step.
    if (failed_.exchange(false)) {
        std::exception_ptr failure = failure_;
        failure_ = nullptr;
        std::rethrow_exception(failure);
    }
}

void StepTeam::serve(int part)
{
    // Matches the initial generation_, so a worker that arrives after the first run() began still
    // sees 1 and does that step.
    long seen = 0;
    while (true) {
        spinUntil([&] { return generation_.load(std::memory_order_acquire) != seen; });
        seen = generation_.load(std::memory_order_acquire);
        if (stop_.load(std::memory_order_relaxed))
            return;
        try {
            job_(part);
        } catch (...) {
            if (!failed_.exchange(true))
                failure_ = std::current_exception();
        }
        // Reached after an exception too, or run() would spin forever. The release order makes
        // failure_ visible to the caller.
        pending_.fetch_sub(1, std::memory_order_release);
    }
}
