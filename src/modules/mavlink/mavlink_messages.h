/*
 * The stream catalogue: every stream kind a link can send, by name and MAVLink message id, with
 * the factory of its stream class.
 */
#pragma once

#include "mavlink_stream.h"

#include <stddef.h>
#include <stdint.h>

class MavlinkStreamLink;

struct StreamListItem {
	MavlinkStream *(*new_instance)(MavlinkStreamLink *mavlink);
	const char *name;
	uint16_t id;
};

/* The catalogue, in its fixed order. */
const StreamListItem *streams_list(size_t *count);

/* A new stream of the first catalogue row named `stream_name`; null for an unknown name or no
 * memory. Link task only. */
MavlinkStream *create_mavlink_stream(const char *stream_name, MavlinkStreamLink *mavlink);

/* The name of the first catalogue row with this message id, or null. */
const char *get_stream_name(uint16_t msg_id);
