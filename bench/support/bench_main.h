/*
 * What every benchmark program's main does: tell a counted run ("--count <workload>", as
 * Tools/bench/callgrind_budget.py calls the program) from a timing run, and run the registered
 * benchmarks.
 */
#pragma once

#include <benchmark/benchmark.h>

#include <string.h>

namespace vyr_bench
{

/* The workload a counted run names, nullptr for a timing run. */
inline const char *count_argument(int argc, char **argv)
{
	return (argc == 3 && strcmp(argv[1], "--count") == 0) ? argv[2] : nullptr;
}

/* The registered benchmarks, with Google Benchmark's own options; 1 on an option it does not know. */
inline int run_benchmarks(int argc, char **argv)
{
	benchmark::Initialize(&argc, argv);

	if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
		return 1;
	}

	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	return 0;
}

} // namespace vyr_bench
