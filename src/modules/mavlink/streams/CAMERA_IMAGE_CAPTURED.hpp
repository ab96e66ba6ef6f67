/*
 * CAMERA_IMAGE_CAPTURED on a new camera_capture record: where and when the image was taken.
 */
#pragma once

#include "stream_common.h"
#include "stream_units.h"

#include <vEDO/topics/camera_capture.h>

// Turns each new capture record into one message, at most one per call. Room in the transmit
// buffer is checked before the record is taken, so a full link delays the report instead of
// consuming it. Positions and heights are converted to scaled integers on the way.
class MavlinkStreamCameraImageCaptured : public MavlinkStream
{
public:
	MAVLINK_STREAM_IDENTITY(MavlinkStreamCameraImageCaptured, "CAMERA_IMAGE_CAPTURED",
				MAVLINK_MSG_ID_CAMERA_IMAGE_CAPTURED)

	bool const_rate() override { return true; }

	unsigned get_size() override
	{
		// Takes no share of the data rate while nobody publishes captures.
		return _capture_sub.advertised() ? mavlink_wire_size(MAVLINK_MSG_ID_CAMERA_IMAGE_CAPTURED_LEN) : 0;
	}

private:
	explicit MavlinkStreamCameraImageCaptured(MavlinkStreamLink *mavlink) : MavlinkStream(mavlink) {}

	vEDO::Subscription _capture_sub{ORB_ID(camera_capture)};

	bool send() override
	{
		// Must stay ahead of update(), which marks the record as read: returning here leaves it
		// pending for a later call.
		if (_mavlink->get_free_tx_buf() < mavlink_wire_size(MAVLINK_MSG_ID_CAMERA_IMAGE_CAPTURED_LEN)) {
			return false;
		}

		camera_capture_s capture;

		if (!_capture_sub.update(&capture)) {
			return false;
		}

		mavlink_camera_image_captured_t msg{};
		msg.time_boot_ms = static_cast<uint32_t>(capture.timestamp / 1000);
		msg.time_utc = capture.timestamp_utc;
		msg.camera_id = 1;
		msg.lat = stream_units::deg_e7(capture.lat);
		msg.lon = stream_units::deg_e7(capture.lon);
		// Metres to whole millimetres, truncated: 12.5 becomes 12500.
		msg.alt = static_cast<int32_t>(capture.alt * 1000.0f);
		msg.relative_alt = static_cast<int32_t>(capture.ground_distance * 1000.0f);

		for (int i = 0; i < 4; i++) {
			msg.q[i] = capture.q[i];
		}

		msg.image_index = static_cast<int32_t>(capture.seq);
		msg.capture_result = capture.result;
		mavlink_msg_camera_image_captured_send_struct(_mavlink->get_channel(), &msg);
		return true;
	}
};
