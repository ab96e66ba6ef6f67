/*
 * A tiny append-only file system in the processor's internal flash, holding the parameter
 * document.
 *
 * The board hands over a list of flash sectors at start. Files are entries appended one after
 * another, each on a 32-byte boundary (the flash word), made of a 74-byte header and the data:
 *
 *   offset  size  field
 *        0     4  magic 0xAA553CC3
 *        4     2  flag: 0xA5A0 plus the number of fill bytes after the data (0 to 31)
 *        6    26  0xFF
 *       32     2  flag_erased: 0xFFFF while the entry is current; the whole flash word 32..63 is
 *                 programmed to zero when a newer entry supersedes it
 *       34    30  0xFF
 *       64     4  CRC-32 (reflected, polynomial 0xEDB88320, start 0, no final complement) over
 *                 offsets 68 to the end of the entry
 *       68     2  size: entry length, 74 + data length rounded up to a multiple of 32
 *       70     4  file token, e.g. "parm"
 *       74     n  data, then 0xFF fill to the entry length
 *
 * An entry is current when its magic, CRC and flag check out, it lies inside its sector and
 * flag_erased is 0xFFFF. A save writes the new entry completely before it marks the previous
 * one erased, so a power cut at any point of an append leaves either entry current; should both
 * be current after such a cut, the newer one counts and the next start marks the older one
 * erased. When the sector is full the next save erases it and writes at its start: with a single
 * sector a power cut between that erase and the end of the new entry loses the stored document
 * (there is nowhere else to keep it meanwhile).
 *
 * Calling context: tasks; the caller serialises writes (the parameter file lock). Data is read
 * through pointers into flash.
 * Errors: -ENXIO no sector list, -ENOENT no such file, -ENOSPC the entry does not fit,
 * -ENOMEM no working buffer, -EINVAL a buffer that is not the working buffer, or the flash
 * driver's error (vyr/progmem.h).
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

/* A file name: four characters, stored as they read. */
union flash_file_token_t {
	uint32_t t;
	uint8_t n[4];
};

/* The parameter document's file ('p', 'a', 'r', 'm'). */
extern const flash_file_token_t parameters_token;

/* One flash sector of the store. A list ends with an entry whose address is 0. */
struct sector_descriptor_t {
	uint16_t page;   /* erase block (vyr/progmem.h) */
	uint32_t size;   /* bytes */
	size_t address;  /* readable address of its first byte */
};

/* Bytes of an entry header. */
#define FLASHFS_HEADER_SIZE 74

/*
 * Takes the sector list (kept, not copied) and an optional static working buffer of size bytes
 * (null: one is allocated for each write). Marks superseded entries left current by an
 * interrupted save; when no current entry of the parameter file exists, erases every sector.
 * 0 or a negative error.
 */
int parameter_flashfs_init(const sector_descriptor_t *sectors, uint8_t *buffer, uint16_t size);

/* The data (in flash) and data length of the file's current entry. 0, -ENXIO or -ENOENT. */
int parameter_flashfs_read(flash_file_token_t token, const uint8_t **buffer, size_t *buf_size);

/*
 * The working buffer for a write of *buf_size data bytes (allocated when not static), filled with
 * 0xFF: *buffer points FLASHFS_HEADER_SIZE bytes in, *buf_size becomes the usable data length.
 * 0, -ENXIO or -ENOMEM.
 */
int parameter_flashfs_alloc(flash_file_token_t token, uint8_t **buffer, size_t *buf_size);

/*
 * Writes buf_size data bytes, which lie in the working buffer at the place
 * parameter_flashfs_alloc gave, as the file's new entry. Returns buf_size or a negative error;
 * after an error the previous entry is still current unless the sector had to be erased.
 */
int parameter_flashfs_write(flash_file_token_t token, uint8_t *buffer, size_t buf_size);

/* Frees an allocated working buffer (a static one stays). */
void parameter_flashfs_free(void);
