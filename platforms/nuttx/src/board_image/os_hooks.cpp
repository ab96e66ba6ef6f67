/*
 * What the board's OS calls into besides the commands: the board's early and late start-up, its
 * reset, the fault hook and the scheduler notifications of the CPU-load accounting. The table
 * keeps them (and what they reach) in the image, whose sections are otherwise collected from
 * the vector table and the command table only.
 */
#include <board_common.h>
#include <vyr/boardctl.h>
#include <vyr_platform/cpuload.h>
#include <vyr_platform/hardfault.h>

namespace
{

struct OsHooks {
	void (*early_init)(void);
	int (*app_initialize)(uintptr_t arg);
	int (*reset)(int status);
	void (*crashdump)(uintptr_t currentsp, const tcb_s *tcb, const char *filename, int lineno);
	void (*note_start)(int pid);
	void (*note_stop)(int pid);
	void (*note_resume)(int pid, hrt_abstime now);
	void (*note_suspend)(int pid, hrt_abstime now);
};

__attribute__((section(".vyr_os_hooks"), used)) const OsHooks g_os_hooks{
	stm32_boardinitialize,
	board_app_initialize,
	board_reset,
	board_crashdump,
	sched_note_start,
	sched_note_stop,
	sched_note_resume,
	sched_note_suspend,
};

} // namespace
