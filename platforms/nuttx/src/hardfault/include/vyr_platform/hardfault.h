/*
 * Crash dumps: the record the fault handler leaves in battery-backed RAM, its report at the next
 * start, and the hardfault_log services that turn it into text on the SD card and append it to
 * the flight log that was open when the fault happened.
 *
 * Battery-backed RAM files (created by board_hardfault_init):
 *   /fs/bbr0  4 bytes     reboots with an uncommitted record (signed 32-bit, little-endian)
 *   /fs/bbr1  384 bytes   reserved
 *   /fs/bbr2  384 bytes   reserved
 *   /fs/bbr3  64 bytes    path of the flight log (VOri file) being written, NUL-terminated
 *   /fs/bbr4  the rest    the crash record (fullcontext_s)
 * A crash file whose lastwrite is zero holds no record: the log is "armed".
 *
 * On the board the OS's fault and assertion handlers call board_crashdump with the frame they
 * saved (vyr/fault.h there). On the host a crash is a fatal signal (segmentation or bus fault, illegal instruction,
 * arithmetic fault: recorded as a hard fault with the registers the signal gives) or an abort
 * or vyr_assert_failed (recorded as an assertion). Host addresses are 64-bit; the record keeps
 * their low 32 bits. The host has no separate interrupt stack, so its records have none.
 * After recording, the process ends with VYR_EXIT_CRASH (vyr/reset.h), the supervisor starts
 * the chain again, and the next start finds the record.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

/* Battery-backed RAM files. */
#define HARDFAULT_REBOOT_FILENO 0
#define HARDFAULT_VORI_FILENO 3
#define HARDFAULT_FILENO 4
#define HARDFAULT_REBOOT_PATH "/fs/bbr0"
#define HARDFAULT_VORI_PATH "/fs/bbr3"
#define HARDFAULT_PATH "/fs/bbr4"
#define HARDFAULT_VORI_PATH_SIZE 64

/* Reboot counter limit: a counter above it starts again at 0. */
#define HARDFAULT_MAX_REBOOTS 31999

/* Text formats of hardfault_write. */
#define HARDFAULT_FILE_FORMAT 0
#define HARDFAULT_DISPLAY_FORMAT 1

/* fault_flags_t */
enum fault_flags_t : uint8_t {
	eRegsPresent = 0x01,
	eUserStackPresent = 0x02,
	eIntStackPresent = 0x04,
	eFaultRegPresent = 0x08,
	eInvalidUserStackPtr = 0x20,
	eInvalidIntStackPrt = 0x40,
};

/* Words of the saved register frame, and the frame's layout. */
#define XCPTCONTEXT_REGS 53
#define FRAME_R13 0      /* stack pointer */
#define FRAME_BASEPRI 1
#define FRAME_R4 2       /* r4..r11 follow */
#define FRAME_EXC_RETURN 10
#define FRAME_S16 11     /* s16..s31 follow */
#define FRAME_R0 27      /* r0..r3 follow */
#define FRAME_R12 31
#define FRAME_R14 32     /* link register */
#define FRAME_R15 33     /* program counter */
#define FRAME_XPSR 34
#define FRAME_S0 35      /* s0..s15 follow */
#define FRAME_FPSCR 51
#define FRAME_CONTROL 52

/* Fault status registers of the record, in this order. On the host: the signal number, its
 * code, 0, the low and high halves of the fault address, 0, 0. */
enum {
	HARDFAULT_CFSR = 0,
	HARDFAULT_HFSR,
	HARDFAULT_DFSR,
	HARDFAULT_MMFSR,
	HARDFAULT_BFSR,
	HARDFAULT_AFSR,
	HARDFAULT_ABFSR,
	HARDFAULT_FAULT_REGS,
};

/* Stack words saved of each stack around its pointer: 175 words above it, the word at it and
 * 175 below. */
#define HARDFAULT_STACK_WORDS 351
/* Sizes the record gives the idle task's and the interrupt stack. */
#define HARDFAULT_IDLE_STACK_SIZE 750
#define HARDFAULT_IRQ_STACK_SIZE 768
/* The operating system fills unused stack with this word. */
#define HARDFAULT_STACK_COLOR 0xdeadbeefu

struct stack_s {
	uint32_t sp;
	uint32_t top;
	uint32_t size;
};

struct stacks_s {
	stack_s user;
	stack_s interrupt;
};

struct info_s {
	uint8_t flags;                         /* fault_flags_t */
	uint32_t current_regs;                 /* address of the saved frame; 0 outside an exception */
	int32_t lineno;                        /* assertion line; 0 for a hard fault */
	int32_t pid;
	uint32_t regs[XCPTCONTEXT_REGS];
	uint32_t fault_regs[HARDFAULT_FAULT_REGS];
	stacks_s stacks;
	char name[25];                         /* task name */
	char filename[40];                     /* the assertion file name's last 39 characters */
};

struct fullcontext_s {
	info_s info;
	uint32_t istack[HARDFAULT_STACK_WORDS];
	uint32_t ustack[HARDFAULT_STACK_WORDS];
};

static_assert(offsetof(info_s, current_regs) == 4 && offsetof(info_s, lineno) == 8 && offsetof(info_s, pid) == 12 &&
	      offsetof(info_s, regs) == 16 && offsetof(info_s, fault_regs) == 228 && offsetof(info_s, stacks) == 256 &&
	      offsetof(info_s, name) == 280 && offsetof(info_s, filename) == 305 && sizeof(info_s) == 348,
	      "the record layout is fixed");
static_assert(offsetof(fullcontext_s, istack) == 348 && offsetof(fullcontext_s, ustack) == 1752 &&
	      sizeof(fullcontext_s) == 3156, "the record layout is fixed");

/* The running task as the fault handler sees it. */
struct tcb_s {
	int pid;
	const char *name;
	uintptr_t stack_base;  /* lowest address of its stack */
	size_t stack_size;     /* 0: unknown */
	bool idle;             /* the idle task */
};

/* What the platform tells the record builder. */
struct crashdump_input {
	const uint32_t *regs;        /* the saved exception frame; null outside an exception */
	uint32_t current_regs;       /* the frame's address as recorded */
	uintptr_t exception_sp;      /* the task's stack pointer at the exception (with regs) */
	uintptr_t currentsp;         /* the stack pointer of the handler */
	const struct tcb_s *tcb;
	uintptr_t idle_stack_top;
	bool has_irq_stack;
	uintptr_t irq_stack_top;
	const uint32_t *fault_regs;  /* HARDFAULT_FAULT_REGS words */
	const char *filename;        /* may be null */
	int lineno;
	/* Reads one stack word; false when the address cannot be read (the word is saved as 0). */
	bool (*read_word)(uintptr_t address, uint32_t *value);
};

/* Fills the record (which it clears first) from what the platform gave. No allocation, no
 * locks: it runs in the fault handler. */
void crashdump_build(fullcontext_s *dump, const crashdump_input *in);

/*
 * The operating system's fault and assertion hook: records the crash in the battery-backed RAM
 * and resets the board with VYR_EXIT_CRASH. Prints "Memory wiped - dump not saved!" when the
 * RAM has no crash file and "!" when the record does not fit. Returns only when a test replaced
 * the processor reset.
 */
void board_crashdump(uintptr_t currentsp, const struct tcb_s *tcb, const char *filename, int lineno);

/* The host's fault handlers (fatal signals and aborts) call board_crashdump. Installed by
 * board_hardfault_init once the RAM files exist (on the board the OS's handlers are always
 * there: nothing to install). Returns 0 or a negated errno. */
int vyr_crash_handlers_install(void);

/* A failed assertion: recorded with the file and line, then the reset. Returns only when a
 * test replaced the processor reset. */
void vyr_assert_failed(const char *file, int line);

/*
 * Start-up (the board calls it with 2 and true): creates the five files and the fault handlers;
 * with a waiting record, says so, counts the reboot, and shows the record (console order) once
 * the counter exceeds display_to_console (INT_MAX: never) or a key is waiting; with a key and
 * allow_prompt, halts the boot in a menu (B continue, C clear, D dump).
 * A damaged or unreadable record is reported and cleared, never shown or counted.
 * Returns 0 (no record, or its state cannot be read), 1 (a record was handled), -EIO (the
 * counter could not be updated) or -ENOSPC (the counter passed HARDFAULT_MAX_REBOOTS and was
 * reset; the record is not shown).
 */
int board_hardfault_init(int display_to_console, bool allow_prompt);

/*
 * The flight logger's hook on opening a log file: stores its path in /fs/bbr3 so that a crash
 * record can later be appended to it. A path of 64 characters or more is refused (-EINVAL).
 * 0 or a negated errno.
 */
int hardfault_store_filename(const char *log_file);

/* hardfault_log services. caller names the lines' prefix "[caller] ". */

/* 0: a valid record waits; 1: none (a file without one, or with a damaged one, is re-armed);
 * -ENOENT: no crash file (armed); other negative: errors. */
int hardfault_check_status(const char *caller);

/* Clears the crash record (removes /fs/bbr4 until the next start). 0 or -EIO. */
int hardfault_rearm(const char *caller);

/* Increments the reboot counter and returns it, or sets it to 0 and returns 0 with reset.
 * -EIO when the counter file cannot be read or written. */
int hardfault_increment_reboot(const char *caller, bool reset);

/*
 * Writes the record as text to fd: format HARDFAULT_FILE_FORMAT (file order) or
 * HARDFAULT_DISPLAY_FORMAT (console order: the stack words first). With rearm, the log is
 * re-armed after a complete write. 0, -EINVAL (format), -ENOMEM, -EIO (short write), -ENOENT
 * (no record), -EBADMSG (damaged record, reported and cleared), or the read's error.
 */
int hardfault_write(const char *caller, int fd, int format, bool rearm);

/*
 * Writes the record to "/fs/microsd/fault_<time>.log", appends that text to the VOri file
 * named in /fs/bbr3 (when there is one), and re-arms. The result is the saving's and the
 * re-arming's; a failed append is reported but does not fail the commit.
 * -ENOENT ("Nothing to save") when no record waits.
 */
int hardfault_commit(const char *caller);

/*
 * Appends the text of text_fd (all of it, from its start) to the VOri file at vori_path as
 * information messages 'M' keyed "char[<n>] hardfault_plain", at most 65436 data bytes each,
 * the first with is_continued 0 and the others 1; marks the file as having appended data and
 * stores the append position in its first free appended-data offset. A file that is not a
 * VOri (-EINVAL) or has no free offset (-ENOSPC) is left unchanged.
 */
int hardfault_append_to_vori(const char *caller, const char *vori_path, int text_fd);
