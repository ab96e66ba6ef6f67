/*
 * load_mon: the load monitor on lp_default, every 500 ms.
 *
 * Publishes cpuload (processor load from the idle task's share of the time, 1 for a cycle in
 * which the idle task did not run at all; heap usage) and, while SYS_STCK_EN is set,
 * task_stack_info for one task slot per cycle (a full pass over the 64 slots takes 32 s), warning
 * about a task with fewer than 300 bytes of stack left. Reads the CPU-load accounting
 * (vyr_platform/cpuload.h).
 */
#pragma once

#include <vyr_platform/cpuload.h>

#include <lib/perf/perf_counter.h>
#include <vEDO/Publication.hpp>
#include <vEDO/topics/cpuload.h>
#include <vEDO/topics/task_stack_info.h>
#include <vyr_common/workqueue/ScheduledWorkItem.hpp>
#include <vyr_platform_common/module.h>
#include <vyr_platform_common/module_params.h>

namespace load_mon
{

class LoadMon : public ModuleBase<LoadMon>, public ModuleParams, public vyr::ScheduledWorkItem
{
public:
	LoadMon();
	~LoadMon() override;

	static int task_spawn(int argc, char *argv[]);
	static int custom_command(int argc, char *argv[]);
	static int print_usage(const char *reason = nullptr);

	/* Schedules the cycle every 500 ms. */
	void start();

	int print_status() override;

	/* Completed cycles. */
	uint64_t cycles() const { return perf_event_count(_cycle_perf); }

private:
	static constexpr unsigned kIntervalUs = 500000;
	static constexpr int kStackWarningBytes = 300;

	void Run() override;
	void cpuload();
	void stack_usage();

	int _stack_task_index{0};

	vEDO::Publication<task_stack_info_s> _task_stack_info_pub{ORB_ID(task_stack_info)};
	vEDO::Publication<cpuload_s> _cpuload_pub{ORB_ID(cpuload)};

	hrt_abstime _last_idle_time{0};
	hrt_abstime _last_idle_time_sample{0};
	bool _have_idle_sample{false};

	perf_counter_t _cycle_perf;

	// The task table of the cycle's sample.
	cpuload_task_info _tasks[CPULOAD_MAX_TASKS] {};
	int _task_count{0};

	DEFINE_PARAMETERS(
		(ParamBool<vyr::params::SYS_STCK_EN>) _param_sys_stck_en
	)
};

} // namespace load_mon
