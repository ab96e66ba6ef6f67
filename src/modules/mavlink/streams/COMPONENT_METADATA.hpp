/*
 * COMPONENT_METADATA and COMPONENT_INFORMATION: where the general metadata file is and its
 * checksum. Sent only on request: their send() sends nothing, so no rate makes them periodic.
 */
#pragma once

#include "stream_common.h"
#include "stream_units.h"
#include "../component_metadata.h"

// Answers requests for the two messages that point a ground station to the general metadata file.
// Each class builds its reply from scratch inside request_message(), from the same checksum and
// the same URI constant, so the two replies agree and differ in message type and field names.
// Neither class subscribes to a topic or keeps state between requests, and get_size() returns 0 to
// match a send() that puts nothing on the link.
class MavlinkStreamComponentMetadata : public MavlinkStream
{
public:
	MAVLINK_STREAM_IDENTITY(MavlinkStreamComponentMetadata, "COMPONENT_METADATA", MAVLINK_MSG_ID_COMPONENT_METADATA)

	unsigned get_size() override { return 0; }

	// None of the parameters influence the reply. It goes out on this link's channel before the
	// method returns.
	bool request_message(float param2, float param3, float param4, float param5, float param6,
			     float param7) override
	{
		mavlink_component_metadata_t msg{};
		// hrt_absolute_time() counts microseconds, so 12,345,678 becomes 12345 ms. The 32-bit
		// result wraps after about 49.7 days.
		msg.time_boot_ms = static_cast<uint32_t>(hrt_absolute_time() / 1000);
		msg.file_crc = component_general_metadata_crc;
		stream_units::copy_text(msg.uri, sizeof(msg.uri), kComponentGeneralMetadataUri, sizeof(kComponentGeneralMetadataUri));
		mavlink_msg_component_metadata_send_struct(_mavlink->get_channel(), &msg);
		return true;
	}

private:
	explicit MavlinkStreamComponentMetadata(MavlinkStreamLink *mavlink) : MavlinkStream(mavlink) {}

	bool send() override { return false; }
};

class MavlinkStreamComponentInformation : public MavlinkStream
{
public:
	MAVLINK_STREAM_IDENTITY(MavlinkStreamComponentInformation, "COMPONENT_INFORMATION",
				MAVLINK_MSG_ID_COMPONENT_INFORMATION)

	unsigned get_size() override { return 0; }

	bool request_message(float param2, float param3, float param4, float param5, float param6,
			     float param7) override
	{
		mavlink_component_information_t msg{};
		msg.time_boot_ms = static_cast<uint32_t>(hrt_absolute_time() / 1000);
		msg.general_metadata_file_crc = component_general_metadata_crc;
		stream_units::copy_text(msg.general_metadata_uri, sizeof(msg.general_metadata_uri), kComponentGeneralMetadataUri,
					sizeof(kComponentGeneralMetadataUri));
		mavlink_msg_component_information_send_struct(_mavlink->get_channel(), &msg);
		return true;
	}

private:
	explicit MavlinkStreamComponentInformation(MavlinkStreamLink *mavlink) : MavlinkStream(mavlink) {}

	bool send() override { return false; }
};
