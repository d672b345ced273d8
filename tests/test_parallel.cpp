// The thread team: every index once, whatever the worker count; a failure
// inside a worker reaches the caller instead of ending the process; steps
// on a fixed set of parts; and the default worker count (affinity, cgroup
// quota) as a program started under a narrower mask reports it.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <new>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/parallel.h"
#include "testutil.h"

namespace {

class ParallelFor : public testing::TestWithParam<int> {
protected:
    void SetUp() override { setWorkerCount(GetParam()); }
    void TearDown() override { setWorkerCount(0); }
};

TEST_P(ParallelFor, VisitsEveryIndexOnce)
{
    std::vector<std::atomic<int>> visits(1001);
    parallelFor(int64_t(visits.size()), [&](int64_t begin, int64_t end) {
        for (int64_t x = begin; x < end; x++)
            visits[size_t(x)]++;
    });
    for (size_t x = 0; x < visits.size(); x++)
        ASSERT_EQ(visits[x], 1) << x;
}

TEST_P(ParallelFor, ExhaustedMemoryInAWorkerReachesTheCaller)
{
    auto failing = [](int64_t, int64_t end) {
        if (end > 500)
            throw std::bad_alloc();
    };
    EXPECT_THROW(parallelFor(1000, failing), std::bad_alloc);
    EXPECT_THROW(parallelFor(1000, [](int64_t, int64_t) { throw std::runtime_error("stage failed"); }),
                 std::runtime_error);
    // The loop stays usable afterwards.
    std::atomic<int64_t> total{0};
    parallelFor(100, [&](int64_t begin, int64_t end) { total += end - begin; });
    EXPECT_EQ(total, 100);
}

TEST_P(ParallelFor, ANestedLoopRunsOnItsCaller)
{
    std::vector<std::atomic<int>> visits(64 * 50);
    parallelFor(64, [&](int64_t begin, int64_t end) {
        for (int64_t a = begin; a < end; a++)
            parallelFor(50, [&](int64_t b0, int64_t b1) {
                for (int64_t b = b0; b < b1; b++)
                    visits[size_t(a * 50 + b)]++;
            });
    });
    for (size_t x = 0; x < visits.size(); x++)
        ASSERT_EQ(visits[x], 1) << x;
}

TEST_P(ParallelFor, MaxWorkersBoundsTheThreads)
{
    std::mutex lock;
    std::set<std::thread::id> seen;
    parallelFor(
        400,
        [&](int64_t, int64_t) {
            std::lock_guard<std::mutex> hold(lock);
            seen.insert(std::this_thread::get_id());
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        },
        1, 2);
    EXPECT_LE(seen.size(), 2u);
    EXPECT_GE(seen.size(), 1u);
}

TEST_P(ParallelFor, StepsRunEveryPartOncePerStep)
{
    const int asked = GetParam();
    const size_t partsAsked = size_t(asked);
    std::vector<std::atomic<int>> runs(partsAsked);
    int parts = 0;
    {
        StepTeam team(asked, [&](int part) { runs[size_t(part)]++; });
        parts = team.parts();
        ASSERT_GE(parts, 1);
        ASSERT_LE(parts, asked);
        for (int step = 0; step < 300; step++)
            team.run();
        // While the steps hold the team, a loop runs on its caller alone.
        std::atomic<int64_t> total{0};
        parallelFor(1000, [&](int64_t begin, int64_t end) { total += end - begin; });
        EXPECT_EQ(total, 1000);
    }
    for (int part = 0; part < asked; part++)
        EXPECT_EQ(runs[size_t(part)], part < parts ? 300 : 0) << part;
    // The team is free again afterwards, and a failed step reaches the caller.
    StepTeam failing(asked, [&](int part) {
        if (part == asked - 1)
            throw std::runtime_error("step failed");
    });
    EXPECT_THROW(failing.run(), std::runtime_error);
}

// The side step's loops stay on its own thread and the main step keeps the
// team; each failure reaches the caller, the side's first.
TEST_P(ParallelFor, ASideStepLeavesTheTeamToTheMainOne)
{
    const int workers = GetParam();
    std::mutex lock;
    std::condition_variable joined;
    std::set<std::thread::id> sideThreads, mainThreads;
    // A main chunk holds its thread until a second one has joined, so on a
    // loaded machine the caller cannot finish every chunk before a worker
    // wakes; the deadline only bounds a broken team.
    auto record = [&](std::set<std::thread::id>& seen, bool waitForSecond) {
        return [&, waitForSecond](int64_t, int64_t) {
            std::unique_lock<std::mutex> hold(lock);
            seen.insert(std::this_thread::get_id());
            joined.notify_all();
            if (waitForSecond)
                joined.wait_for(hold, std::chrono::seconds(30), [&] { return seen.size() > 1; });
        };
    };
    std::atomic<int> sideSteps{0};
    runBeside(
        [&] {
            parallelFor(200, record(sideThreads, false));
            StepTeam alone(workers, [&](int) { sideSteps++; });
            EXPECT_EQ(alone.parts(), 1);
            alone.run();
        },
        [&] { parallelFor(200, record(mainThreads, workers > 1)); });
    EXPECT_EQ(sideThreads.size(), 1u);
    EXPECT_EQ(sideSteps, 1);
    if (workers > 1) {
        EXPECT_GT(mainThreads.size(), 1u);
    }

    bool mainRan = false;
    EXPECT_THROW(runBeside([] { throw std::bad_alloc(); }, [&] { mainRan = true; }), std::bad_alloc);
    EXPECT_EQ(mainRan, workers > 1);  // run one after the other, a failed side ends it
    EXPECT_THROW(runBeside([] {}, [] { throw std::runtime_error("main failed"); }), std::runtime_error);
    EXPECT_THROW(runBeside([] { throw std::bad_alloc(); }, [] { throw std::runtime_error("main failed"); }),
                 std::bad_alloc);
}

INSTANTIATE_TEST_SUITE_P(Workers, ParallelFor, testing::Values(1, 2, 7));

TEST(WorkerCount, CgroupQuotaTexts)
{
    const struct {
        const char *cpuMax, *quota, *period;
        int cpus;
    } cases[] = {
        {"max 100000\n", "", "", 0},          {"200000 100000\n", "", "", 2},
        {"150000 100000\n", "", "", 2},       {"50000 100000", "", "", 1},
        {"1 100000", "", "", 1},              {"100000 100000", "", "", 1},
        {"garbage", "", "", 0},               {"200000", "", "", 0},
        {"200000 0", "", "", 0},              {"-5 100000", "", "", 0},
        {"200000 100000 7", "", "", 0},       {"", "-1\n", "100000\n", 0},
        {"", "300000\n", "100000\n", 3},      {"", "250000", "100000", 3},
        {"", "", "", 0},                      {"", "garbage", "100000", 0},
        {"", "100000", "", 0},                // cpu.max, when present, decides
        {"max 100000", "200000", "100000", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cgroupCpuLimit(c.cpuMax, c.quota, c.period), c.cpus)
            << "\"" << c.cpuMax << "\" \"" << c.quota << "\" \"" << c.period << "\"";
}

TEST(WorkerCount, DefaultIsWithinTheAffinityMask)
{
    cpu_set_t set;
    ASSERT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
    EXPECT_GE(defaultWorkerCount(), 1);
    EXPECT_LE(defaultWorkerCount(), CPU_COUNT(&set));
    EXPECT_LE(defaultWorkerCount(), int(std::thread::hardware_concurrency()));
    setWorkerCount(3);
    EXPECT_EQ(workerCount(), 3);
    setWorkerCount(0);
    EXPECT_EQ(workerCount(), defaultWorkerCount());
}

// Standard error of a program run on the first cpus CPUs of this process's mask.
std::string errorUnderMask(int cpus, const std::string& command)
{
    cpu_set_t mine, narrow;
    sched_getaffinity(0, sizeof(mine), &mine);
    CPU_ZERO(&narrow);
    for (int c = 0, taken = 0; c < CPU_SETSIZE && taken < cpus; c++)
        if (CPU_ISSET(c, &mine)) {
            CPU_SET(c, &narrow);
            taken++;
        }
    std::string dir = makeTempDir();
    std::string err = dir + "/err";
    std::string line = command + " >/dev/null 2>'" + err + "'";
    pid_t child = fork();
    if (child == 0) {
        sched_setaffinity(0, sizeof(narrow), &narrow);
        execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    std::ifstream in(err);
    std::stringstream text;
    text << in.rdbuf();
    removeTree(dir);
    return text.str();
}

TEST(WorkerCount, AProgramReportsTheCpusOfItsMask)
{
    cpu_set_t mine;
    ASSERT_EQ(sched_getaffinity(0, sizeof(mine), &mine), 0);
    std::string dir = makeTempDir();
    std::string synth = std::string(VORLITHSYNTH_EXE) + " -P " + dir + "/p -C 1 -Z 12";
    for (int cpus : {1, 2}) {
        if (CPU_COUNT(&mine) < cpus)
            continue;
        // A cgroup quota may lower the count further, as it does for this process.
        int expected = std::min(cpus, defaultWorkerCount());
        std::string line = "vorlithsynth: " + std::to_string(expected) + " worker thread" + (expected == 1 ? "" : "s");
        std::string err = errorUnderMask(cpus, synth);
        EXPECT_NE(err.find(line + "\n"), std::string::npos) << cpus << " CPUs: " << err;
    }
    // -T wins over the mask.
    std::string err = errorUnderMask(1, synth + " -T 3");
    EXPECT_NE(err.find("vorlithsynth: 3 worker threads\n"), std::string::npos) << err;
    removeTree(dir);
}

}  // namespace
