/*
 * MavlinkStreamLink: what a link's streams see of the link that sends them.
 *
 * A stream sends its message on the link's channel of the MAVLink library and checks first that
 * the port's transmit queue has room for it; its interval follows the link's rate multiplier and
 * loop period. A few streams read the link's data rate, statistics (telemetry_status) and vehicle
 * type, have the link send its version messages, or hang their own parameters under the link's.
 *
 * The values read on every pass and every message (channel, rate multiplier, loop period, data
 * rate, statistics) are kept here and read without a virtual call; the link task alone writes
 * them. Mavlink implements the rest.
 */
#pragma once

#include <lib/mavlink/mavlink.h>
#include <vEDO/topics/telemetry_status.h>

#include <stdint.h>

class ModuleParams;

class MavlinkStreamLink
{
public:
	mavlink_channel_t get_channel() const { return _channel; }
	/* Bytes per second the link may send. */
	int get_data_rate() const { return _datarate; }
	/* The loop period (us). */
	unsigned get_main_loop_delay() const { return _main_loop_delay; }
	/* What the intervals of the streams that are not constant-rate are divided by (<= 1 when
	 * the link slows down). */
	float get_rate_mult() const { return _rate_mult; }
	const telemetry_status_s &telemetry_status() const { return _tstatus; }

	/* Free room of the port's transmit queue in bytes (0 when it cannot be read). */
	virtual unsigned get_free_tx_buf() = 0;
	/* MAV_TYPE: the vehicle type the heartbeats report. */
	virtual int32_t param_mav_type() const = 0;
	/* AUTOPILOT_VERSION; false (nothing sent) without a vehicle_status record. */
	virtual bool send_autopilot_capabilities() = 0;
	virtual void send_protocol_version() = 0;
	/* The parent of a stream's own parameters: they are updated with the link's. */
	virtual ModuleParams *parameters_parent() = 0;

protected:
	MavlinkStreamLink() = default;
	// Streams never own their link.
	~MavlinkStreamLink() = default;

	mavlink_channel_t _channel{MAVLINK_COMM_0};
	int _datarate{1000};
	unsigned _main_loop_delay{1000};
	float _rate_mult{1.0f};
	telemetry_status_s _tstatus{};
};
