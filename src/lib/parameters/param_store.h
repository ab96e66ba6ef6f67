/*
 * State of the parameter store shared by its own source files (and its tests).
 */
#pragma once

#include "DynamicSparseLayer.h"
#include "param_internal.h"

#include <drivers/drv_hrt.h>
#include <lib/perf/perf_counter.h>
#include <vyr/irq.h>
#include <vyr_common/atomic.h>
#include <vyr_common/atomic_bitset.h>

namespace vyr
{

/* Used by some module (or marked used); only ever set. */
extern AtomicBitset<PARAM_COUNT> params_active;
/* User value changed since the last save. */
extern AtomicBitset<PARAM_COUNT> params_unsaved;

/* The store's performance counters, created by param_init() (null before: counting then does
 * nothing). */
struct ParamCounters {
	atomic<perf_counter_t> find{nullptr};
	atomic<perf_counter_t> get{nullptr};
	atomic<perf_counter_t> set{nullptr};
	atomic<perf_counter_t> export_{nullptr};

	/* Ends one "param: set" measurement begun at start_us. Each caller measures on its own
	 * stack, so concurrent setters do not mix their start times. */
	void end_set(hrt_abstime start_us)
	{
		const hrt_abstime now = hrt_absolute_time();
		IrqGuard irq;
		perf_set_elapsed(set.load(), now >= start_us ? static_cast<int64_t>(now - start_us) : 0);
	}
};

extern ParamCounters param_counters;

/* One event of a count counter, serialised against the other callers. */
void param_count_event(atomic<perf_counter_t> &counter);

const DynamicSparseLayer &param_user_config_layer();
const DynamicSparseLayer &param_runtime_defaults_layer();

ParamAutosaveHandler *param_autosave_handler();

} // namespace vyr
