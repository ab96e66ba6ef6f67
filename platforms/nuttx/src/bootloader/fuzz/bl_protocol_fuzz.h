/*
 * The boot loader's upload protocol fuzzing target: the input is what an upload host sends, read
 * by the protocol (bl.cpp) with its flash functions and line cache (flash.cpp) over the host's
 * flash model; the ports, the tick and the chip's identity are stand-ins (bl_stand_ins.cpp), and
 * the application area is a small one (kFirmwareSize), so an erase and a CRC stay quick.
 *
 * The protocol runs until a reboot command ends it or the input runs out (then the stand-in port
 * leaves it, as a host that goes away leaves the loader waiting). Traps when a reply is not
 * INSYNC and a status, when the loader's own sector or the parameter sector change, when anything
 * beyond the application's size is programmed, or when an image the loader agreed to start
 * (a reboot answered OK after a complete upload) differs from what the CRC command reported.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace bl_fuzz
{

constexpr uint32_t kFirmwareSize = 0x8000;

int run(const uint8_t *data, size_t size);

std::vector<std::vector<uint8_t>> seeds();

} // namespace bl_fuzz
