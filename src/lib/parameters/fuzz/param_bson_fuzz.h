/*
 * The parameter file fuzzing target: the input is a BSON parameter document, decoded as the
 * parameter store reads one, from memory (the flash store's copy) and from a file on the card
 * (an import, the backup, bsondump), with a callback that takes string and binary elements' data
 * as the callers may. Traps when an element's name is not terminated inside its array, when a
 * read from memory ends past the document, or when the two ways of reading do not agree on where
 * the document ended; stops when an input leaves a descriptor open.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace bson_fuzz
{

int run(const uint8_t *data, size_t size);

std::vector<std::vector<uint8_t>> seeds();

} // namespace bson_fuzz
