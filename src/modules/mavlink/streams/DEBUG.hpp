/*
 * The developer value streams, each on a new record of its topic: DEBUG (indexed value),
 * DEBUG_VECT (named vector), DEBUG_FLOAT_ARRAY (named array) and NAMED_VALUE_FLOAT. Names are
 * cut to the 9 characters the messages hold with their terminator.
 */
#pragma once

#include "stream_common.h"
#include "stream_units.h"

#include <vEDO/topics/debug_array.h>
#include <vEDO/topics/debug_key_value.h>
#include <vEDO/topics/debug_value.h>
#include <vEDO/topics/debug_vect.h>

#include <string.h>

// Forwards values that developers publish for debugging, with one class per topic and message. The
// four classes work alike and share no state: get_size() is 0 until the topic is advertised, and
// send() takes a new record, copies it into a zeroed message and sends it. The classes differ in
// how they carry the time and in whether the value has an index or a name.
class MavlinkStreamDebug : public MavlinkStream
{
public:
	MAVLINK_STREAM_IDENTITY(MavlinkStreamDebug, "DEBUG", MAVLINK_MSG_ID_DEBUG)

	unsigned get_size() override { return _sub.advertised() ? mavlink_wire_size(MAVLINK_MSG_ID_DEBUG_LEN) : 0; }

private:
	explicit MavlinkStreamDebug(MavlinkStreamLink *mavlink) : MavlinkStream(mavlink) {}

	vEDO::Subscription _sub{ORB_ID(debug_value)};

	bool send() override
	{
		debug_value_s debug;

		// update() fills the record only if there is one this subscription has not read, so debug
		// must not be used after a false result. At most one record leaves per call.
		if (!_sub.update(&debug)) {
			return false;
		}

		mavlink_debug_t msg{};
		msg.time_boot_ms = static_cast<uint32_t>(debug.timestamp / 1000);
		// The cast keeps the low 8 bits, so an index of -1 would go out as 255.
		msg.ind = static_cast<uint8_t>(debug.ind);
		msg.value = debug.value;
		mavlink_msg_debug_send_struct(_mavlink->get_channel(), &msg);
		return true;
	}
};

// Three values under one name, for quantities that belong together.
class MavlinkStreamDebugVect : public MavlinkStream
{
public:
	MAVLINK_STREAM_IDENTITY(MavlinkStreamDebugVect, "DEBUG_VECT", MAVLINK_MSG_ID_DEBUG_VECT)

	unsigned get_size() override { return _sub.advertised() ? mavlink_wire_size(MAVLINK_MSG_ID_DEBUG_VECT_LEN) : 0; }

private:
	explicit MavlinkStreamDebugVect(MavlinkStreamLink *mavlink) : MavlinkStream(mavlink) {}

	vEDO::Subscription _sub{ORB_ID(debug_vect)};

	bool send() override
	{
		debug_vect_s debug;

		if (!_sub.update(&debug)) {
			return false;
		}

		mavlink_debug_vect_t msg{};
		// This message carries microseconds, so the timestamp is passed on undivided, unlike the
		// time_boot_ms of DEBUG.
		msg.time_usec = debug.timestamp;
		// Both array sizes are passed because the topic's name and the message's name need not be
		// equally long.
		stream_units::copy_text(msg.name, sizeof(msg.name), debug.name, sizeof(debug.name));
		msg.x = debug.x;
		msg.y = debug.y;
		msg.z = debug.z;
		mavlink_msg_debug_vect_send_struct(_mavlink->get_channel(), &msg);
		return true;
	}
};

class MavlinkStreamDebugFloatArray : public MavlinkStream
{
public:
	MAVLINK_STREAM_IDENTITY(MavlinkStreamDebugFloatArray, "DEBUG_FLOAT_ARRAY", MAVLINK_MSG_ID_DEBUG_FLOAT_ARRAY)

	unsigned get_size() override
	{
		return _sub.advertised() ? mavlink_wire_size(MAVLINK_MSG_ID_DEBUG_FLOAT_ARRAY_LEN) : 0;
	}

private:
	explicit MavlinkStreamDebugFloatArray(MavlinkStreamLink *mavlink) : MavlinkStream(mavlink) {}

	vEDO::Subscription _sub{ORB_ID(debug_array)};

	bool send() override
	{
		debug_array_s debug;

		if (!_sub.update(&debug)) {
			return false;
		}

		mavlink_debug_float_array_t msg{};
		msg.time_usec = debug.timestamp;
		msg.array_id = debug.id;
		stream_units::copy_text(msg.name, sizeof(msg.name), debug.name, sizeof(debug.name));
		// The memcpy below takes its length from the message alone. Were the topic's array
		// shorter, it would read past its end; were it longer, values would be dropped silently.
		// The build stops in either case.
		static_assert(sizeof(msg.data) == sizeof(debug.data), "58 values on both sides");
		memcpy(msg.data, debug.data, sizeof(msg.data));
		mavlink_msg_debug_float_array_send_struct(_mavlink->get_channel(), &msg);
		return true;
	}
};

// The named counterpart of DEBUG: a single value, identified by the record's key instead of an
// index.
class MavlinkStreamNamedValueFloat : public MavlinkStream
{
public:
	MAVLINK_STREAM_IDENTITY(MavlinkStreamNamedValueFloat, "NAMED_VALUE_FLOAT", MAVLINK_MSG_ID_NAMED_VALUE_FLOAT)

	unsigned get_size() override
	{
		return _sub.advertised() ? mavlink_wire_size(MAVLINK_MSG_ID_NAMED_VALUE_FLOAT_LEN) : 0;
	}

private:
	explicit MavlinkStreamNamedValueFloat(MavlinkStreamLink *mavlink) : MavlinkStream(mavlink) {}

	vEDO::Subscription _sub{ORB_ID(debug_key_value)};

	bool send() override
	{
		debug_key_value_s debug;

		if (!_sub.update(&debug)) {
			return false;
		}

		mavlink_named_value_float_t msg{};
		msg.time_boot_ms = static_cast<uint32_t>(debug.timestamp / 1000);
		stream_units::copy_text(msg.name, sizeof(msg.name), debug.key, sizeof(debug.key));
		msg.value = debug.value;
		mavlink_msg_named_value_float_send_struct(_mavlink->get_channel(), &msg);
		return true;
	}
};
