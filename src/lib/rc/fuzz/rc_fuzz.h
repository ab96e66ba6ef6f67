/*
 * Fuzz targets of the RC decoders: each takes one input, feeds it to a fresh decoder and stops the
 * program (trap) when a result breaks the decoder's contract (more channels than asked for, a
 * value outside what the protocol can give, a signal strength out of range). Memory errors are
 * left to the sanitizers.
 *
 * Input of the stream decoders (SBUS, DSM, CRSF, GHST): byte 0 = the caller's channel maximum
 * (modulo 19), then pieces of one header byte h and (h & 0x3F) bytes, received (h >> 6) steps
 * later than the piece before: 1 ms, 4 ms, 22 ms or 1.5 s. The byte decoders (ST24, SUMD) take
 * byte 0 the same way and the rest byte by byte.
 *
 * Built with libFuzzer by `make fuzz` (one program per target, rc_<decoder>_fuzz); the unit tests
 * run the same functions over the reference frames, their mutations and random inputs.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

int rc_fuzz_sbus(const uint8_t *data, size_t size);
int rc_fuzz_dsm(const uint8_t *data, size_t size);
int rc_fuzz_st24(const uint8_t *data, size_t size);
int rc_fuzz_sumd(const uint8_t *data, size_t size);
int rc_fuzz_crsf(const uint8_t *data, size_t size);
int rc_fuzz_ghst(const uint8_t *data, size_t size);

/* Frames the targets decoded since the program started (a check that inputs reach the decoders). */
extern unsigned rc_fuzz_decodes;

/* Starting inputs of a target ("sbus", "dsm", "st24", "sumd", "crsf", "ghst"): the reference
 * frames in the target's input format. Empty for an unknown name. */
std::vector<std::vector<uint8_t>> rc_fuzz_seeds(const char *target);
