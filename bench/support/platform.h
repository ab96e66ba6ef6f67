/*
 * The platform a module under measurement needs, on the test clock.
 */
#pragma once

#include <drivers/drv_hrt.h>
#include <lib/parameters/param.h>
#include <vEDO/vEDO.h>
#include <vyr/clock.h>
#include <vyr/tim.h>
#include <vyr_common/workqueue/WorkQueueManager.hpp>

namespace vyr_bench
{

/* The timer model, the test clock standing at 1 s, the bus and the parameters; with
 * work_queues, the work-queue manager too (for modules that run as work items). */
inline void start_platform(bool work_queues = true)
{
	vyr_tim2_reset();
	vyr_test_clock_enable(1000000);
	hrt_init();
	vedo_start();
	param_init();

	if (work_queues) {
		vyr::WorkQueueManagerStart();
	}
}

} // namespace vyr_bench
