// The one switch the benchmarks here take besides Google Benchmark's own:
// --no-goal prints the figures without judging them (ctest runs them so).
#pragma once

#include <cstring>
#include <vector>

struct qn_bench_args {
    bool goal = true;
    std::vector<char*> args;  // what Google Benchmark is given

    qn_bench_args(int argc, char** argv)
    {
        for (int i = 0; i < argc; ++i) {
            if (std::strcmp(argv[i], "--no-goal") == 0) goal = false;
            else args.push_back(argv[i]);
        }
    }
};
