/*
 * The board's unique identity: the processor's 96-bit unique id, the system GUID built from it,
 * and the processor family and revision.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#define VYR_CPU_UUID_WORD32_LENGTH 3
#define VYR_CPU_MFGUID_BYTE_LENGTH 12
#define VYR_GUID_BYTE_LENGTH 18
/* Characters of a fully formatted GUID, terminator included. */
#define VYR_GUID_FORMAT_SIZE ((2 * VYR_GUID_BYTE_LENGTH) + 1)

typedef uint32_t uuid_uint32_t[VYR_CPU_UUID_WORD32_LENGTH];
typedef uint8_t mfguid_t[VYR_CPU_MFGUID_BYTE_LENGTH];
typedef uint8_t vyr_guid_t[VYR_GUID_BYTE_LENGTH];

/* The unique id words in address order. */
void board_get_uuid32(uuid_uint32_t uuid_words);

/* The unique id as 12 bytes: the word at the highest address first, each word most significant
 * byte first. Returns 12. */
int board_get_mfguid(mfguid_t mfgid);

/* The system GUID: 0x00, 0x06, four zero bytes, then the 12 bytes of board_get_mfguid.
 * Returns 18. */
int board_get_vyr_guid(vyr_guid_t guid);

/* The last (size - 1) / 2 bytes of the GUID (all of it from size 37 on) as lower-case hex,
 * terminated. An even size counts as one less. Returns the number of characters written, or
 * -EINVAL for a null buffer or a size of 0. */
int board_get_vyr_guid_formated(char *format_buffer, int size);

/*
 * The processor's revision letter, family text and errata text (null when there is none).
 * Returns the revision id, or -1 for a revision this routine does not know (the letter is then
 * '?').
 */
int board_mcu_version(char *rev, const char **revstr, const char **errata);
