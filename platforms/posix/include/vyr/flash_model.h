/*
 * The host model behind vyr/progmem.h: the internal flash as a file in the root folder.
 *
 * The image is VYR_FLASH_IMAGE_PATH (a board path, mapped into the root folder, vyr/fs.h), exactly
 * VYR_PROGMEM_SIZE bytes. The firmware reads it through a read-only mapping; the model programs
 * and erases it through a second, writable mapping of the same file, so every change is in the
 * file at once and survives the end of the process (a board reset), as flash does.
 *
 * Fault injection for tests: a power cut after a number of flash operations. An operation is the
 * programming of one 32-byte flash word or the erase of one block. After the cut every further
 * operation fails with -EIO and changes nothing, until the power is restored (a test's "next
 * boot"). A torn cut also damages the operation that was running when the power failed: half of
 * the word is programmed, or the first half of the block is erased and the rest keeps its old
 * bytes.
 *
 * Statistics count what reached the flash, for tests and benchmarks.
 *
 * All calls are thread-safe; none may be called from an emulated interrupt handler.
 */
#pragma once

#include <vyr/progmem.h>

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#define VYR_FLASH_IMAGE_PATH "/board/internal_flash.bin"

/*
 * Maps the flash image of the current root folder (creating the board/ folder and an erased
 * image when missing). Attaching again first detaches. 0, -EINVAL (an image of another size),
 * -ENOENT (no root folder) or the host's error.
 */
int vyr_flash_model_attach(void);
/* Unmaps the image; addresses handed out before are no longer readable. */
void vyr_flash_model_detach(void);
bool vyr_flash_model_attached(void);

struct vyr_flash_model_stats {
	uint32_t operations;      /* flash words programmed + blocks erased */
	uint32_t words_programmed;
	uint32_t blocks_erased;
	uint64_t bytes_programmed; /* 32 per word */
	uint32_t errors;          /* operations refused (word not erased, power cut) */
};

/* Statistics since the last reset (attach does not reset them). */
struct vyr_flash_model_stats vyr_flash_model_get_stats(void);
void vyr_flash_model_reset_stats(void);

/*
 * Cuts the power after `operations` more operations have completed (0: the next one fails).
 * torn: the operation during which the power fails is half done instead of not done at all.
 */
void vyr_flash_model_power_cut(uint32_t operations, bool torn);
/* Ends a cut (or cancels one that has not happened yet). */
void vyr_flash_model_power_restore(void);
/* False once a power cut has happened. */
bool vyr_flash_model_powered(void);

/*
 * Tests: a function called before each erase of a block, in the thread that asked for it, with
 * the block's offset in the flash; null for none. It runs without the model's lock and may look
 * at other models (a pin that should show the erase) or move the test clock, but must not call
 * into the flash.
 */
typedef void (*vyr_flash_model_erase_observer_t)(void *ctx, size_t offset);
void vyr_flash_model_set_erase_observer(vyr_flash_model_erase_observer_t observer, void *ctx);
