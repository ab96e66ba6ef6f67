/*
 * CAMERA_TRIGGER on a new trigger record (not a feedback record): the trigger message, an image
 * capture command to each of the 6 camera components (numbered images, resent until
 * acknowledged) and a digital camera control command for cameras that only take that.
 */
#pragma once

#include "stream_common.h"
#include "../mavlink_command_sender.h"

#include <vEDO/topics/camera_status.h>
#include <vEDO/topics/camera_trigger.h>
#include <vEDO/topics/vehicle_command.h>

#include <math.h>

class MavlinkStreamCameraTrigger : public MavlinkStream
{
public:
	MAVLINK_STREAM_IDENTITY(MavlinkStreamCameraTrigger, "CAMERA_TRIGGER", MAVLINK_MSG_ID_CAMERA_TRIGGER)

	bool const_rate() override { return true; }

	unsigned get_size() override
	{
		return _camera_trigger_sub.advertised() ? mavlink_wire_size(MAVLINK_MSG_ID_CAMERA_TRIGGER_LEN) : 0;
	}

private:
	explicit MavlinkStreamCameraTrigger(MavlinkStreamLink *mavlink) : MavlinkStream(mavlink) {}

	static constexpr int num_cameras = 6;

	vEDO::Subscription _camera_trigger_sub{ORB_ID(camera_trigger)};
	vEDO::Subscription _camera_status_sub{ORB_ID(camera_status)};
	camera_status_s _camera_status{};
	int32_t _sequence{0};

	bool send() override
	{
		// The trigger, the capture commands and the control commands go out together or not at all.
		if (_mavlink->get_free_tx_buf() < mavlink_wire_size(MAVLINK_MSG_ID_CAMERA_TRIGGER_LEN)) {
			return false;
		}

		camera_trigger_s trigger;

		if (!_camera_trigger_sub.update(&trigger) || trigger.timestamp == 0 || trigger.feedback) {
			return false;
		}

		mavlink_camera_trigger_t msg{};
		msg.time_usec = trigger.timestamp;
		msg.seq = trigger.seq;
		mavlink_msg_camera_trigger_send_struct(_mavlink->get_channel(), &msg);

		_camera_status_sub.update(&_camera_status);

		for (int i = 0; i < num_cameras; i++) {
			const uint8_t camera = static_cast<uint8_t>(MAV_COMP_ID_CAMERA + i);
			vehicle_command_s capture{};
			capture.timestamp = hrt_absolute_time();
			capture.command = MAV_CMD_IMAGE_START_CAPTURE;
			capture.target_system = mavlink_system.sysid;
			capture.target_component = camera;
			capture.param3 = 1.0f;                           // one image
			capture.param4 = static_cast<float>(_sequence++); // its number
			capture.param5 = static_cast<double>(NAN);
			capture.param6 = static_cast<double>(NAN);
			capture.param7 = NAN;
			MavlinkCommandSender::instance().handle_vehicle_command(capture, _mavlink->get_channel());

			mavlink_command_long_t digicam{};
			digicam.target_system = _camera_status.active_sys_id;
			digicam.target_component = camera;
			digicam.command = MAV_CMD_DO_DIGICAM_CONTROL;
			digicam.param1 = NAN;
			digicam.param2 = NAN;
			digicam.param3 = NAN;
			digicam.param4 = NAN;
			digicam.param5 = 1.0f;                           // shoot
			digicam.param6 = NAN;
			digicam.param7 = NAN;
			mavlink_msg_command_long_send_struct(_mavlink->get_channel(), &digicam);
		}

		return true;
	}
};
