/*
 * Fuzzing targets of the serial range finders' parsers: each feeds its input to one parser as a
 * driver would (in reads of 1 to 9 bytes for the byte parsers) and traps when a rule breaks (an
 * index past its buffer, a distance outside what the frame can say). The ctest
 * range_parsers_test runs them over generated inputs; `make fuzz` runs them under libFuzzer.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

int range_fuzz_tfmini(const uint8_t *data, size_t size);
int range_fuzz_lightware_text(const uint8_t *data, size_t size);
int range_fuzz_ulanding(const uint8_t *data, size_t size);
