/*
 * Fuzz target of the CRSF driver's parser with its queue: the input is pieces of one length byte n
 * and n bytes, each loaded into the queue and parsed until no packet comes. The target stops the
 * program (trap) when a result breaks the parser's contract: a channel outside 1000 .. 2000 us, a
 * packet of no known kind, a queue over its 200 bytes, a counter that went back, or a parser that
 * does not find channels in good frames appended after the input. Memory errors are left to the
 * sanitizers.
 *
 * Built with libFuzzer by `make fuzz` (crsf_rc_parser_fuzz); the unit tests run the same function
 * over the seeds, their mutations and random inputs.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

int crsf_parser_fuzz(const uint8_t *data, size_t size);

/* Packets the target produced since the program started (a check that inputs reach the parser). */
extern unsigned crsf_parser_fuzz_packets;

/* Starting inputs: the reference frames, an unknown packet and bytes around them. */
std::vector<std::vector<uint8_t>> crsf_parser_fuzz_seeds();
