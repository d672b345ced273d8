// The parallel loop: every index once, whatever the worker count, and a
// failure inside a worker reaches the caller instead of ending the process.
#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <stdexcept>
#include <vector>

#include "runtime/parallel.h"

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

INSTANTIATE_TEST_SUITE_P(Workers, ParallelFor, testing::Values(1, 2, 7));

}  // namespace
