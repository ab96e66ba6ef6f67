/*
 * A healthy multicopter standing on the ground, as the commander's inputs see it: one calibrated
 * IMU, magnetometer and barometer, a valid estimate at lat 46.5, lon 6.6 (400 m), a connected
 * battery, a light CPU load, and sticks at will. Published again before each commander cycle by
 * the commander's tests and benchmark. Sets the parameters it needs when built.
 */
#pragma once

#include <drivers/drv_hrt.h>
#include <lib/parameters/param.h>
#include <vEDO/Publication.hpp>
#include <vEDO/PublicationMulti.hpp>
#include <vEDO/topics/battery_status.h>
#include <vEDO/topics/cpuload.h>
#include <vEDO/topics/estimator_status.h>
#include <vEDO/topics/manual_control_setpoint.h>
#include <vEDO/topics/sensor_accel.h>
#include <vEDO/topics/sensor_baro.h>
#include <vEDO/topics/sensor_gyro.h>
#include <vEDO/topics/sensor_mag.h>
#include <vEDO/topics/vehicle_angular_velocity.h>
#include <vEDO/topics/vehicle_attitude.h>
#include <vEDO/topics/vehicle_global_position.h>
#include <vEDO/topics/vehicle_land_detected.h>
#include <vEDO/topics/vehicle_local_position.h>

#include <stdint.h>

namespace commander_test
{

// The argument type picks the overload, and param_set() reads through the pointer, so it must
// match the parameter's stored type. A double such as 0.5 is ambiguous between the two and does
// not compile; write 0.5f.
inline void set_param(const char *name, int32_t value) { param_set(param_find(name), &value); }
inline void set_param(const char *name, float value) { param_set(param_find(name), &value); }

/* A healthy multicopter on the ground, published again before each cycle. */
class Vehicle
{
public:
	// The same ids appear in the calibration parameters, the sensor records and the estimator
	// status. They have to agree, or the vehicle would show sensors that are uncalibrated or not
	// the ones the estimator uses.
	static constexpr uint32_t kAccel = 0x2a0011;
	static constexpr uint32_t kGyro = 0x2a0021;
	static constexpr uint32_t kMag = 0x0c0141;
	static constexpr uint32_t kBaro = 0x4c0131;

	Vehicle()
	{
		// The cast is required: an unsigned argument converts equally well to int32_t and float,
		// so the call would be ambiguous.
		set_param("CAL_ACC0_ID", static_cast<int32_t>(kAccel));
		set_param("CAL_GYRO0_ID", static_cast<int32_t>(kGyro));
		set_param("CAL_MAG0_ID", static_cast<int32_t>(kMag));
		set_param("CAL_MAG0_PRIO", 50);
		set_param("CBRK_SUPPLY_CHK", 671943); // no power module on the bench
		set_param("MAV_TYPE", 2);
	}

	// Sends one consistent snapshot in which the records share a single timestamp. Call it again
	// whenever the clock has moved on, or the inputs grow old. The landed state is not part of it
	// and needs publishLandDetected().
	void publish()
	{
		const hrt_abstime now = hrt_absolute_time();
		_accel.publish(sample<sensor_accel_s>(kAccel, now));
		_gyro.publish(sample<sensor_gyro_s>(kGyro, now));
		_mag.publish(sample<sensor_mag_s>(kMag, now));
		_baro.publish(sample<sensor_baro_s>(kBaro, now));

		estimator_status_s estimator{};
		estimator.timestamp = now;
		estimator.accel_device_id = kAccel;
		estimator.gyro_device_id = kGyro;
		estimator.mag_device_id = kMag;
		estimator.baro_device_id = kBaro;
		estimator.control_mode_flags = 1u << 2;
		_estimator.publish(estimator);

		// Clearing position_valid stops these two topics, so the last records age instead of being
		// marked invalid. To send a position that is present but invalid, keep it set and change
		// the flags in lpos or gpos.
		if (position_valid) {
			lpos.timestamp = now;
			_lpos.publish(lpos);
			gpos.timestamp = now;
			_gpos.publish(gpos);
		}

		vehicle_attitude_s att{};
		att.timestamp = now;
		// With the other elements zero this is the identity rotation, meaning level and facing
		// north. An all-zero quaternion would not be a rotation.
		att.q[0] = 1.f;
		_attitude.publish(att);
		vehicle_angular_velocity_s rates{};
		rates.timestamp = now;
		_rates.publish(rates);

		battery_status_s battery{};
		battery.timestamp = now;
		// Unlike position and sticks, a disconnected battery is still published, with its flag
		// false.
		battery.connected = battery_connected;
		battery.remaining = 0.9f;
		_battery.publish(battery);
		cpuload_s load{};
		load.timestamp = now;
		load.load = cpu_load;
		load.ram_usage = 0.4f;
		_cpuload.publish(load);

		if (sticks_valid) {
			sticks.timestamp = now;
			// The flag is forced on at each call, so a test that sets sticks.valid to false has no
			// effect here; clear sticks_valid to silence the sticks.
			sticks.valid = true;
			_sticks.publish(sticks);
		}
	}

	// The three flags move together, so the vehicle is either fully on the ground or fully in the
	// air, with no state in between.
	void publishLandDetected(bool landed)
	{
		vehicle_land_detected_s land{};
		land.timestamp = hrt_absolute_time();
		land.landed = landed;
		land.maybe_landed = landed;
		land.ground_contact = landed;
		_land.publish(land);
	}

	// Tests change these members between cycles. The values persist, since publish() refreshes
	// just the timestamps and the sticks' valid flag.
	float cpu_load{0.3f};
	bool position_valid{true};
	bool sticks_valid{true};
	bool battery_connected{true};
	manual_control_setpoint_s sticks{};
	vehicle_local_position_s lpos{initialLocalPosition()};
	vehicle_global_position_s gpos{initialGlobalPosition()};

private:
	static vehicle_local_position_s initialLocalPosition()
	{
		vehicle_local_position_s l{};
		l.xy_valid = l.z_valid = l.v_xy_valid = l.v_z_valid = true;
		l.xy_global = l.z_global = true;
		// The local origin equals the global position below, including the 400 m altitude, which
		// fits the zero local coordinates left by the initialiser. Change both functions together,
		// or the two topics contradict each other.
		l.ref_lat = 46.5;
		l.ref_lon = 6.6;
		l.ref_alt = 400.f;
		l.eph = 0.5f;
		l.epv = 0.5f;
		l.evh = 0.1f;
		return l;
	}

	static vehicle_global_position_s initialGlobalPosition()
	{
		vehicle_global_position_s g{};
		g.lat = 46.5;
		g.lon = 6.6;
		g.alt = 400.f;
		g.lat_lon_valid = g.alt_valid = true;
		g.eph = 0.5f;
		g.epv = 0.5f;
		return g;
	}

	// Works for record types that have timestamp and device_id. The measurements stay zero, so
	// these records show a sensor that is present and fresh rather than realistic values.
	template<typename T>
	static T sample(uint32_t device_id, hrt_abstime now)
	{
		T s{};
		s.timestamp = now;
		s.device_id = device_id;
		return s;
	}

	vEDO::PublicationMulti<sensor_accel_s> _accel{ORB_ID(sensor_accel)};
	vEDO::PublicationMulti<sensor_gyro_s> _gyro{ORB_ID(sensor_gyro)};
	vEDO::PublicationMulti<sensor_mag_s> _mag{ORB_ID(sensor_mag)};
	vEDO::PublicationMulti<sensor_baro_s> _baro{ORB_ID(sensor_baro)};
	vEDO::PublicationMulti<estimator_status_s> _estimator{ORB_ID(estimator_status)};
	vEDO::Publication<vehicle_local_position_s> _lpos{ORB_ID(vehicle_local_position)};
	vEDO::Publication<vehicle_global_position_s> _gpos{ORB_ID(vehicle_global_position)};
	vEDO::Publication<vehicle_attitude_s> _attitude{ORB_ID(vehicle_attitude)};
	vEDO::Publication<vehicle_angular_velocity_s> _rates{ORB_ID(vehicle_angular_velocity)};
	vEDO::PublicationMulti<battery_status_s> _battery{ORB_ID(battery_status)};
	vEDO::Publication<cpuload_s> _cpuload{ORB_ID(cpuload)};
	vEDO::Publication<manual_control_setpoint_s> _sticks{ORB_ID(manual_control_setpoint)};
	vEDO::Publication<vehicle_land_detected_s> _land{ORB_ID(vehicle_land_detected)};
};

} // namespace commander_test
