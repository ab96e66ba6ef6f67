/*
 * STORAGE_INFORMATION of the SD card (/fs/microsd): capacity, used and free space in MiB; at its
 * rate and on request (the request's storage id 0 = all, 1 = the card; others answer nothing).
 */
#pragma once

#include "stream_common.h"

#include <vyr/fs.h>

#include <math.h>

class MavlinkStreamStorageInformation : public MavlinkStream
{
public:
	MAVLINK_STREAM_IDENTITY(MavlinkStreamStorageInformation, "STORAGE_INFORMATION",
				MAVLINK_MSG_ID_STORAGE_INFORMATION)

	unsigned get_size() override { return mavlink_wire_size(MAVLINK_MSG_ID_STORAGE_INFORMATION_LEN); }

	bool request_message(float param2, float param3, float param4, float param5, float param6,
			     float param7) override
	{
		_storage_id = static_cast<int32_t>(roundf(param2));
		return send();
	}

private:
	explicit MavlinkStreamStorageInformation(MavlinkStreamLink *mavlink) : MavlinkStream(mavlink) {}

	static constexpr uint8_t STORAGE_STATUS_EMPTY = 0;
	static constexpr uint8_t STORAGE_STATUS_READY = 2;

	int32_t _storage_id{0};

	bool send() override
	{
		if (_storage_id > 1) {
			return false; // there is one storage: the SD card
		}

		mavlink_storage_information_t msg{};
		msg.time_boot_ms = static_cast<uint32_t>(hrt_absolute_time() / 1000);
		msg.storage_id = 1;
		struct statfs fs {};

		if (vyr_statfs("/fs/microsd", &fs) == 0 && fs.f_bsize > 0 && fs.f_blocks > 0) {
			const double block = static_cast<double>(fs.f_bsize);
			const double mib = 1024.0 * 1024.0;
			const double total = block * static_cast<double>(fs.f_blocks);
			const double available = block * static_cast<double>(fs.f_bavail);
			msg.storage_count = 1;
			msg.status = STORAGE_STATUS_READY;
			msg.total_capacity = static_cast<float>(total / mib);
			msg.available_capacity = static_cast<float>(available / mib);
			msg.used_capacity = static_cast<float>((total - available) / mib);

		} else {
			msg.storage_count = 0;
			msg.status = STORAGE_STATUS_EMPTY;
		}

		mavlink_msg_storage_information_send_struct(_mavlink->get_channel(), &msg);
		return true;
	}
};
