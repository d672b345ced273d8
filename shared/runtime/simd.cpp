// Instruction-set dispatch: which path runs, decided once, and the kernels'
// registry.
#include "simd.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

namespace {

// Decides which instruction-set path the kernels run and keeps the list of registered kernels. The
// processor is probed from the lowest path up, the environment may lower the result, and the
// choice is held in one atomic that kernels read at each call. The functions cast SimdPath to int
// and back, so these names must stay in the enum's order.
const char* const pathNames[simdPathCount] = {"plain", "sse2", "popcnt", "avx2"};

bool processorHas(SimdPath path)
{
#ifdef VORLITH_X86_SIMD
    __builtin_cpu_init();
    switch (path) {
    case SimdPath::plain:
        return true;
    case SimdPath::sse2:
        return __builtin_cpu_supports("sse2");
    case SimdPath::popcnt:
        return __builtin_cpu_supports("popcnt");
    case SimdPath::avx2:
        return __builtin_cpu_supports("avx2");
    }
    return false;
#else
    return path == SimdPath::plain;
#endif
}

SimdPath startingPath()
{
    SimdPath path = bestSimdPath();
    const char* wanted = std::getenv("VORLITH_SIMD");
    SimdPath named;
    // The environment can only lower the path: with popcnt as the best, "sse2" gives sse2 while
    // "avx2" leaves popcnt. named is read only after the name has parsed.
    if (wanted && simdPathFromName(wanted, &named) && int(named) < int(path))
        path = named;
    return path;
}

// -1 until the first kernel asks.
std::atomic<int> active{-1};

struct Registry {
    std::mutex lock;
    std::vector<SimdKernelInfo> kernels;
};

Registry& registry()
{
    // Built on first use, because kernels defined at namespace scope elsewhere may register before
    // this file's own globals are initialised.
    static Registry r;
    return r;
}

}  // namespace

const char* simdPathName(SimdPath path) { return pathNames[int(path)]; }

bool simdPathFromName(const std::string& name, SimdPath* path)
{
    for (int p = 0; p < simdPathCount; p++)
        if (name == pathNames[p]) {
            *path = SimdPath(p);
            return true;
        }
    return false;
}

bool simdPathSupported(SimdPath path)
{
    for (int p = 0; p <= int(path); p++)
        if (!processorHas(SimdPath(p)))
            return false;
    return true;
}

SimdPath bestSimdPath()
{
    static const SimdPath best = [] {
        int p = 0;
        while (p + 1 < simdPathCount && simdPathSupported(SimdPath(p + 1)))
            p++;
        return SimdPath(p);
    }();
    return best;
}

SimdPath activeSimdPath()
{
    int p = active.load(std::memory_order_relaxed);
    // Threads racing here read the same environment and processor, so they store the same path.
    if (p < 0) {
        p = int(startingPath());
        active.store(p, std::memory_order_relaxed);
    }
    return SimdPath(p);
}

void setSimdPath(SimdPath path)
{
    // Supported paths have no gaps, so taking the lower of the two always gives a supported one.
    active.store(int(path) < int(bestSimdPath()) ? int(path) : int(bestSimdPath()), std::memory_order_relaxed);
}

void resetSimdPath() { active.store(int(startingPath()), std::memory_order_relaxed); }

std::vector<SimdKernelInfo> simdKernels()
{
    Registry& r = registry();
    std::lock_guard<std::mutex> hold(r.lock);
    return r.kernels;
}

void registerSimdKernel(const SimdKernelInfo& info)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> hold(r.lock);
    r.kernels.push_back(info);
}
