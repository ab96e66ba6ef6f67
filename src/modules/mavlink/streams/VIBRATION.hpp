/*
 * VIBRATION on a new IMU status of any of 3 IMUs: the vibration metrics of the selected
 * accelerometer's IMU and the summed clipping counters of each IMU.
 */
#pragma once

#include "stream_common.h"

#include <vEDO/SubscriptionMultiArray.hpp>
#include <vEDO/topics/sensor_selection.h>
#include <vEDO/topics/vehicle_imu_status.h>

// Reports the vibration of one IMU but the clipping of three. send() first checks every instance
// for news, then takes the latest record of each, so one fresh IMU is enough to send a complete
// message. The sensor selection only decides whose metrics are used and does not trigger sending.
class MavlinkStreamVibration : public MavlinkStream
{
public:
	MAVLINK_STREAM_IDENTITY(MavlinkStreamVibration, "VIBRATION", MAVLINK_MSG_ID_VIBRATION)

	unsigned get_size() override
	{
		return _sensor_selection_sub.advertised() && _vehicle_imu_status_subs.advertised_count() > 0
		       ? mavlink_wire_size(MAVLINK_MSG_ID_VIBRATION_LEN) : 0;
	}

private:
	explicit MavlinkStreamVibration(MavlinkStreamLink *mavlink) : MavlinkStream(mavlink) {}

	static constexpr int kImus = 3;

	vEDO::Subscription _sensor_selection_sub{ORB_ID(sensor_selection)};
	vEDO::SubscriptionMultiArray<vehicle_imu_status_s, kImus> _vehicle_imu_status_subs{ORB_ID::vehicle_imu_status};

	bool send() override
	{
		bool updated = false;

		for (int i = 0; i < kImus; i++) {
			updated |= _vehicle_imu_status_subs[i].updated();
		}

		if (!updated) {
			return false;
		}

		vehicle_imu_status_s status[kImus] {};

		for (int i = 0; i < kImus; i++) {
			_vehicle_imu_status_subs[i].update(&status[i]);
			// Also fills the records of IMUs without news, whose clipping counters would otherwise
			// go out as 0.
			_vehicle_imu_status_subs[i].copy(&status[i]);
		}

		mavlink_vibration_t msg{};
		msg.time_usec = hrt_absolute_time();
		sensor_selection_s selection;

		// An id of 0 must not be searched for: it would match the zeroed record of an absent IMU.
		if (_sensor_selection_sub.copy(&selection) && selection.accel_device_id != 0) {
			for (const vehicle_imu_status_s &s : status) {
				// Matched by device id, as the selection names no instance index. Without a match
				// the three metrics stay 0.
				if (s.accel_device_id == selection.accel_device_id) {
					// The three fields carry coning, gyro and accelerometer metrics, not the x, y
					// and z axes.
					msg.vibration_x = s.delta_angle_coning_metric;
					msg.vibration_y = s.gyro_vibration_metric;
					msg.vibration_z = s.accel_vibration_metric;
					break;
				}
			}
		}

		uint32_t *const clipping[kImus] = {&msg.clipping_0, &msg.clipping_1, &msg.clipping_2};

		for (int i = 0; i < kImus; i++) {
			*clipping[i] = status[i].accel_clipping[0] + status[i].accel_clipping[1] + status[i].accel_clipping[2];
		}

		mavlink_msg_vibration_send_struct(_mavlink->get_channel(), &msg);
		return true;
	}
};
