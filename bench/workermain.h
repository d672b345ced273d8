// A benchmark main that takes -T N, the worker count as every program takes
// it, before the benchmark library's own flags.
#pragma once
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/parallel.h"
#include "runtime/simd.h"

inline int runBenchmarksWithWorkers(int argc, char** argv)
{
    std::vector<char*> rest;
    for (int a = 0; a < argc; a++) {
        if (std::strcmp(argv[a], "-T") == 0 && a + 1 < argc) {
            setWorkerCount(std::atoi(argv[++a]));
            continue;
        }
        rest.push_back(argv[a]);
    }
    int count = int(rest.size());
    benchmark::Initialize(&count, rest.data());
    if (benchmark::ReportUnrecognizedArguments(count, rest.data()))
        return 1;
    benchmark::AddCustomContext("workers", std::to_string(workerCount()));
    benchmark::AddCustomContext("simd", simdPathName(activeSimdPath()));
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
