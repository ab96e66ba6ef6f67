// The constant descriptor of a topic and the macros that name descriptors. Every generated
// record header includes this; the descriptors themselves are generated from msg/.
#pragma once

#include <stdint.h>

struct orb_metadata {
	const char *o_name;          // topic name, e.g. "vehicle_command"
	uint16_t o_size;             // record size in bytes including the trailing fill (a multiple of 8)
	uint16_t o_size_no_padding;  // size up to the end of the last real field
	uint32_t message_hash;       // hash of the record layout; the bus only carries it
	uint16_t o_id;               // the topic's ORB_ID
	uint8_t o_queue;             // records kept per topic instance (1 = latest only)
};

// The descriptor of a topic, e.g. ORB_ID(sensor_accel); needs the topic's record header.
#define ORB_ID(_name) (&__orb_##_name)

// Declares the descriptor of a topic; the generated record headers do this for their topics.
#define ORB_DECLARE(_name) extern const struct orb_metadata __orb_##_name
