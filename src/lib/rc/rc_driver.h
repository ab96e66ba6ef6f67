/*
 * What the RC input drivers (the scanning rc_input and the single-protocol ones) share beside
 * the decoders: their start option and usage, the port check, and the reading of channel values
 * and pairing requests.
 */
#pragma once

#include <vEDO/Publication.hpp>
#include <vEDO/topics/vehicle_command.h>
#include <vEDO/topics/vehicle_command_ack.h>

#include <stdint.h>

namespace rc_single
{

/* The -d <device> option of a start command: 0 with *device set (left as it was without -d), or
 * -EINVAL for any other option. */
int device_option(int argc, char *argv[], const char **device);

/* The usage lines of an RC driver's command: start -d <device>, stop, status. */
void print_driver_usage(const char *name);

/* Whether path opens for reading and writing. */
bool device_accessible(const char *path);

/* Valid entries (not 65535) of the first count values. */
unsigned count_valid(const uint16_t *values, unsigned count);

/*
 * Signal strength from a channel: when channel (1-based) is within 1 .. valid,
 * ((value - min) x 100) / (max - min) (0 for an empty range) clamped to 0 .. 100; otherwise
 * fallback.
 */
int32_t rssi_from_channel(const uint16_t *values, unsigned valid, int32_t channel, int32_t min, int32_t max,
			  int32_t fallback);

/* Answers a receiver pairing request: not offered (result unsupported), to the command's source. */
void refuse_pairing(vEDO::Publication<vehicle_command_ack_s> &ack_pub, const vehicle_command_s &command);

} // namespace rc_single
