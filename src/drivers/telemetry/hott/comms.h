/*
 * The HoTT bus's serial port: 19200 baud, 8N1, raw, on one wire (the port hears what it sends).
 */
#pragma once

namespace hott
{

constexpr unsigned BAUD = 19200;

/* Opens device for reading and writing and sets it up for the bus. The descriptor, or -1 after
 * logging what failed. */
int open_uart(const char *device);

} // namespace hott
