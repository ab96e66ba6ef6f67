/*
 * The mission store's file fuzzing target: the store file on the card as the input makes it, read
 * and changed by the file back end as the store task does after a start.
 *
 * Input: byte 0 bit 0 set: the input after byte 1 is the whole file as it is; clear: the file is a
 * fresh store, then patched by records {item, index (2 bytes), length, that many bytes} written
 * over the record's slot (its length byte included). Byte 1 bit 0: the file is cut after the
 * patches to the length in the last two bytes. Then the back end starts on the file, every
 * patched record (and every state record) is read with its type's capacity and with a smaller
 * count, written back with the data read and read again, and the first patched type is cleared.
 * Traps when a read gives more than asked or than the type holds, when what was written does not
 * read back, or when a cleared record is not empty; stops when an input leaves a descriptor open.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace dataman_fuzz
{

int run(const uint8_t *data, size_t size);

std::vector<std::vector<uint8_t>> seeds();

} // namespace dataman_fuzz
