/*
 * The MAVLink message library: generated messages and enumerations, framing, parsing, channels.
 * See mavlink_types.h for what it owns.
 */
#pragma once

#include "mavlink_channel.h"
#include "mavlink_crc.h"
#include "mavlink_framing.h"
#include "mavlink_types.h"

#include <mavlink_generated/messages.h>
