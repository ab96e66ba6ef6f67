/*
 * Fuzz target of the FrSky receiver's host-frame parser: the input is pieces of one length byte n
 * and n bytes, each handed to the parser at once (state kept across pieces). The target stops the
 * program (trap) when a result breaks the contract: link values changed by a piece in which no
 * frame closed, or a parser that does not read a good link-quality frame appended after the
 * input. Memory errors are left to the sanitizers.
 *
 * Built with libFuzzer by `make fuzz` (frsky_host_parser_fuzz); the unit tests run the same
 * function over the seeds, their mutations and random inputs.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

int frsky_host_fuzz(const uint8_t *data, size_t size);

/* Frames the target saw closed since the program started (a check that inputs reach it). */
extern unsigned frsky_host_fuzz_frames;

/* Starting inputs: link-quality frames, other frames, noise around them. */
std::vector<std::vector<uint8_t>> frsky_host_fuzz_seeds();
