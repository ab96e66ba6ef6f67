/*
 * SCALED_IMU, SCALED_IMU2 and SCALED_IMU3: the raw IMU and magnetometer of instance 0, 1 and 2 in
 * milli-g, mrad/s and milligauss, with the sensor temperature, on a new record of either.
 */
#pragma once

#include "stream_common.h"
#include "stream_units.h"

#include <vEDO/topics/sensor_mag.h>
#include <vEDO/topics/vehicle_imu.h>
#include <vEDO/topics/vehicle_imu_status.h>

#include <math.h>

namespace scaled_imu
{

// m/s^2 to g (1 / 9.80665, cut to 8 digits).
static constexpr double kGPerMs2 = 0.10197162;

/* A temperature in degC as cdegC, limited to 16 bits; 0 is reserved for "no temperature", so a
 * measured 0 is sent as 1. NaN: 0. */
inline int16_t temperature_cdeg(float t)
{
	// Infinity is treated like NaN. Returning here also keeps such values out of the integer
	// conversion.
	if (!isfinite(t)) {
		return 0;
	}

	// 25.37 becomes 2537. The test comes after rounding, so 0.004, which rounds to 0, is sent as 1
	// too.
	const int16_t cdeg = stream_units::rounded_i16(t * 100.0f);
	return cdeg == 0 ? 1 : cdeg;
}

// Carries the converted values from build() to send() without a tie to one of the three message
// types. The zero defaults are what goes out for a missing record.
struct Message {
	uint32_t time_boot_ms{0};
	int16_t acc[3] {};
	int16_t gyro[3] {};
	int16_t mag[3] {};
	int16_t temperature{0};
};

/* The message from the records present (null when missing). */
inline Message build(const vehicle_imu_s *imu, const vehicle_imu_status_s *imu_status, const sensor_mag_s *mag)
{
	Message m;
	// NaN stands for "not found yet", so that the sources below can be tried in order:
	// accelerometer, gyro, magnetometer.
	float temperature = NAN;

	if (imu != nullptr) {
		m.time_boot_ms = static_cast<uint32_t>(imu->timestamp / 1000);
		// In double: the truncation then depends on the record's values only.
		const double accel_scale = imu->delta_velocity_dt > 0 ? 1e6 / imu->delta_velocity_dt : 0.0;
		// The interval is in microseconds: 4000 gives a scale of 250, so 0.015625 rad becomes
		// 3.90625 rad/s and is sent as 3906 mrad/s. An interval of 0 gives scale 0, hence zero
		// rates instead of a division by zero.
		const double gyro_scale = imu->delta_angle_dt > 0 ? 1e6 / imu->delta_angle_dt : 0.0;

		for (int i = 0; i < 3; i++) {
			// Velocity change to acceleration to milli-g: 0.0390625 m/s in 4000 us is 9.765625
			// m/s^2, about 995.8 milli-g, cut to 995.
			m.acc[i] = static_cast<int16_t>(imu->delta_velocity[i] * accel_scale * 1000.0 * kGPerMs2);
			m.gyro[i] = static_cast<int16_t>(imu->delta_angle[i] * gyro_scale * 1000.0);
		}

		// The status counts only together with an IMU record; on its own it is ignored.
		if (imu_status != nullptr) {
			temperature = isfinite(imu_status->temperature_accel) ? imu_status->temperature_accel
				      : imu_status->temperature_gyro;
		}
	}

	if (mag != nullptr) {
		// 0 means that no IMU time was set, so the magnetometer's time is used only as a
		// substitute.
		if (m.time_boot_ms == 0) {
			m.time_boot_ms = static_cast<uint32_t>(mag->timestamp / 1000);
		}

		// Gauss to milligauss, cut toward zero: 0.25 becomes 250.
		m.mag[0] = static_cast<int16_t>(mag->x * 1000.0f);
		m.mag[1] = static_cast<int16_t>(mag->y * 1000.0f);
		m.mag[2] = static_cast<int16_t>(mag->z * 1000.0f);

		// Last resort, when the IMU gave no finite temperature. If this one is not finite either,
		// the message carries 0.
		if (!isfinite(temperature)) {
			temperature = mag->temperature;
		}
	}

	m.temperature = temperature_cdeg(temperature);
	return m;
}

} // namespace scaled_imu

// One implementation for three messages: N picks the sensor instance as well as the message name
// and id. send() gathers the latest records, scaled_imu::build() converts them, and send_message()
// chooses the wire type.
template<int N>
class MavlinkStreamScaledIMUN : public MavlinkStream
{
public:
	static_assert(N >= 0 && N <= 2, "three instances");

	MAVLINK_STREAM_IDENTITY(MavlinkStreamScaledIMUN<N>, N == 0 ? "SCALED_IMU" : N == 1 ? "SCALED_IMU2" : "SCALED_IMU3",
				N == 0 ? MAVLINK_MSG_ID_SCALED_IMU : N == 1 ? MAVLINK_MSG_ID_SCALED_IMU2 : MAVLINK_MSG_ID_SCALED_IMU3)

	// The three messages have the same layout.
	unsigned get_size() override
	{
		// One of the two sensors is enough; the status topic does not count, as it cannot trigger
		// a message.
		return _vehicle_imu_sub.advertised() || _sensor_mag_sub.advertised()
		       ? mavlink_wire_size(MAVLINK_MSG_ID_SCALED_IMU_LEN) : 0;
	}

private:
	explicit MavlinkStreamScaledIMUN(MavlinkStreamLink *mavlink) : MavlinkStream(mavlink) {}

	vEDO::Subscription _vehicle_imu_sub{ORB_ID(vehicle_imu), N};
	vEDO::Subscription _vehicle_imu_status_sub{ORB_ID(vehicle_imu_status), N};
	vEDO::Subscription _sensor_mag_sub{ORB_ID(sensor_mag), N};

	bool send() override
	{
		if (!_vehicle_imu_sub.updated() && !_sensor_mag_sub.updated()) {
			return false;
		}

		vehicle_imu_s imu;
		vehicle_imu_status_s status;
		sensor_mag_s mag;
		// The results are ignored, since copy() below decides what is present and also delivers
		// records that are not new. A new magnetometer record is thus sent with the last known IMU
		// values, and the other way round.
		_vehicle_imu_sub.update(&imu);
		_sensor_mag_sub.update(&mag);
		const bool have_imu = _vehicle_imu_sub.copy(&imu);
		const bool have_status = _vehicle_imu_status_sub.copy(&status);
		const bool have_mag = _sensor_mag_sub.copy(&mag);
		const scaled_imu::Message m = scaled_imu::build(have_imu ? &imu : nullptr, have_status ? &status : nullptr,
					      have_mag ? &mag : nullptr);

		mavlink_scaled_imu_t msg{};
		msg.time_boot_ms = m.time_boot_ms;
		msg.xacc = m.acc[0];
		msg.yacc = m.acc[1];
		msg.zacc = m.acc[2];
		msg.xgyro = m.gyro[0];
		msg.ygyro = m.gyro[1];
		msg.zgyro = m.gyro[2];
		msg.xmag = m.mag[0];
		msg.ymag = m.mag[1];
		msg.zmag = m.mag[2];
		msg.temperature = m.temperature;
		send_message(msg);
		return true;
	}

	// The fields are filled once, in the first message's type, and copied byte for byte for the
	// other two. The assertions compare sizes only, so the field order must match as well.
	void send_message(const mavlink_scaled_imu_t &m)
	{
		if (N == 0) {
			mavlink_msg_scaled_imu_send_struct(_mavlink->get_channel(), &m);

		} else if (N == 1) {
			mavlink_scaled_imu2_t msg2{};
			static_assert(sizeof(msg2) == sizeof(m), "the same layout");
			memcpy(&msg2, &m, sizeof(m));
			mavlink_msg_scaled_imu2_send_struct(_mavlink->get_channel(), &msg2);

		} else {
			mavlink_scaled_imu3_t msg3{};
			static_assert(sizeof(msg3) == sizeof(m), "the same layout");
			memcpy(&msg3, &m, sizeof(m));
			mavlink_msg_scaled_imu3_send_struct(_mavlink->get_channel(), &msg3);
		}
	}
};

using MavlinkStreamScaledIMU = MavlinkStreamScaledIMUN<0>;
using MavlinkStreamScaledIMU2 = MavlinkStreamScaledIMUN<1>;
using MavlinkStreamScaledIMU3 = MavlinkStreamScaledIMUN<2>;
