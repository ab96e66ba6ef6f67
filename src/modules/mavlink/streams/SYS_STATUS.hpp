/*
 * SYS_STATUS on any new vehicle_status, cpuload or battery_status record: sensor present, enabled
 * and health bits from health_report, processor load and the chosen battery.
 */
#pragma once

#include "stream_common.h"

#include <vEDO/SubscriptionMultiArray.hpp>
#include <vEDO/topics/battery_status.h>
#include <vEDO/topics/cpuload.h>
#include <vEDO/topics/health_report.h>
#include <vEDO/topics/vehicle_status.h>

#include <math.h>

// Condenses several topics into one summary message. News in the vehicle status, processor load or
// a battery triggers it; then the latest record of every topic is read, so the message is a full
// snapshot. apply() translates health components into sensor bits, gathered in one set for the
// normal fields and one for the extended fields, and a single battery is picked to stand for all.
class MavlinkStreamSysStatus : public MavlinkStream
{
public:
	MAVLINK_STREAM_IDENTITY(MavlinkStreamSysStatus, "SYS_STATUS", MAVLINK_MSG_ID_SYS_STATUS)

	unsigned get_size() override { return mavlink_wire_size(MAVLINK_MSG_ID_SYS_STATUS_LEN); }

private:
	explicit MavlinkStreamSysStatus(MavlinkStreamLink *mavlink) : MavlinkStream(mavlink) {}

	static constexpr int kBatteries = 3;

	// Health component bits of health_report.
	static constexpr uint64_t kAbsolutePressure = 0x2;
	static constexpr uint64_t kDifferentialPressure = 0x4;
	static constexpr uint64_t kGps = 0x8;
	static constexpr uint64_t kRemoteControl = 0x80;
	static constexpr uint64_t kMotorsEscs = 0x100;
	static constexpr uint64_t kLogging = 0x400;
	static constexpr uint64_t kBattery = 0x800;
	static constexpr uint64_t kAttitudeEstimate = 0x10000;
	static constexpr uint64_t kLocalPositionEstimate = 0x20000;
	static constexpr uint64_t kParachute = 0x4000000;
	static constexpr uint64_t kMagnetometer = 0x8000000;
	static constexpr uint64_t kAccel = 0x10000000;
	static constexpr uint64_t kGyro = 0x20000000;
	// The recovery-system bit of the extended sensor fields.
	static constexpr uint32_t kRecoverySystem = 1;

	vEDO::Subscription _status_sub{ORB_ID(vehicle_status)};
	vEDO::Subscription _cpuload_sub{ORB_ID(cpuload)};
	// Read along with the others but not a trigger: a change in health alone waits for news from
	// another topic.
	vEDO::Subscription _health_report{ORB_ID(health_report)};
	vEDO::SubscriptionMultiArray<battery_status_s, kBatteries> _battery_status_subs{ORB_ID::battery_status};

	// The three masks of the message, built up by apply(). The same sensor bit is used in each of
	// them.
	struct Bits {
		uint32_t present{0};
		uint32_t enabled{0};
		uint32_t health{0};
	};

	// Maps one health component to one sensor bit and only ever sets bits, so calls can come in
	// any order and share a Bits object.
	static void apply(const health_report_s &report, uint64_t component, uint32_t sensor, Bits &bits)
	{
		const uint64_t c = component & 0xffffffffu;
		const bool present = (report.health_is_present_flags & c) != 0;
		// A single warning or error, from the health or the arming checks, makes the component
		// unhealthy. One without flags counts as healthy even when it is absent.
		const bool healthy = ((report.health_warning_flags | report.health_error_flags
				       | report.arming_check_warning_flags | report.arming_check_error_flags) & c) == 0;

		if (present) {
			bits.present |= sensor;
		}

		if (healthy) {
			bits.health |= sensor;
		}

		// An absent component that is flagged still counts as enabled, so it shows up as enabled
		// but neither present nor healthy. An absent one without flags sets only its health bit.
		if (present || !healthy) {
			bits.enabled |= sensor;
		}
	}

	bool send() override
	{
		bool updated = _status_sub.updated() || _cpuload_sub.updated();

		for (int i = 0; i < kBatteries; i++) {
			// Collects news from any battery, including one that is not chosen below.
			updated |= _battery_status_subs[i].updated();
		}

		if (!updated) {
			return false;
		}

		// The results of copy() are not checked here or below; the zeroed records stand in for
		// topics without data. An empty health report yields no present or enabled bits.
		vehicle_status_s status{};
		_status_sub.copy(&status);
		cpuload_s cpuload{};
		_cpuload_sub.copy(&cpuload);
		health_report_s report{};
		_health_report.copy(&report);
		battery_status_s batteries[kBatteries] {};

		for (int i = 0; i < kBatteries; i++) {
			_battery_status_subs[i].copy(&batteries[i]);
		}

		// A connected battery beats one that is not, and a lower charge beats a higher one.
		int chosen = 0;

		// With charges 0.8, 0.3 and 0.5, all connected, index 1 wins. Equal charges keep the lower
		// index, and with none connected the choice stays 0, which the check of connected below
		// then catches.
		for (int i = 0; i < kBatteries; i++) {
			if (batteries[i].connected
			    && (!batteries[chosen].connected || batteries[i].remaining < batteries[chosen].remaining)) {
				chosen = i;
			}
		}

		Bits bits;
		Bits extended;

		// Each bit of the flags stands for a navigation state, so state 4 tests 0x10. The limit of
		// 64 comes first because a shift by 64 or more is undefined.
		if (status.nav_state < 64 && (report.can_arm_mode_flags & (1ull << status.nav_state))) {
			bits.health |= MAV_SYS_STATUS_PREARM_CHECK;
		}

		apply(report, kBattery, MAV_SYS_STATUS_SENSOR_BATTERY, bits);
		apply(report, kMotorsEscs, MAV_SYS_STATUS_SENSOR_MOTOR_OUTPUTS, bits);
		// The parachute goes to the extended set: its bit value 1 belongs to those fields and
		// would mean another sensor in the normal ones.
		apply(report, kParachute, kRecoverySystem, extended);
		apply(report, kAccel, MAV_SYS_STATUS_SENSOR_3D_ACCEL, bits);
		apply(report, kGyro, MAV_SYS_STATUS_SENSOR_3D_GYRO, bits);
		apply(report, kMagnetometer, MAV_SYS_STATUS_SENSOR_3D_MAG, bits);
		apply(report, kGps, MAV_SYS_STATUS_SENSOR_GPS, bits);
		apply(report, kRemoteControl, MAV_SYS_STATUS_SENSOR_RC_RECEIVER, bits);
		apply(report, kAttitudeEstimate, MAV_SYS_STATUS_SENSOR_ATTITUDE_STABILIZATION, bits);
		apply(report, kLocalPositionEstimate, MAV_SYS_STATUS_SENSOR_XY_POSITION_CONTROL, bits);
		// The attitude estimate is used a second time here, so the AHRS and attitude stabilization
		// bits always agree.
		apply(report, kAttitudeEstimate, MAV_SYS_STATUS_AHRS, bits);
		apply(report, kLogging, MAV_SYS_STATUS_LOGGING, bits);
		apply(report, kAbsolutePressure, MAV_SYS_STATUS_SENSOR_ABSOLUTE_PRESSURE, bits);
		apply(report, kDifferentialPressure, MAV_SYS_STATUS_SENSOR_DIFFERENTIAL_PRESSURE, bits);

		mavlink_sys_status_t msg{};
		msg.onboard_control_sensors_present = bits.present;
		msg.onboard_control_sensors_enabled = bits.enabled;
		msg.onboard_control_sensors_health = bits.health;
		msg.onboard_control_sensors_present_extended = extended.present;
		msg.onboard_control_sensors_enabled_extended = extended.enabled;
		msg.onboard_control_sensors_health_extended = extended.health;
		// A load of 0.5 is sent as 500, in tenths of a percent.
		msg.load = static_cast<uint16_t>(cpuload.load * 1000.0f);

		const battery_status_s &battery = batteries[chosen];

		if (battery.connected) {
			// Volts to millivolts: 15.5 becomes 15500. The current below is in hundredths of an
			// ampere, so 12.5 A becomes 1250.
			msg.voltage_battery = static_cast<uint16_t>(battery.voltage_v * 1000.0f);
			msg.current_battery = static_cast<int16_t>(battery.current_a * 100.0f);
			// Rounded up, so that a nearly empty battery at 0.001 still shows 1 percent and only
			// an empty one shows 0.
			msg.battery_remaining = static_cast<int8_t>(ceilf(battery.remaining * 100.0f));

		} else {
			// The values by which MAVLink marks voltage, current and charge as not known; zeros
			// would look like measurements.
			msg.voltage_battery = UINT16_MAX;
			msg.current_battery = -1;
			msg.battery_remaining = -1;
		}

		mavlink_msg_sys_status_send_struct(_mavlink->get_channel(), &msg);
		return true;
	}
};
