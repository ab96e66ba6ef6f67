/*
 * MAG_CAL_REPORT after a parameter update: the stored calibration of each calibrated
 * magnetometer that published since.
 */
#pragma once

#include "stream_common.h"

#include <lib/sensor_calibration/Magnetometer.hpp>
#include <vEDO/SubscriptionMultiArray.hpp>
#include <vEDO/topics/parameter_update.h>
#include <vEDO/topics/sensor_mag.h>

// Reports stored magnetometer calibrations, triggered by parameter changes and not by sensor data.
// The sensor records serve only to learn which device sits behind each instance; the calibration
// is then looked up by device id. One call sends up to one message per instance, which is why
// get_size() scales with the advertised count.
class MavlinkStreamMagCalReport : public MavlinkStream
{
public:
	MAVLINK_STREAM_IDENTITY(MavlinkStreamMagCalReport, "MAG_CAL_REPORT", MAVLINK_MSG_ID_MAG_CAL_REPORT)

	unsigned get_size() override
	{
		return mavlink_wire_size(MAVLINK_MSG_ID_MAG_CAL_REPORT_LEN) * static_cast<unsigned>(_sensor_mag_subs.advertised_count());
	}

private:
	explicit MavlinkStreamMagCalReport(MavlinkStreamLink *mavlink) : MavlinkStream(mavlink) {}

	static constexpr uint8_t MAX_SENSOR_COUNT = 4;
	static constexpr uint8_t kMagCalSuccess = 4;

	vEDO::SubscriptionMultiArray<sensor_mag_s, MAX_SENSOR_COUNT> _sensor_mag_subs{ORB_ID::sensor_mag};
	vEDO::Subscription _parameter_update_sub{ORB_ID(parameter_update)};

	bool send() override
	{
		if (!_parameter_update_sub.updated()) {
			return false;
		}

		parameter_update_s update;
		// Consumes the notification, so the next call returns early until parameters change again.
		// An instance skipped below is not retried before then.
		_parameter_update_sub.update(&update);
		bool sent = false;

		for (uint8_t i = 0; i < MAX_SENSOR_COUNT; i++) {
			sensor_mag_s mag;

			// update() comes first because mag is uninitialised until it succeeds. A device id of
			// 0 names no sensor, so there is no calibration to look up.
			if (!_sensor_mag_subs[i].update(&mag) || mag.device_id == 0) {
				continue;
			}

			const calibration::Magnetometer cal{mag.device_id};

			if (!cal.calibrated()) {
				continue;
			}

			mavlink_mag_cal_report_t msg{};
			msg.compass_id = i;
			msg.cal_status = kMagCalSuccess;
			msg.ofs_x = cal.offset()(0);
			msg.ofs_y = cal.offset()(1);
			msg.ofs_z = cal.offset()(2);
			// The diagonal and the upper triangle of the 3 x 3 scale matrix are sent, six values
			// in all; the elements below the diagonal have no field in the message.
			msg.diag_x = cal.scale()(0, 0);
			msg.diag_y = cal.scale()(1, 1);
			msg.diag_z = cal.scale()(2, 2);
			msg.offdiag_x = cal.scale()(0, 1);
			msg.offdiag_y = cal.scale()(0, 2);
			msg.offdiag_z = cal.scale()(1, 2);
			msg.orientation_confidence = 1.0f;
			msg.old_orientation = static_cast<uint8_t>(cal.rotation_enum());
			// Both orientation fields carry the stored rotation, so the report shows no change of
			// orientation.
			msg.new_orientation = msg.old_orientation;
			msg.scale_factor = 1.0f;
			mavlink_msg_mag_cal_report_send_struct(_mavlink->get_channel(), &msg);
			sent = true;
		}

		return sent;
	}
};
