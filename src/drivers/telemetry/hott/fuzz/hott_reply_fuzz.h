/*
 * Fuzz target of hott_sensors' reply handling: the input is the bytes the bus brings after a
 * request, fed a byte at a time to the reply parser, each complete reply read into an ESC report
 * and the parser started again. The target stops the program (trap) when a result breaks the
 * contract: a reply longer than a message, one that does not begin with the start byte, an ESC
 * report from a reply that is not a well-formed GAM message, values outside what a message can
 * carry, or a parser that does not read a good GAM reply appended after the input. Memory errors
 * are left to the sanitizers.
 *
 * Built with libFuzzer by `make fuzz` (hott_sensors_reply_fuzz); the unit tests run the same
 * function over the seeds, their mutations and random inputs.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

int hott_reply_fuzz(const uint8_t *data, size_t size);

/* ESC reports the target produced since the program started (a check that inputs reach it). */
extern unsigned hott_reply_fuzz_reports;

/* A GAM reply with its checksum: rpm / 10, main voltage x 10, current x 10, temperature + 20. */
std::vector<uint8_t> hott_gam_reply(uint16_t rpm_tenth, uint16_t voltage_dV, uint16_t current_dA, uint8_t temperature1);

/* Starting inputs: good replies, another module's reply, noise around them. */
std::vector<std::vector<uint8_t>> hott_reply_fuzz_seeds();
