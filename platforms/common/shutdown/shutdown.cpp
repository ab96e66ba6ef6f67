/*
 * Shutdown and reboot requests, carried out by a worker on the kernel's high-priority work queue.
 */
#define MODULE_NAME "shutdown"

#include "shutdown_internal.h"

#include <drivers/drv_hrt.h>
#include <vyr/boardctl.h>
#include <vyr/clock.h>
#include <vyr/kwork.h>
#include <vyr/print.h>
#include <vyr/sem.h>
#include <vyr_common/log.h>
#include <vyr_platform_common/board_reset.h>
#include <vyr_platform_common/shutdown.h>

#include <errno.h>

namespace
{

// Bits of shutdown_args.
constexpr uint8_t SHUTDOWN_ARG_IN_PROGRESS = 1u << 0;
constexpr uint8_t SHUTDOWN_ARG_REBOOT = 1u << 1;
constexpr uint8_t SHUTDOWN_ARG_TO_BOOTLOADER = 1u << 2;
constexpr uint8_t SHUTDOWN_ARG_TO_ISP = 1u << 3;

// A reboot that the system is not ready for happens anyway this long after its due time.
constexpr hrt_abstime kShutdownTimeoutUs = 5000000;

// Worker delays in system ticks: the first look, then the looks while not ready.
constexpr uint32_t kFirstDelayTicks = 1;
constexpr uint32_t kRetryDelayTicks = 10;

struct ShutdownState {
	ShutdownState() { vyr_mutex_init(&shutdown_mutex); }

	vyr_mutex_t shutdown_mutex;
	uint8_t shutdown_args{0};
	hrt_abstime shutdown_time_us{0};
	shutdown_hook_t shutdown_hooks{nullptr};
	uint8_t shutdown_lock_counter{0};
	vyr_kwork shutdown_work{};
};

ShutdownState state;

// Whether the system may go down now; under shutdown_mutex. The hook is asked every time.
bool ready_locked()
{
	bool done = true;

	if (state.shutdown_hooks != nullptr && !state.shutdown_hooks()) {
		done = false;
	}

	return done && state.shutdown_lock_counter == 0;
}

void shutdown_worker(void *arg)
{
	vyr_mutex_lock(&state.shutdown_mutex);

	// The request was dropped while this run waited or was queued again (a test forgets it and
	// carries on): there is nothing to carry out, and no next look.
	if ((state.shutdown_args & SHUTDOWN_ARG_IN_PROGRESS) == 0) {
		vyr_mutex_unlock(&state.shutdown_mutex);
		return;
	}

	const bool ready = ready_locked();
	const hrt_abstime now = hrt_absolute_time();
	const bool due = now > state.shutdown_time_us;
	const bool overdue = now > state.shutdown_time_us + kShutdownTimeoutUs;

	if (due && (ready || overdue)) {
		vyr_printf("Reboot NOW.");

		uintptr_t reset_arg = 0;

		if (state.shutdown_args & SHUTDOWN_ARG_TO_BOOTLOADER) {
			reset_arg = 1;

		} else if (state.shutdown_args & SHUTDOWN_ARG_TO_ISP) {
			reset_arg = 2;
		}

		boardctl(BOARDIOC_RESET, reset_arg);
		// Only reached when a test replaced the processor reset.
		vyr_mutex_unlock(&state.shutdown_mutex);
		return;
	}

	vyr_mutex_unlock(&state.shutdown_mutex);
	vyr_kwork_queue(&state.shutdown_work, shutdown_worker, nullptr, kRetryDelayTicks);
}

} // namespace

int vyr_register_shutdown_hook(shutdown_hook_t hook)
{
	vyr_mutex_lock(&state.shutdown_mutex);
	int ret = 0;

	if (state.shutdown_hooks != nullptr) {
		ret = -ENOMEM;

	} else {
		state.shutdown_hooks = hook;
	}

	vyr_mutex_unlock(&state.shutdown_mutex);
	return ret;
}

int vyr_unregister_shutdown_hook(shutdown_hook_t hook)
{
	vyr_mutex_lock(&state.shutdown_mutex);
	int ret = -EINVAL;

	if (hook != nullptr && state.shutdown_hooks == hook) {
		state.shutdown_hooks = nullptr;
		ret = 0;
	}

	vyr_mutex_unlock(&state.shutdown_mutex);
	return ret;
}

int vyr_shutdown_lock(void)
{
	const int ret = vyr_mutex_lock(&state.shutdown_mutex);

	if (ret != 0) {
		return ret;
	}

	if (state.shutdown_lock_counter < UINT8_MAX) {
		state.shutdown_lock_counter++;
	}

	vyr_indicate_external_reset_lockout(SystemShutdownLock, true);
	vyr_mutex_unlock(&state.shutdown_mutex);
	return 0;
}

int vyr_shutdown_unlock(void)
{
	const int ret = vyr_mutex_lock(&state.shutdown_mutex);

	if (ret != 0) {
		return ret;
	}

	if (state.shutdown_lock_counter > 0) {
		state.shutdown_lock_counter--;

		if (state.shutdown_lock_counter == 0) {
			vyr_indicate_external_reset_lockout(SystemShutdownLock, false);
		}

	} else {
		VYR_ERR("unmatched number of vyr_shutdown_unlock() calls");
	}

	vyr_mutex_unlock(&state.shutdown_mutex);
	return 0;
}

int vyr_reboot_request(reboot_request_t request, uint32_t delay_us)
{
	vyr_mutex_lock(&state.shutdown_mutex);

	if (state.shutdown_args & SHUTDOWN_ARG_IN_PROGRESS) {
		vyr_mutex_unlock(&state.shutdown_mutex);
		return 0;
	}

	uint8_t args = SHUTDOWN_ARG_REBOOT;

	if (request == REBOOT_TO_BOOTLOADER) {
		args |= SHUTDOWN_ARG_TO_BOOTLOADER;

	} else if (request == REBOOT_TO_ISP) {
		args |= SHUTDOWN_ARG_TO_ISP;
	}

	state.shutdown_args = args | SHUTDOWN_ARG_IN_PROGRESS;
	state.shutdown_time_us = hrt_absolute_time() + delay_us;
	vyr_kwork_queue(&state.shutdown_work, shutdown_worker, nullptr, kFirstDelayTicks);
	vyr_mutex_unlock(&state.shutdown_mutex);
	return 0;
}

bool vyr_shutdown_in_progress(void)
{
	vyr_mutex_lock(&state.shutdown_mutex);
	const bool in_progress = (state.shutdown_args & SHUTDOWN_ARG_IN_PROGRESS) != 0;
	vyr_mutex_unlock(&state.shutdown_mutex);
	return in_progress;
}

int vyr_shutdown_end(void)
{
	vyr_mutex_lock(&state.shutdown_mutex);
	// A reboot already under way keeps its own due time; the end waits as long as it would.
	const bool reboot_pending = (state.shutdown_args & SHUTDOWN_ARG_IN_PROGRESS) != 0;

	if (!reboot_pending) {
		state.shutdown_args = SHUTDOWN_ARG_IN_PROGRESS;
		state.shutdown_time_us = hrt_absolute_time();
	}

	const hrt_abstime deadline = state.shutdown_time_us + kShutdownTimeoutUs;
	vyr_mutex_unlock(&state.shutdown_mutex);

	for (;;) {
		vyr_mutex_lock(&state.shutdown_mutex);
		const bool ready = ready_locked();
		vyr_mutex_unlock(&state.shutdown_mutex);

		if (ready) {
			return 0;
		}

		if (hrt_absolute_time() > deadline) {
			return -ETIMEDOUT;
		}

		vyr_usleep(kRetryDelayTicks * VYR_USEC_PER_TICK);
	}
}

uint8_t vyr_shutdown_lock_count(void)
{
	vyr_mutex_lock(&state.shutdown_mutex);
	const uint8_t count = state.shutdown_lock_counter;
	vyr_mutex_unlock(&state.shutdown_mutex);
	return count;
}

void vyr_shutdown_forget_request(void)
{
	vyr_kwork_cancel(&state.shutdown_work);
	vyr_mutex_lock(&state.shutdown_mutex);
	state.shutdown_args = 0;
	state.shutdown_time_us = 0;
	vyr_mutex_unlock(&state.shutdown_mutex);
}
