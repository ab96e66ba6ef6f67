/*
 * The MAVLink file transfer fuzzing target: the input is a ground station's FILE_TRANSFER_PROTOCOL
 * requests (paths, offsets, sizes, sessions, opcodes), served by the link's file transfer server
 * (mavlink_ftp.cpp) on a root folder of a few files (/etc, /board, the card), with its periodic
 * work (bursts, time-outs) between requests.
 *
 * Input: records of a control byte (bits 0-3: periodic calls after the request; bit 4: the link
 * has no room for one frame; bit 5: 3 s pass first; bit 6: the request is for another system),
 * the 12 header bytes of the request's payload (sequence number, session, opcode, size, request
 * opcode, burst flag, padding, offset) and as many data bytes as the size says (the rest zero).
 * Traps when a request changed anything outside /fs/microsd, when a reply was sent without its
 * frame's bytes matching its announced length, or when the server sends more frames than the link
 * said it had room for; stops when an input leaves a descriptor open.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace ftp_fuzz
{

int run(const uint8_t *data, size_t size);

std::vector<std::vector<uint8_t>> seeds();

} // namespace ftp_fuzz
