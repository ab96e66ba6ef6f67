/*
 * HIGHRES_IMU on a new record of the selected accelerometer's IMU: acceleration and rates less the
 * primary estimator's biases, the magnetic field less its bias, pressures, pressure altitude and
 * temperature, with a bit for each group of fields that is new.
 */
#pragma once

#include "stream_common.h"

#include <vEDO/SubscriptionMultiArray.hpp>
#include <vEDO/topics/differential_pressure.h>
#include <vEDO/topics/estimator_selector_status.h>
#include <vEDO/topics/estimator_sensor_bias.h>
#include <vEDO/topics/sensor_selection.h>
#include <vEDO/topics/vehicle_air_data.h>
#include <vEDO/topics/vehicle_imu.h>
#include <vEDO/topics/vehicle_magnetometer.h>

// The IMU paces the stream: without a new record from the selected accelerometer nothing is sent.
// The other sensors are added from their latest records, new or not, and fields_updated tells the
// two apart. The bias and magnetometer subscriptions change instance to follow the estimator, so a
// switch can affect later messages.
class MavlinkStreamHighresIMU : public MavlinkStream
{
public:
	MAVLINK_STREAM_IDENTITY(MavlinkStreamHighresIMU, "HIGHRES_IMU", MAVLINK_MSG_ID_HIGHRES_IMU)

	unsigned get_size() override { return mavlink_wire_size(MAVLINK_MSG_ID_HIGHRES_IMU_LEN); }

private:
	explicit MavlinkStreamHighresIMU(MavlinkStreamLink *mavlink) : MavlinkStream(mavlink) {}

	static constexpr int kImus = 4;
	static constexpr int kMagnetometers = 10;
	// fields_updated bits.
	static constexpr uint16_t kImuFields = 0x3F;         // accelerometer and gyroscope axes
	static constexpr uint16_t kImuAndMagFields = 0x1FF;  // and the magnetometer axes
	// Bits 9, 11 and 12; bit 10 between them is the differential pressure below, which comes from
	// another topic.
	static constexpr uint16_t kAirDataFields = 0x1A00;   // absolute pressure, pressure altitude, temperature
	static constexpr uint16_t kDiffPressureField = 0x400;

	vEDO::SubscriptionMultiArray<vehicle_imu_s, kImus> _vehicle_imu_subs{ORB_ID::vehicle_imu};
	vEDO::Subscription _estimator_sensor_bias_sub{ORB_ID(estimator_sensor_bias)};
	vEDO::Subscription _estimator_selector_status_sub{ORB_ID(estimator_selector_status)};
	vEDO::Subscription _sensor_selection_sub{ORB_ID(sensor_selection)};
	vEDO::Subscription _differential_pressure_sub{ORB_ID(differential_pressure)};
	vEDO::Subscription _magnetometer_sub{ORB_ID(vehicle_magnetometer)};
	vEDO::Subscription _air_data_sub{ORB_ID(vehicle_air_data)};

	bool send() override
	{
		sensor_selection_s selection{};
		_sensor_selection_sub.copy(&selection);
		vehicle_imu_s imu{};
		bool found = false;

		for (int i = 0; i < kImus; i++) {
			// The id is compared only after update() has filled imu. Records of other IMUs are
			// consumed and dropped here.
			if (_vehicle_imu_subs[i].update(&imu) && imu.accel_device_id == selection.accel_device_id) {
				found = true;
				break;
			}
		}

		if (!found) {
			return false;
		}

		uint16_t fields_updated = kImuFields;
		vehicle_magnetometer_s mag{};

		if (_magnetometer_sub.update(&mag)) {
			// A plain assignment is enough, as 0x1FF contains the bits of 0x3F. It has to stay
			// ahead of the |= steps below, whose bits it would erase.
			fields_updated = kImuAndMagFields;

		} else {
			// The last known field is still sent, but with its bits clear.
			_magnetometer_sub.copy(&mag);
		}

		estimator_selector_status_s selector;

		// The instance is switched before the bias is copied, so the bias below already comes from
		// the new primary estimator.
		if (_estimator_selector_status_sub.update(&selector)
		    && selector.primary_instance != _estimator_sensor_bias_sub.get_instance()) {
			_estimator_sensor_bias_sub.ChangeInstance(selector.primary_instance);
		}

		float accel_bias[3] {};
		float gyro_bias[3] {};
		float mag_bias[3] {};
		estimator_sensor_bias_s bias;

		// A bias is subtracted only if it was estimated for the very device whose data is sent; an
		// id of 0 matches nothing. If the estimator still reports another accelerometer,
		// accel_bias stays zero and the acceleration goes out uncorrected.
		if (_estimator_sensor_bias_sub.copy(&bias)) {
			for (int i = 0; i < 3; i++) {
				if (bias.accel_device_id != 0 && bias.accel_device_id == imu.accel_device_id) {
					accel_bias[i] = bias.accel_bias[i];
				}

				if (bias.gyro_device_id != 0 && bias.gyro_device_id == imu.gyro_device_id) {
					gyro_bias[i] = bias.gyro_bias[i];
				}

				if (bias.mag_device_id != 0 && bias.mag_device_id == mag.device_id) {
					mag_bias[i] = bias.mag_bias[i];
				}
			}

			// The current message keeps the magnetometer it has already read, without a bias; the
			// change takes effect with the next read.
			if (bias.mag_device_id != 0 && bias.mag_device_id != mag.device_id) {
				follow_magnetometer(bias.mag_device_id);
			}
		}

		vehicle_air_data_s air_data{};

		if (_air_data_sub.update(&air_data)) {
			fields_updated |= kAirDataFields;

		} else {
			_air_data_sub.copy(&air_data);
		}

		differential_pressure_s diff{};

		if (_differential_pressure_sub.update(&diff)) {
			fields_updated |= kDiffPressureField;

		} else {
			_differential_pressure_sub.copy(&diff);
		}

		// The IMU record holds increments over a time in microseconds, and the scale turns them
		// into rates. With 5000 us the scale is 200, so a step of 0.049 m/s becomes 9.8 m/s^2. A
		// zero interval gives scale 0 and avoids the division.
		const float accel_scale = imu.delta_velocity_dt > 0 ? 1e6f / static_cast<float>(imu.delta_velocity_dt) : 0.0f;
		const float gyro_scale = imu.delta_angle_dt > 0 ? 1e6f / static_cast<float>(imu.delta_angle_dt) : 0.0f;

		mavlink_highres_imu_t msg{};
		msg.time_usec = imu.timestamp_sample;
		msg.xacc = imu.delta_velocity[0] * accel_scale - accel_bias[0];
		msg.yacc = imu.delta_velocity[1] * accel_scale - accel_bias[1];
		msg.zacc = imu.delta_velocity[2] * accel_scale - accel_bias[2];
		msg.xgyro = imu.delta_angle[0] * gyro_scale - gyro_bias[0];
		msg.ygyro = imu.delta_angle[1] * gyro_scale - gyro_bias[1];
		msg.zgyro = imu.delta_angle[2] * gyro_scale - gyro_bias[2];
		msg.xmag = mag.magnetometer_ga[0] - mag_bias[0];
		msg.ymag = mag.magnetometer_ga[1] - mag_bias[1];
		msg.zmag = mag.magnetometer_ga[2] - mag_bias[2];
		// Pascal to hectopascal: 101325 Pa is sent as 1013.25. The differential pressure uses the
		// same factor.
		msg.abs_pressure = air_data.baro_pressure_pa * 0.01f;
		msg.diff_pressure = diff.differential_pressure_pa * 0.01f;
		msg.pressure_alt = air_data.baro_alt_meter;
		msg.temperature = air_data.ambient_temperature;
		msg.fields_updated = fields_updated;
		mavlink_msg_highres_imu_send_struct(_mavlink->get_channel(), &msg);
		return true;
	}

	// The estimator uses another magnetometer: read the instance with that device id from the
	// next message on.
	void follow_magnetometer(uint32_t device_id)
	{
		// Each instance is probed through a temporary subscription, so _magnetometer_sub stays as
		// it is until a match is found. If no instance has the id, the stream goes on with its
		// present magnetometer.
		for (uint8_t i = 0; i < kMagnetometers; i++) {
			vEDO::Subscription candidate{ORB_ID(vehicle_magnetometer), i};
			vehicle_magnetometer_s mag;

			if (candidate.copy(&mag) && mag.device_id == device_id) {
				_magnetometer_sub.ChangeInstance(i);
				return;
			}
		}
	}
};
