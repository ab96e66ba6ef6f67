/*
 * What every stream class declares: its factory, its static name and id, and the virtual
 * accessors built from them.
 */
#pragma once

#include "../mavlink_stream.h"
#include "../mavlink_stream_link.h"

#include <drivers/drv_hrt.h>
#include <lib/mavlink/mavlink.h>
#include <vEDO/Subscription.hpp>

#include <new>
#include <string.h>

// Wire size of a message with the given payload: the payload and the MAVLink 2 framing bytes.
static constexpr unsigned mavlink_wire_size(unsigned payload_len)
{
	return payload_len + MAVLINK_NUM_NON_PAYLOAD_BYTES;
}

#define MAVLINK_STREAM_IDENTITY(CLASS, NAME, ID) \
	static MavlinkStream *new_instance(MavlinkStreamLink *mavlink) { return new (std::nothrow) CLASS(mavlink); } \
	static constexpr const char *get_name_static() { return NAME; } \
	static constexpr uint16_t get_id_static() { return ID; } \
	const char *get_name() const override { return get_name_static(); } \
	uint16_t get_id() override { return get_id_static(); }
