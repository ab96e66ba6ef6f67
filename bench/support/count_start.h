/*
 * The start of a counted run's measured part. Tools/bench/callgrind_budget.py runs the program
 * under callgrind with its instrumentation off (--instr-atstart=no), so that the set-up (a
 * simulated flight, a fixture, tables and streams made) runs at a fraction of its instrumented
 * cost; nothing is counted before start_counting(), and a check whose program never calls it
 * fails.
 *
 * Call it once, right before the counted work: before the first call of every function the check
 * counts in (count_workload(), or the functions given with --collect), and, where such a
 * function runs on another thread (a module's Run() on its work queue), while none of its calls
 * is under way or queued (the queue settled). A call that began before the start would be counted
 * only in part, and one that ran before it not at all. Outside valgrind it does nothing.
 *
 * A workload that zeroes callgrind's counters at the end of a warm-up (CALLGRIND_ZERO_STATS, as
 * vyr_bench::measure() does) starts before its warm-up instead, before its module starts: the
 * zeroing leaves in the total one instruction for every call through the PLT that the counted
 * functions made before it (callgrind keeps the cost of the skipped stub on the call's arc), and
 * its budget was measured with those in.
 */
#pragma once

#include <valgrind/callgrind.h>

namespace vyr_bench
{

inline void start_counting()
{
	CALLGRIND_START_INSTRUMENTATION;
}

} // namespace vyr_bench
