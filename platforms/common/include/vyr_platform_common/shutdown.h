/*
 * Shutdown and reboot requests.
 *
 * A reboot is never carried out by the caller that asks for it. vyr_reboot_request() records the
 * request with a due time; a worker on the operating system's high-priority kernel work queue
 * (vyr/kwork.h) resets the board once the due time has passed and the system is ready: the
 * registered shutdown hook reports done and nobody holds the shutdown lock (held while
 * parameters are saved, so a reboot never cuts a save short). A reboot the system is not ready
 * for happens anyway 5 s after its due time. Until the reset the worker looks again every
 * 10 system ticks, calling the hook each time.
 *
 * There is no way back from a request: a second request while one is in progress is accepted
 * and changes nothing. The board has no power-off; the host's orderly end (the end of the
 * console's input, which stands for the power switch) waits for the same readiness through
 * vyr_shutdown_end().
 *
 * All calls are for tasks (they take shutdown_mutex); return 0 or a negated errno.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

/* A hook that reports whether its owner is ready for the reset (the flight logger closing its
 * file). Called from the reboot worker, possibly many times. */
typedef bool (*shutdown_hook_t)(void);

enum reboot_request_t {
	REBOOT_REQUEST = 0,
	REBOOT_TO_BOOTLOADER = 1,
	REBOOT_TO_ISP = 2,
};

/* Registers the hook (one slot). 0, or -ENOMEM when a hook is registered already. */
int vyr_register_shutdown_hook(shutdown_hook_t hook);
/* Removes the hook when it is the registered one (0); otherwise -EINVAL. */
int vyr_unregister_shutdown_hook(shutdown_hook_t hook);

/* Holds off a reboot (counted; several holders at once). 0 or the mutex error. */
int vyr_shutdown_lock(void);
/* Releases one hold; an unlock without a hold logs "unmatched number of vyr_shutdown_unlock()
 * calls" and leaves the count at 0. 0 or the mutex error. */
int vyr_shutdown_unlock(void);

/* Requests a reset delay_us from now, into the boot loader or the processor's own loader when
 * asked. 0 (also when a reboot is already in progress: that one stays). */
int vyr_reboot_request(reboot_request_t request, uint32_t delay_us);

/* Whether a reboot was requested or the orderly end has begun: savers then give up rather than
 * retry later, so the reset is not held off by work that cannot be finished. */
bool vyr_shutdown_in_progress(void);

/*
 * The orderly end: marks the shutdown in progress (later reboot requests change nothing) and
 * waits, in the caller's task, until the system is ready as for a reset (the hook reports done
 * and nobody holds the shutdown lock), looking every 10 system ticks, at most 5 s (past the due
 * time of a reboot already requested). 0 when ready, -ETIMEDOUT when the 5 s passed.
 */
int vyr_shutdown_end(void);
