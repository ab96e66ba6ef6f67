/*
 * The land detector's cycle, publication and flight-time accounting (see LandDetector.h).
 */
#define MODULE_NAME "land_detector"

#include "LandDetector.h"

#include <drivers/drv_hrt.h>

#include <string.h>

namespace land_detector
{

namespace
{
// Caps the gap between cycles at about 50 ms when no estimate arrives to wake the work item.
constexpr uint32_t kBackupIntervalUs = 50000;
constexpr hrt_abstime kPublishIntervalUs = 1000000;
constexpr hrt_abstime kAtRestTimeUs = 1000000;
constexpr float kMoveRateThreshold = 0.05235988f; // rad/s (3 deg/s)
constexpr float kGyroVibrationThreshold = 0.02f;   // rad/s
constexpr float kAccelVibrationThreshold = 1.2f;   // m/s^2
} // namespace

LandDetector::LandDetector() :
	ModuleParams(nullptr),
	ScheduledWorkItem(MODULE_NAME, vyr::wq_configurations::nav_and_controllers),
	_cycle_perf(perf_alloc(PC_ELAPSED, MODULE_NAME": cycle"))
{
}

LandDetector::~LandDetector()
{
	perf_free(_cycle_perf);
}

void LandDetector::set_mode_name(const char *name)
{
	// strncpy adds no terminator when the name fills the 11 characters it may copy, so the last
	// byte is set by hand.
	strncpy(_mode_name, name, sizeof(_mode_name) - 1);
	_mode_name[sizeof(_mode_name) - 1] = '\0';
}

void LandDetector::start()
{
	ScheduleDelayed(kBackupIntervalUs);
	_vehicle_local_position_sub.registerCallback();
}

int LandDetector::print_status()
{
	VYR_INFO("running (%s)", _mode_name);
	perf_print_counter(_cycle_perf);
	return 0;
}

void LandDetector::Run()
{
	// Arming the next cycle before any work keeps the detector running without
	// vehicle_local_position, so it can still react to arming and to a lost estimate.
	ScheduleDelayed(kBackupIntervalUs);
	perf_begin(_cycle_perf);

	// The zero timestamp forces a load on the first cycle, before any limit is used. The first
	// publication stamps the message, and from then on only parameter updates lead here.
	if (_parameter_update_sub.updated() || (_land_detected.timestamp == 0)) {
		parameter_update_s param_update;
		_parameter_update_sub.copy(&param_update);

		updateParams();
		_param_total_flight_time_high.update();
		_param_total_flight_time_low.update();
		_update_params();

		// The parameters are signed 32-bit halves of a microsecond count. Going through uint32_t
		// stops a negative low half from sign-extending over the high half: high 0 and low -1 give
		// 4294967295 µs, about 71.6 minutes.
		_total_flight_time = static_cast<uint64_t>(static_cast<uint32_t>(_param_total_flight_time_high.get())) << 32;
		_total_flight_time |= static_cast<uint32_t>(_param_total_flight_time_low.get());
	}

	actuator_armed_s actuator_armed;

	if (_actuator_armed_sub.update(&actuator_armed)) {
		_armed = actuator_armed.armed;
	}

	vehicle_acceleration_s vehicle_acceleration;

	if (_vehicle_acceleration_sub.update(&vehicle_acceleration)) {
		_acceleration = matrix::Vector3f(vehicle_acceleration.xyz);
	}

	vehicle_angular_velocity_s vehicle_angular_velocity;

	if (_vehicle_angular_velocity_sub.update(&vehicle_angular_velocity)) {
		_angular_velocity = matrix::Vector3f(vehicle_angular_velocity.xyz);

		// Only motion moves the stamp forward; a still sample leaves it alone, so its age is the
		// time since the last motion.
		if (_angular_velocity.norm() > kMoveRateThreshold) {
			_time_last_move_detect_us = vehicle_angular_velocity.timestamp_sample;
		}
	}

	_vehicle_local_position_sub.update(&_vehicle_local_position);
	_vehicle_status_sub.update(&_vehicle_status);

	_update_topics();

	// A range sensor, once seen, is expected to deliver: without a distance, detect slower.
	if (!_dist_bottom_is_observable) {
		// Latched: once the range sensor bit has been seen, this stays true for the life of the
		// object, even if the bit disappears later.
		_dist_bottom_is_observable = _vehicle_local_position.dist_bottom_sensor_bitfield
					     & vehicle_local_position_s::DIST_BOTTOM_SENSOR_RANGE;
	}

	if (_dist_bottom_is_observable && !_vehicle_local_position.dist_bottom_valid) {
		// Set before the hystereses are updated below, so the delay already applies to this
		// cycle's states.
		_set_hysteresis_factor(3);

	} else {
		_set_hysteresis_factor(1);
	}

	const hrt_abstime now_us = hrt_absolute_time();

	// The order matters because the getters build on each other. The multicopter's maybe-landed
	// test reads the free-fall and ground-contact hystereses, its landed test reads maybe landed,
	// and its ground-effect test uses flags set by the ground-contact getter. Reordering would
	// feed them values from the previous cycle.
	_freefall_hysteresis.set_state_and_update(_get_freefall_state(), now_us);
	_ground_contact_hysteresis.set_state_and_update(_get_ground_contact_state(), now_us);
	_maybe_landed_hysteresis.set_state_and_update(_get_maybe_landed_state(), now_us);
	_landed_hysteresis.set_state_and_update(_get_landed_state(), now_us);
	_ground_effect_hysteresis.set_state_and_update(_get_ground_effect_state(), now_us);

	const bool freefallDetected = _freefall_hysteresis.get_state();
	const bool ground_contactDetected = _ground_contact_hysteresis.get_state();
	const bool maybe_landedDetected = _maybe_landed_hysteresis.get_state();
	const bool landDetected = _landed_hysteresis.get_state();
	const bool in_ground_effect = _ground_effect_hysteresis.get_state();

	UpdateVehicleAtRest();

	const bool at_rest = landDetected && _at_rest;

	// A change in one of these states is published at once, otherwise the message repeats every
	// second. The descent, throttle, movement and close-to-ground fields set below do not trigger
	// a publication, so a change in them alone can show up to about a second late.
	if ((hrt_elapsed_time(&_land_detected.timestamp) >= kPublishIntervalUs) ||
	    (_land_detected.landed != landDetected) ||
	    (_land_detected.freefall != freefallDetected) ||
	    (_land_detected.maybe_landed != maybe_landedDetected) ||
	    (_land_detected.ground_contact != ground_contactDetected) ||
	    (_land_detected.in_ground_effect != in_ground_effect) ||
	    (_land_detected.at_rest != at_rest)) {

		// Must run before landed is overwritten below, as it compares the new state with the last
		// published one. The zero check keeps the first takeoff, so touching down and lifting off
		// again without disarming counts as one flight.
		if (!landDetected && _land_detected.landed && _takeoff_time == 0) {
			_takeoff_time = now_us;
		}

		_land_detected.landed = landDetected;
		_land_detected.freefall = freefallDetected;
		_land_detected.maybe_landed = maybe_landedDetected;
		_land_detected.ground_contact = ground_contactDetected;
		_land_detected.in_ground_effect = in_ground_effect;
		_land_detected.in_descend = _get_in_descend();
		_land_detected.has_low_throttle = _get_has_low_throttle();
		_land_detected.horizontal_movement = _get_horizontal_movement();
		_land_detected.vertical_movement = _get_vertical_movement();
		_land_detected.rotational_movement = _get_rotational_movement();
		_land_detected.close_to_ground_or_skipped_check = _get_close_to_ground_or_skipped_check();
		_land_detected.at_rest = at_rest;
		_land_detected.timestamp = hrt_absolute_time();
		_vehicle_land_detected_pub.publish(_land_detected);
	}

	// Disarmed after a flight: add it to the total (time on the ground before disarming included).
	if (_takeoff_time != 0 && !_armed && _previous_armed_state) {
		// Example: takeoff at 100 s, landing at 400 s and disarming at 410 s add 310 s.
		_total_flight_time += now_us - _takeoff_time;
		_takeoff_time = 0;

		// Splits the sum into the halves that the parameter load above joins again: 4294967297
		// becomes high 1 and low 1. They must be stored now, because the next parameter update
		// rebuilds the total from them and would otherwise drop this flight.
		const int32_t flight_time_high = static_cast<int32_t>(static_cast<uint32_t>(_total_flight_time >> 32));
		const int32_t flight_time_low = static_cast<int32_t>(static_cast<uint32_t>(_total_flight_time & 0xffffffff));
		param_set_no_notification(_param_total_flight_time_high.handle(), &flight_time_high);
		param_set_no_notification(_param_total_flight_time_low.handle(), &flight_time_low);
		_param_total_flight_time_high.update();
		_param_total_flight_time_low.update();
	}

	// Updated only after the flight-time test, which needs the value of the previous cycle to see
	// the moment of disarming.
	_previous_armed_state = _armed;

	perf_end(_cycle_perf);

	// request_stop schedules a cycle right away, so a stop still runs one full cycle before it
	// ends here.
	if (should_exit()) {
		ScheduleClear();
		_vehicle_local_position_sub.unregisterCallback();
		exit_and_cleanup();
	}
}

// Finds out whether the vehicle has been still for over a second, from the last motion stamp that
// Run sets on rotation and this method sets on vibration. It follows the selected gyro, so that
// the vibration figures come from the IMU in use.
void LandDetector::UpdateVehicleAtRest()
{
	sensor_selection_s sensor_selection;

	if (_sensor_selection_sub.update(&sensor_selection) && (sensor_selection.gyro_device_id != _device_id_gyro)) {
		bool found = false;

		for (uint8_t imu_instance = 0; imu_instance < 4; imu_instance++) {
			vEDO::Subscription imu_status_sub{ORB_ID(vehicle_imu_status), imu_instance};
			vehicle_imu_status_s imu_status{};

			// A device id of zero is never matched, so an empty status cannot pass for the
			// selected gyro.
			if (imu_status_sub.copy(&imu_status) && (imu_status.gyro_device_id != 0)
			    && (imu_status.gyro_device_id == sensor_selection.gyro_device_id)) {
				_vehicle_imu_status_sub.ChangeInstance(imu_instance);
				// Remembered only on a match. After a failed search the old instance stays in use
				// and the next sensor_selection message starts a new search.
				_device_id_gyro = sensor_selection.gyro_device_id;
				found = true;
				break;
			}
		}

		if (!found) {
			VYR_WARN("IMU status not found for gyro %ld", static_cast<long>(sensor_selection.gyro_device_id));
		}
	}

	vehicle_imu_status_s imu_status;

	if (_vehicle_imu_status_sub.update(&imu_status)) {
		if ((imu_status.gyro_vibration_metric > kGyroVibrationThreshold)
		    || (imu_status.accel_vibration_metric > kAccelVibrationThreshold)) {
			_time_last_move_detect_us = imu_status.timestamp;
		}
	}

	const hrt_abstime now = hrt_absolute_time();
	// The first test guards the unsigned subtraction: a stamp slightly ahead of now would wrap to
	// a huge age and read as at rest.
	_at_rest = (now > _time_last_move_detect_us) && (now - _time_last_move_detect_us > kAtRestTimeUs);
}

} // namespace land_detector
