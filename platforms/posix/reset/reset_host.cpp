/*
 * The processor reset on the host: the process ends with the reset's exit code.
 */
#include <vyr/reset.h>

#include <atomic>
#include <unistd.h>

namespace
{

std::atomic<vyr_reset_hook_t> reset_hook{nullptr};

} // namespace

vyr_reset_hook_t vyr_set_reset_hook(vyr_reset_hook_t hook)
{
	return reset_hook.exchange(hook);
}

void vyr_processor_reset(int exit_code)
{
	const vyr_reset_hook_t hook = reset_hook.load();

	if (hook != nullptr) {
		hook(exit_code);
		return;
	}

	// A reset runs no destructors and flushes nothing: whatever reached files (the flash image,
	// the backup registers, the SD card) stays, everything in memory is gone.
	_exit(exit_code);
}
