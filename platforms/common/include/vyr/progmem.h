/*
 * Programming of the processor's internal flash, as the chip's flash controller offers it.
 *
 * Geometry of this board's processor: VYR_PROGMEM_SIZE bytes in uniform erase blocks of
 * VYR_PROGMEM_BLOCK_SIZE bytes (the sectors). Here a "page" is an erase block: page n and block n
 * are the same 128 KiB sector, so up_progmem_pagesize() and up_progmem_erasesize() agree.
 *
 * Rules of the chip, enforced by the host model:
 * - Erasing sets every byte of a block to VYR_PROGMEM_ERASE_STATE (0xFF).
 * - Programming works on whole flash words of VYR_PROGMEM_WRITE_UNIT (32) bytes, aligned to
 *   32 bytes, and can only clear bits. A word that is not fully erased cannot be programmed
 *   again (the chip keeps an error-correcting code per word): such a write fails with -EIO and
 *   leaves that word and the rest of the write untouched; the words before it stay programmed.
 * - Flash is read through plain pointers: up_progmem_getaddress() gives the address of a page,
 *   and the bytes can be read at that address at any time. Writing through such a pointer is a
 *   bus fault on the chip (on the host the view is read-only: the process stops).
 *
 * Addresses are the readable addresses of the flash (up_progmem_getaddress); on the chip those
 * are the processor's addresses, on the host the place where the flash image is mapped.
 *
 * Errors (negated errno): -ENODEV no flash (host: no flash image attached, vyr/flash_model.h),
 * -EFAULT an address or block outside the flash, -EINVAL an address or length not aligned to
 * the flash word, -EIO a word that is not erased, or a failed operation (the host model's
 * injected power cut).
 *
 * Calling context: tasks only. Programming and erasing stall the flash: an erase takes about a
 * second on the chip, programming a word some microseconds. Calls are serialised internally.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#define VYR_PROGMEM_SIZE (2u * 1024u * 1024u)
#define VYR_PROGMEM_BLOCK_SIZE (128u * 1024u)
#define VYR_PROGMEM_WRITE_UNIT 32u
#define VYR_PROGMEM_ERASE_STATE 0xFFu

/* Number of erase blocks (16). */
size_t up_progmem_neraseblocks(void);
/* True: every block has the same size. */
bool up_progmem_isuniform(void);
/* Bytes of a page (an erase block); 0 for a page beyond the flash. */
size_t up_progmem_pagesize(size_t page);
/* Bytes of an erase block; 0 for a block beyond the flash. */
size_t up_progmem_erasesize(size_t block);
/* The page that holds the address; -EFAULT outside the flash, -ENODEV without flash. */
ssize_t up_progmem_getpage(size_t addr);
/* The address of the page's first byte; SIZE_MAX for a page beyond the flash or without flash. */
size_t up_progmem_getaddress(size_t page);
/* The value of an erased byte (0xFF). */
uint8_t up_progmem_erasestate(void);
/* Bytes of the page that are not erased (0: erased), or a negative error. */
ssize_t up_progmem_ispageerased(size_t page);

/* Erases a block. Returns the block's size in bytes, or a negative error. */
ssize_t up_progmem_eraseblock(size_t block);
/*
 * Programs count bytes from buf at addr, one flash word after another. addr and count must be
 * multiples of VYR_PROGMEM_WRITE_UNIT and lie inside the flash. Returns count, or a negative
 * error; after an error the words before the failing one are programmed.
 */
ssize_t up_progmem_write(size_t addr, const void *buf, size_t count);
