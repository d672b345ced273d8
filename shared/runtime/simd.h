// The instruction sets the kernels' fast paths use, chosen once per process,
// and the registry of those kernels. A kernel names its plain body and the
// fast bodies it has (all of one signature); its call site takes the body for
// the active path once per call, never per element. Every body gives the
// plain body's bits.
#pragma once
#include <initializer_list>
#include <string>
#include <vector>

// Fast paths are compiled only for x86 with the GNU attributes, and not at
// all when the build leaves them out (VORLITH_SIMD=OFF in CMake).
#if !defined(VORLITH_SIMD_OFF) && defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define VORLITH_X86_SIMD 1
#endif

// In increasing order; a path is supported only with every path below it.
enum class SimdPath { plain, sse2, popcnt, avx2 };
const int simdPathCount = 4;

// "plain", "sse2", "popcnt", "avx2".
const char* simdPathName(SimdPath path);
// Reads one of those names into path; false for any other text.
bool simdPathFromName(const std::string& name, SimdPath* path);

// Compiled in and run by this processor.
bool simdPathSupported(SimdPath path);
// The fastest supported path.
SimdPath bestSimdPath();

// The path the kernels take: bestSimdPath(), lowered by VORLITH_SIMD=name in
// the environment (an unknown name is ignored) or by setSimdPath.
SimdPath activeSimdPath();
// Puts every kernel on path, or the fastest supported one below it (tests
// and benchmarks compare the paths).
void setSimdPath(SimdPath path);
// Back to the choice the process started with.
void resetSimdPath();

// The registered kernels: name and whether it has a body of each path.
struct SimdKernelInfo {
    std::string name;
    bool hasPath[simdPathCount];
};
std::vector<SimdKernelInfo> simdKernels();
void registerSimdKernel(const SimdKernelInfo& info);

// The fast bodies of a kernel where they are compiled, none elsewhere:
//   SimdKernel<Fn> kernel("name", plain, VORLITH_FAST_BODIES({SimdPath::avx2, body}));
#ifdef VORLITH_X86_SIMD
#define VORLITH_FAST_BODIES(...) {__VA_ARGS__}
#else
#define VORLITH_FAST_BODIES(...) {}
#endif

// A kernel's bodies, registered under name when constructed (define it at
// namespace scope beside its bodies).
template <class Fn>
class SimdKernel {
public:
    struct Body {
        SimdPath path;
        Fn body;
    };
    SimdKernel(const char* name, Fn plain, std::initializer_list<Body> fast = {}) : bodies_{plain}
    {
        SimdKernelInfo info{name, {true}};
        for (const Body& b : fast) {
            bodies_[int(b.path)] = b.body;
            info.hasPath[int(b.path)] = true;
        }
        registerSimdKernel(info);
    }
    // The body of the fastest path at or below the active one.
    Fn select() const
    {
        for (int p = int(activeSimdPath()); p > 0; p--)
            if (bodies_[p])
                return bodies_[p];
        return bodies_[0];
    }

private:
    Fn bodies_[simdPathCount];
};
