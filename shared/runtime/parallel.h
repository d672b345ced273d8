// The worker count every program uses and the one team of worker threads
// that runs all parallel work: loops over index ranges, and runs of short
// steps (each step split into fixed parts) for the message passing's tree.
// Work is split so that results never depend on how many workers ran it.
#pragma once
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>

// Default, and for values below 1: defaultWorkerCount().
void setWorkerCount(int workers);
int workerCount();

// The CPUs this process may use: its affinity mask's count, lowered by a
// cgroup CPU quota, never above the hardware count, at least 1.
int defaultWorkerCount();

// The CPUs a cgroup quota allows, ceil(quota / period) and at least 1, or 0
// for no quota. cpuMax is the text of cgroup v2's cpu.max ("max 100000",
// "200000 100000"); when it is empty, cfsQuota and cfsPeriod are the texts
// of cgroup v1's cpu.cfs_quota_us and cpu.cfs_period_us (quota -1: none).
// Text that does not read as a quota means none.
int cgroupCpuLimit(const std::string& cpuMax, const std::string& cfsQuota, const std::string& cfsPeriod);

// Prints "<program>: N worker threads" on standard error, once per process:
// the command line's frame calls it once the options are read, and the team
// on its first use for callers without one.
void announceWorkerCount(const char* program = "vorlith");

// Calls body(begin, end) on disjoint chunks covering [0, count), on up to
// workerCount() threads (the calling thread included; at most maxWorkers
// when that is positive); returns when all are done. minimumChunk keeps tiny
// ranges on one thread. The first exception of a chunk is raised again here.
// A call from inside the team's work, or while another thread has the team,
// runs on the calling thread alone.
void parallelFor(int64_t count, const std::function<void(int64_t begin, int64_t end)>& body,
                 int64_t minimumChunk = 1, int maxWorkers = 0);

// Runs side on a thread of its own while main runs on the calling thread,
// and returns when both are done. Parallel work inside side runs on side's
// thread alone, so the team stays with main: for a long serial step that
// can hide behind a parallel one. With one worker (or when no thread can
// start) side runs first, then main. The first exception, side's before
// main's, is raised again here.
void runBeside(const std::function<void()>& side, const std::function<void()>& main);

// A run of short steps (microseconds each) on a fixed set of the team's
// workers, the caller taking part 0: run() calls job(part) for every part
// and returns when all are done. Between steps the workers wait by spinning
// rather than sleeping. Fewer parts than asked when the team is taken or
// could not grow; every split must give the same result.
class StepTeam {
public:
    StepTeam(int parts, std::function<void(int part)> job);
    ~StepTeam();
    StepTeam(const StepTeam&) = delete;
    StepTeam& operator=(const StepTeam&) = delete;
    int parts() const { return parts_; }
    void run();

private:
    void serve(int part);

    std::function<void(int)> job_;
    std::function<void(int)> serve_;
    int parts_ = 1;
    bool ownsTeam_ = false;
    std::atomic<long> generation_{0};
    std::atomic<int> pending_{0};
    std::atomic<bool> stop_{false};
    std::exception_ptr failure_;
    std::atomic<bool> failed_{false};
};
