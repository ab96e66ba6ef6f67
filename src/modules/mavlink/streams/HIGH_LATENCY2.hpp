/*
 * HIGH_LATENCY2: one compact message for slow, expensive links (a satellite modem), minutes apart.
 * Between messages the fast-changing values (airspeed, climb rate, accuracies, ground speed,
 * temperature, throttle, wind, batteries) are condensed into running averages or maxima, so a
 * message describes the whole time since the last one; the statistics restart with every
 * message, and every 60 s while the link may not transmit.
 *
 * Constant rate: the link's rate multiplier does not apply.
 */
#pragma once

#include "stream_common.h"
#include "stream_units.h"
#include "../simple_analyzer.h"
#include <lib/mode_util/vyr_custom_mode.h>

#include <matrix/math.hpp>
#include <vEDO/topics/airspeed.h>
#include <vEDO/topics/battery_status.h>
#include <vEDO/topics/estimator_selector_status.h>
#include <vEDO/topics/estimator_status.h>
#include <vEDO/topics/failsafe_flags.h>
#include <vEDO/topics/geofence_result.h>
#include <vEDO/topics/health_report.h>
#include <vEDO/topics/mission_result.h>
#include <vEDO/topics/position_controller_status.h>
#include <vEDO/topics/sensor_gps.h>
#include <vEDO/topics/tecs_status.h>
#include <vEDO/topics/vehicle_air_data.h>
#include <vEDO/topics/vehicle_attitude.h>
#include <vEDO/topics/vehicle_attitude_setpoint.h>
#include <vEDO/topics/vehicle_global_position.h>
#include <vEDO/topics/vehicle_local_position.h>
#include <vEDO/topics/vehicle_status.h>
#include <vEDO/topics/vehicle_thrust_setpoint.h>
#include <vEDO/topics/wind.h>

#include <initializer_list>
#include <math.h>

namespace high_latency
{

// HL_FAILURE_FLAG bits.
static constexpr uint16_t kFailureGps = 0x1;
// Raised when the confidence of the latest airspeed record is below 0.95.
static constexpr uint16_t kFailureDifferentialPressure = 0x2;
static constexpr uint16_t kFailureAbsolutePressure = 0x4;
static constexpr uint16_t kFailureAccel = 0x8;
static constexpr uint16_t kFailureGyro = 0x10;
static constexpr uint16_t kFailureMag = 0x20;
static constexpr uint16_t kFailureBattery = 0x80;
static constexpr uint16_t kFailureRcReceiver = 0x100;
static constexpr uint16_t kFailureOffboardLink = 0x200;
static constexpr uint16_t kFailureEngine = 0x400;
static constexpr uint16_t kFailureGeofence = 0x800;
// Raised for filter faults and also, together with kFailureGps, for failed GPS checks.
static constexpr uint16_t kFailureEstimator = 0x1000;
static constexpr uint16_t kFailureMission = 0x2000;

// Health components of health_report.
static constexpr uint64_t kHealthAbsolutePressure = 0x2;
// This and the other health constants lie in the low 32 bits, the part of the error flags that
// fill_from_latest() keeps.
static constexpr uint64_t kHealthMagnetometer = 0x8000000;
static constexpr uint64_t kHealthAccel = 0x10000000;
static constexpr uint64_t kHealthGyro = 0x20000000;

// The motor failure bit of the failure detector.
static constexpr uint16_t kFailureDetectorMotor = 0x80;

static constexpr hrt_abstime kSilentRestartUs = 60000000;

// Sizes both the battery statistics and the array of battery subscriptions, which share their
// index.
static constexpr int kBatteries = battery_status_s::MAX_INSTANCES;

/* The running statistics of the message: nine analyzers and one per battery. */
struct Statistics {
	struct Battery {
		SimpleAnalyzer analyzer{SimpleAnalyzer::AVERAGE};
		// Not touched by reset(): it describes the latest record, not the period. Both
		// update_data() and fill_from_latest() write it.
		bool connected{false};
	};

	SimpleAnalyzer airspeed{SimpleAnalyzer::AVERAGE};
	SimpleAnalyzer airspeed_sp{SimpleAnalyzer::AVERAGE};
	// Fed with the magnitude of the vertical speed, so the maximum covers climbing and sinking
	// alike.
	SimpleAnalyzer climb_rate{SimpleAnalyzer::MAX};
	SimpleAnalyzer eph{SimpleAnalyzer::MAX};
	SimpleAnalyzer epv{SimpleAnalyzer::MAX};
	SimpleAnalyzer groundspeed{SimpleAnalyzer::AVERAGE};
	SimpleAnalyzer temperature{SimpleAnalyzer::AVERAGE};
	SimpleAnalyzer throttle{SimpleAnalyzer::AVERAGE};
	SimpleAnalyzer windspeed{SimpleAnalyzer::AVERAGE};
	Battery batteries[kBatteries];
	hrt_abstime last_reset_time{0};

	// An analyzer added to the struct must be listed here and in any_samples(); otherwise its
	// samples would run on across messages or would not trigger one.
	void reset(hrt_abstime t)
	{
		for (SimpleAnalyzer *a : {&airspeed, &airspeed_sp, &climb_rate, &eph, &epv, &groundspeed, &temperature, &throttle,
					  &windspeed}) {
			a->reset();
		}

		for (Battery &b : batteries) {
			b.analyzer.reset();
		}

		last_reset_time = t;
	}

	/* While nothing is sent: the statistics restart once 60 s passed since the last restart. */
	void restart_if_stale(hrt_abstime t)
	{
		// With the last restart at 100 s, the first call later than 160 s restarts the statistics;
		// a call at exactly 160 s does not.
		if (t > last_reset_time + kSilentRestartUs) {
			reset(t);
		}
	}

	// One valid analyzer is enough to make send() transmit, even if no other topic has a new
	// record.
	bool any_samples() const
	{
		for (const SimpleAnalyzer *a : {&airspeed, &airspeed_sp, &climb_rate, &eph, &epv, &groundspeed, &temperature,
						&throttle, &windspeed}) {
			if (a->valid()) {
				return true;
			}
		}

		for (const Battery &b : batteries) {
			if (b.analyzer.valid()) {
				return true;
			}
		}

		return false;
	}

	/* The remaining charge of the battery to show (percent), -1 when it is not connected. */
	int8_t battery_percent() const
	{
		// Battery 0 is the starting choice, and another one replaces it only if it is connected,
		// has samples and its average is not higher. With averages of 0.75 and 0.5 battery 1 is
		// chosen; on equal averages the higher index wins.
		int chosen = 0;

		for (int i = 1; i < kBatteries; i++) {
			const Battery &b = batteries[i];

			if (b.connected && b.analyzer.valid()
			    && b.analyzer.get() * 100.0f <= batteries[chosen].analyzer.get() * 100.0f) {
				chosen = i;
			}
		}

		if (!batteries[chosen].connected) {
			return -1;
		}

		int8_t percent;
		batteries[chosen].analyzer.get_scaled(percent, 100.0f);
		return percent;
	}
};

/* An angle in radians as the message's heading unit: degrees / 2 in [0, 180). */
inline uint8_t half_degrees(float rad)
{
	// Halving lets a full circle fit into one byte: -1.5 rad wraps to about 274.06 degrees and is
	// sent as 137. The cast drops the fraction, so the resolution is 2 degrees.
	return static_cast<uint8_t>(stream_units::wrapped_degrees(rad) * 0.5f);
}

} // namespace high_latency

// Two paths share the statistics: update_data() adds samples from new records, and send() turns
// them into one message and restarts them. The topics sampled by update_data() are read in send()
// with copy() only, so that their new records stay available to the sampling. Other topics are
// polled with update() in send(), where a new record is itself a reason to transmit.
class MavlinkStreamHighLatency2 : public MavlinkStream
{
public:
	MAVLINK_STREAM_IDENTITY(MavlinkStreamHighLatency2, "HIGH_LATENCY2", MAVLINK_MSG_ID_HIGH_LATENCY2)

	bool const_rate() override { return true; }

	unsigned get_size() override { return mavlink_wire_size(MAVLINK_MSG_ID_HIGH_LATENCY2_LEN); }

	void update_silent(const hrt_abstime &t) override
	{
		// Sampling goes on while the link is silent, so the first message after the silence has
		// recent statistics. The stale check follows it and may discard the sample just added.
		update_data();
		_stats.restart_if_stale(t);
	}

private:
	explicit MavlinkStreamHighLatency2(MavlinkStreamLink *mavlink) : MavlinkStream(mavlink)
	{
		// Starts the 60 s period at the time of construction instead of at zero.
		_stats.reset(hrt_absolute_time());
	}

	vEDO::Subscription _vehicle_thrust_setpoint_0_sub{ORB_ID(vehicle_thrust_setpoint), 0};
	vEDO::Subscription _vehicle_thrust_setpoint_1_sub{ORB_ID(vehicle_thrust_setpoint), 1};
	vEDO::Subscription _airspeed_sub{ORB_ID(airspeed)};
	vEDO::Subscription _attitude_sub{ORB_ID(vehicle_attitude)};
	vEDO::Subscription _attitude_sp_sub{ORB_ID(vehicle_attitude_setpoint)};
	vEDO::Subscription _estimator_selector_status_sub{ORB_ID(estimator_selector_status)};
	vEDO::Subscription _estimator_status_sub{ORB_ID(estimator_status)};
	vEDO::Subscription _pos_ctrl_status_sub{ORB_ID(position_controller_status)};
	vEDO::Subscription _geofence_sub{ORB_ID(geofence_result)};
	vEDO::Subscription _global_pos_sub{ORB_ID(vehicle_global_position)};
	vEDO::Subscription _local_pos_sub{ORB_ID(vehicle_local_position)};
	vEDO::Subscription _gps_sub{ORB_ID(vehicle_gps_position)};
	vEDO::Subscription _mission_result_sub{ORB_ID(mission_result)};
	vEDO::Subscription _status_sub{ORB_ID(vehicle_status)};
	vEDO::Subscription _failsafe_flags_sub{ORB_ID(failsafe_flags)};
	vEDO::Subscription _tecs_status_sub{ORB_ID(tecs_status)};
	vEDO::Subscription _wind_sub{ORB_ID(wind)};
	vEDO::Subscription _health_report_sub{ORB_ID(health_report)};
	vEDO::Subscription _vehicle_air_data_sub{ORB_ID(vehicle_air_data)};
	// The instances are written out one by one, so a change of MAX_INSTANCES needs a matching
	// change in this list.
	vEDO::Subscription _battery_subs[high_latency::kBatteries] {
		vEDO::Subscription{ORB_ID(battery_status), 0}, vEDO::Subscription{ORB_ID(battery_status), 1},
		vEDO::Subscription{ORB_ID(battery_status), 2}};

	high_latency::Statistics _stats;
	hrt_abstime _last_update_time{0};
	// Passed to each analyzer with its sample; updated at the start of update_data(), before any
	// sample is added.
	float _update_rate_filtered{0.0f};

	void update_data() override
	{
		const hrt_abstime t = hrt_absolute_time();

		// The guard keeps the divisor above zero. 30000 is 0.03 times the microseconds in a
		// second: at a steady 20000 us between calls each step adds 1.5, and the filter settles at
		// 1.5 / 0.03 = 50 Hz.
		if (t > _last_update_time) {
			// A low-pass of the loop rate (Hz): the rate the samples come at.
			_update_rate_filtered = 0.97f * _update_rate_filtered + 30000.0f / static_cast<float>(t - _last_update_time);
			_last_update_time = t;
		}

		const float rate = _update_rate_filtered;
		airspeed_s airspeed;

		if (_airspeed_sub.update(&airspeed)) {
			_stats.airspeed.add_value(airspeed.indicated_airspeed_m_s, rate);
		}

		tecs_status_s tecs;

		if (_tecs_status_sub.update(&tecs)) {
			_stats.airspeed_sp.add_value(tecs.true_airspeed_sp, rate);
		}

		for (int i = 0; i < high_latency::kBatteries; i++) {
			battery_status_s battery;

			if (_battery_subs[i].update(&battery)) {
				// The charge is averaged as a fraction and becomes percent only in
				// battery_percent().
				_stats.batteries[i].connected = battery.connected;
				_stats.batteries[i].analyzer.add_value(battery.remaining, rate);
			}
		}

		vehicle_local_position_s lpos;

		if (_local_pos_sub.update(&lpos)) {
			_stats.climb_rate.add_value(fabsf(lpos.vz), rate);
			// Horizontal speed only: vx 3 and vy 4 give 5 m/s.
			_stats.groundspeed.add_value(sqrtf(lpos.vx * lpos.vx + lpos.vy * lpos.vy), rate);
		}

		sensor_gps_s gps;

		if (_gps_sub.update(&gps)) {
			_stats.eph.add_value(gps.eph, rate);
			_stats.epv.add_value(gps.epv, rate);
		}

		wind_s wind;

		if (_wind_sub.update(&wind)) {
			_stats.windspeed.add_value(sqrtf(wind.windspeed_north * wind.windspeed_north
							 + wind.windspeed_east * wind.windspeed_east), rate);
		}

		vehicle_air_data_s air_data;

		if (_vehicle_air_data_sub.update(&air_data)) {
			_stats.temperature.add_value(air_data.ambient_temperature, rate);
		}

		vehicle_status_s status;

		// The throttle is sampled at the pace of vehicle_status, not of the thrust topics, which
		// are only copied at that moment.
		if (_status_sub.update(&status)) {
			if (status.arming_state == vehicle_status_s::ARMING_STATE_ARMED) {
				vehicle_thrust_setpoint_s thrust;

				// A VTOL flying as a fixed wing takes its forward thrust from instance 1.
				// Otherwise the thrust along the downward z axis of instance 0 is used with its
				// sign changed, so -0.6 counts as 0.6.
				if (status.is_vtol && status.vehicle_type == vehicle_status_s::VEHICLE_TYPE_FIXED_WING) {
					if (_vehicle_thrust_setpoint_1_sub.copy(&thrust)) {
						_stats.throttle.add_value(thrust.xyz[0], rate);
					}

				} else if (_vehicle_thrust_setpoint_0_sub.copy(&thrust)) {
					_stats.throttle.add_value(-thrust.xyz[2], rate);
				}

			} else {
				// Time spent disarmed counts as zero throttle and lowers the average.
				_stats.throttle.add_value(0.0f, rate);
			}
		}
	}

	bool send() override
	{
		using namespace high_latency;

		mavlink_high_latency2_t msg{};
		// Zero would read as a real waypoint, accuracy or temperature, so these fields begin with
		// values that mean "unknown" and keep them if nothing below writes them.
		msg.wp_num = UINT16_MAX;
		msg.eph = UINT8_MAX;
		msg.epv = UINT8_MAX;
		msg.temperature_air = INT8_MIN;
		msg.battery = -1;
		msg.custom0 = INT8_MIN;
		msg.custom1 = INT8_MIN;
		msg.custom2 = INT8_MIN;
		// Has to be asked before the restart near the end of this method, which empties the
		// analyzers.
		bool updated = _stats.any_samples();

		// New records: each makes the message worth sending.
		vehicle_attitude_setpoint_s att_sp;

		if (_attitude_sp_sub.update(&att_sp)) {
			msg.target_heading = half_degrees(matrix::Eulerf(matrix::Quatf(att_sp.q_d)).psi());
			updated = true;
		}

		estimator_selector_status_s selector;

		if (_estimator_selector_status_sub.update(&selector)) {
			// The instance is switched before estimator_status is read below, so the failure flags
			// come from the primary estimator.
			if (selector.primary_instance != _estimator_status_sub.get_instance()) {
				_estimator_status_sub.ChangeInstance(selector.primary_instance);
			}

			updated = true;
		}

		estimator_status_s est;

		if (_estimator_status_sub.update(&est)) {
			// Failed GPS checks raise both bits (0x1001); a filter fault alone raises only the
			// estimator bit.
			if (est.gps_check_fail_flags != 0) {
				msg.failure_flags |= kFailureGps | kFailureEstimator;

			} else if (est.filter_fault_flags != 0) {
				msg.failure_flags |= kFailureEstimator;
			}

			updated = true;
		}

		position_controller_status_s pos_ctrl;

		if (_pos_ctrl_status_sub.update(&pos_ctrl)) {
			// The distance is sent in units of ten metres: 250 m becomes 25.
			convert_limit_safe(pos_ctrl.wp_dist * 0.1f, msg.target_distance);
			updated = true;
		}

		geofence_result_s geofence;

		if (_geofence_sub.update(&geofence)) {
			if (geofence.geofence_max_dist_triggered || geofence.geofence_max_alt_triggered
			    || geofence.geofence_custom_fence_triggered) {
				msg.failure_flags |= kFailureGeofence;
			}

			updated = true;
		}

		vehicle_global_position_s gpos;
		vehicle_local_position_s lpos;

		if (_global_pos_sub.update(&gpos) && _local_pos_sub.copy(&lpos)) {
			msg.latitude = stream_units::deg_e7(gpos.lat);
			msg.longitude = stream_units::deg_e7(gpos.lon);
			convert_limit_safe(roundf(gpos.alt), msg.altitude);
			updated = true;
		}

		vehicle_attitude_s att;

		if (_attitude_sub.update(&att)) {
			msg.heading = half_degrees(matrix::Eulerf(matrix::Quatf(att.q)).psi());
			updated = true;
		}

		mission_result_s mission;
		bool mission_updated = false;

		// The topic keeps a short queue of results: only the newest counts here.
		while (_mission_result_sub.update(&mission)) {
			mission_updated = true;
		}

		if (mission_updated) {
			msg.wp_num = mission.seq_current;
			updated = true;
		}

		failsafe_flags_s failsafe;

		if (_failsafe_flags_sub.update(&failsafe)) {
			msg.failure_flags |= (failsafe.manual_control_signal_lost ? kFailureRcReceiver : 0)
					     | (failsafe.offboard_control_signal_lost ? kFailureOffboardLink : 0)
					     | (failsafe.mission_failure ? kFailureMission : 0);
			updated = true;
		}

		// Reached only when no analyzer has a sample and no polled topic had news, so leaving here
		// without a restart loses nothing.
		if (!updated) {
			return false;
		}

		// Must run before battery_percent() is called, because it refreshes the connected flags
		// which that method checks.
		fill_from_latest(msg);

		// Milliseconds in 32 bits wrap to zero after about 49.7 days of running.
		msg.timestamp = static_cast<uint32_t>(hrt_absolute_time() / 1000);
		msg.type = static_cast<uint8_t>(_mavlink->param_mav_type());
		msg.autopilot = MAV_AUTOPILOT_VYR;

		// The four speeds go out in steps of 0.2 m/s: 12 m/s becomes 60. The valid() checks here
		// and below leave the initial value in place when no sample came in.
		if (_stats.airspeed.valid()) { _stats.airspeed.get_scaled(msg.airspeed, 5.0f); }

		if (_stats.airspeed_sp.valid()) { _stats.airspeed_sp.get_scaled(msg.airspeed_sp, 5.0f); }

		if (_stats.groundspeed.valid()) { _stats.groundspeed.get_scaled(msg.groundspeed, 5.0f); }

		if (_stats.windspeed.valid()) { _stats.windspeed.get_scaled(msg.windspeed, 5.0f); }

		// Tenths of a metre per second: 2.5 m/s becomes 25. The two accuracies below use the same
		// factor for metres.
		if (_stats.climb_rate.valid()) { _stats.climb_rate.get_scaled(msg.climb_rate, 10.0f); }

		if (_stats.eph.valid()) { _stats.eph.get_scaled(msg.eph, 10.0f); }

		if (_stats.epv.valid()) { _stats.epv.get_scaled(msg.epv, 10.0f); }

		if (_stats.temperature.valid()) { _stats.temperature.get_scaled(msg.temperature_air, 1.0f); }

		if (_stats.throttle.valid()) { _stats.throttle.get_scaled(msg.throttle, 100.0f); }

		msg.battery = _stats.battery_percent();
		// The restart follows the last read of the statistics, so samples added from now on belong
		// to the next message.
		_stats.reset(hrt_absolute_time());
		mavlink_msg_high_latency2_send_struct(_mavlink->get_channel(), &msg);
		return true;
	}

	/* The fields taken from the latest records, new or not. */
	void fill_from_latest(mavlink_high_latency2_t &msg)
	{
		using namespace high_latency;

		airspeed_s airspeed;

		// Without any airspeed record the flag stays clear, as copy() fails first.
		if (_airspeed_sub.copy(&airspeed) && airspeed.confidence < 0.95f) {
			msg.failure_flags |= kFailureDifferentialPressure;
		}

		for (int i = 0; i < kBatteries; i++) {
			battery_status_s battery;

			if (_battery_subs[i].copy(&battery)) {
				_stats.batteries[i].connected = battery.connected;

				// A battery that is merely low does not raise the flag; only the levels above
				// WARNING_LOW do.
				if (battery.warning > battery_status_s::WARNING_LOW) {
					msg.failure_flags |= kFailureBattery;
				}
			}
		}

		tecs_status_s tecs;

		if (_tecs_status_sub.copy(&tecs)) {
			convert_limit_safe(tecs.altitude_sp, msg.target_altitude);
		}

		vehicle_status_s status;

		if (_status_sub.copy(&status)) {
			// Zeroed first, so that a vehicle without health reports shows no sensor failures.
			health_report_s health{};
			_health_report_sub.copy(&health);
			const uint64_t errors = (health.health_error_flags | health.arming_check_error_flags) & 0xffffffffu;
			// Maps health components to failure bits. An error in 0x10000000 (accelerometer), for
			// example, sets 0x8 in the message. A further sensor needs only another row.
			const struct {
				uint64_t component;
				uint16_t flag;
			} checks[] = {
				{kHealthAbsolutePressure, kFailureAbsolutePressure}, {kHealthAccel, kFailureAccel},
				{kHealthGyro, kFailureGyro}, {kHealthMagnetometer, kFailureMag},
			};

			for (const auto &c : checks) {
				if (errors & c.component) {
					msg.failure_flags |= c.flag;
				}
			}

			if (status.failure_detector_status & kFailureDetectorMotor) {
				msg.failure_flags |= kFailureEngine;
			}

			// The message has 16 bits for the mode, so only the upper half of the 32-bit value is
			// sent: 0x04030000 becomes 0x0403.
			msg.custom_mode = static_cast<uint16_t>(get_vyr_custom_mode(status.nav_state) >> 16);
		}

		wind_s wind;

		if (_wind_sub.copy(&wind)) {
			// With east as the first argument the angle runs clockwise from north. Wind of 1 m/s
			// north and 2 m/s east gives about 63.4 degrees, sent as 31.
			msg.wind_heading = half_degrees(atan2f(wind.windspeed_east, wind.windspeed_north));
		}
	}
};
