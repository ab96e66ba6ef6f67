/*
 * Fuzz target of MspV1::Receive: the input is pieces of one length byte n and n bytes, each put
 * behind what the port holds before Receive is called until no complete frame waits. The target
 * stops the program (trap) when a result breaks the contract: a frame returned that is not, byte
 * for byte, a "$M<" frame with a good checksum ending where the read stopped, a call that neither
 * returns a frame nor leaves bytes it could still use, or a receiver that does not find a good
 * frame repeated after the input. Memory errors are left to the sanitizers.
 *
 * Built with libFuzzer by `make fuzz` (msp_receive_fuzz); the unit tests run the same function
 * over the seeds, their mutations and random inputs.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

int msp_receive_fuzz(const uint8_t *data, size_t size);

/* Frames the target received since the program started (a check that inputs reach it). */
extern unsigned msp_receive_fuzz_frames;

/* An MSP v1 frame with its checksum, in the given direction ('<' to the flight controller). */
std::vector<uint8_t> msp_frame(uint8_t message_id, const std::vector<uint8_t> &payload, uint8_t direction = '<');

/* Starting inputs: the transmitter's records, frames the other way, bad checksums, noise. */
std::vector<std::vector<uint8_t>> msp_receive_fuzz_seeds();
