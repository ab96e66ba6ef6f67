/*
 * The file transfer's bounds as a fuzzing target: a ground station's FILE_TRANSFER_PROTOCOL
 * requests aimed at devices (serial ports whose reads never end), at links planted in the card
 * that lead out of the root folder (to /etc, to a file and a folder beside the root) or to its
 * other parts, and at offsets and lengths up to 4 GiB, served by the link's file transfer server
 * (mavlink_ftp.cpp) on a card of 8 MiB with its periodic work between requests.
 *
 * Input: records of a control byte (bits 0-3: periodic calls after the request; bit 4: the link
 * has no room for one frame; bit 5: 3 s pass first), a path byte (0xff: the request's own data as
 * sent; else the path of the table its low four bits pick, and for a rename a second one picked
 * by its high four bits), the 12 header bytes of the request's payload and as many data bytes as
 * the size says (the rest zero). The path replaces the data; the header's size is then its length.
 *
 * Traps when a request read a device, sent a byte of the files beside the root, changed anything
 * beside the root or outside /fs/microsd, or left a card file larger than the card; stops when an
 * input leaves a descriptor open.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace ftp_bounds_fuzz
{

int run(const uint8_t *data, size_t size);

std::vector<std::vector<uint8_t>> seeds();

} // namespace ftp_bounds_fuzz
