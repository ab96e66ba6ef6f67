/*
 * land_detector: decides several times a second whether the vehicle is landed, possibly landed,
 * in ground contact, in free fall or in ground effect, and publishes vehicle_land_detected. Also
 * accumulates the vehicle's total flight time in LND_FLIGHT_T_HI / LND_FLIGHT_T_LO.
 *
 * The base LandDetector owns the cycle (wq:nav_and_controllers, woken by every
 * vehicle_local_position and, as a backup, 50 ms after each cycle start), the topic inputs, five
 * hystereses, the at-rest logic and the publication rules; a vehicle-specific subclass supplies
 * the raw (un-debounced) states through the virtual getters (the base ones return false).
 * Reads actuator_armed, vehicle_acceleration, vehicle_angular_velocity, vehicle_local_position,
 * vehicle_status, sensor_selection, vehicle_imu_status and parameter_update. No allocation in
 * the cycle.
 */
#pragma once

#include <lib/hysteresis/hysteresis.h>
#include <lib/perf/perf_counter.h>
#include <matrix/math.hpp>
#include <vEDO/Publication.hpp>
#include <vEDO/Subscription.hpp>
#include <vEDO/SubscriptionCallback.hpp>
#include <vEDO/SubscriptionInterval.hpp>
#include <vEDO/topics/actuator_armed.h>
#include <vEDO/topics/parameter_update.h>
#include <vEDO/topics/sensor_selection.h>
#include <vEDO/topics/vehicle_acceleration.h>
#include <vEDO/topics/vehicle_angular_velocity.h>
#include <vEDO/topics/vehicle_imu_status.h>
#include <vEDO/topics/vehicle_land_detected.h>
#include <vEDO/topics/vehicle_local_position.h>
#include <vEDO/topics/vehicle_status.h>
#include <vyr_common/workqueue/ScheduledWorkItem.hpp>
#include <vyr_platform_common/module.h>
#include <vyr_platform_common/module_params.h>

namespace land_detector
{

class LandDetector : public ModuleBase<LandDetector>, public ModuleParams, public vyr::ScheduledWorkItem
{
public:
	LandDetector();
	~LandDetector() override;

	static int task_spawn(int argc, char *argv[]);
	static int custom_command(int argc, char *argv[]);
	static int print_usage(const char *reason = nullptr);

	int print_status() override;

	void request_stop() override
	{
		ModuleBase::request_stop();
		ScheduleNow();
	}

	/* Schedules the first cycle 50 ms later and registers the callback on the estimate. */
	void start();

	/* The vehicle type given at start (at most 11 characters kept). */
	void set_mode_name(const char *name);

protected:
	virtual void _update_params() {}
	virtual void _update_topics() {}

	virtual bool _get_landed_state() = 0;
	virtual bool _get_maybe_landed_state() { return false; }
	virtual bool _get_ground_contact_state() { return false; }
	virtual bool _get_freefall_state() { return false; }
	virtual bool _get_ground_effect_state() { return false; }
	virtual bool _get_in_descend() { return false; }
	virtual bool _get_has_low_throttle() { return false; }
	virtual bool _get_horizontal_movement() { return false; }
	virtual bool _get_vertical_movement() { return false; }
	virtual bool _get_rotational_movement() { return false; }
	virtual bool _get_close_to_ground_or_skipped_check() { return false; }

	/* Slows the landing stages down by factor (3 with a range sensor but no valid distance). */
	virtual void _set_hysteresis_factor(const int factor) = 0;

	systemlib::Hysteresis _freefall_hysteresis{false};
	systemlib::Hysteresis _landed_hysteresis{true};
	systemlib::Hysteresis _maybe_landed_hysteresis{true};
	systemlib::Hysteresis _ground_contact_hysteresis{true};
	systemlib::Hysteresis _ground_effect_hysteresis{false};

	vehicle_local_position_s _vehicle_local_position{};
	vehicle_status_s _vehicle_status{};

	matrix::Vector3f _acceleration{};
	matrix::Vector3f _angular_velocity{};

	bool _armed{false};
	bool _previous_armed_state{false};
	bool _dist_bottom_is_observable{false};

private:
	void Run() override;
	void UpdateVehicleAtRest();

	vehicle_land_detected_s _land_detected = {
		.timestamp = 0,
		.freefall = false,
		.ground_contact = true,
		.maybe_landed = true,
		.landed = true,
		.in_ground_effect = true,
		.in_descend = false,
		.has_low_throttle = false,
		.vertical_movement = false,
		.horizontal_movement = false,
		.rotational_movement = false,
		.close_to_ground_or_skipped_check = true,
		.at_rest = true,
	};

	hrt_abstime _takeoff_time{0};
	hrt_abstime _total_flight_time{0};
	hrt_abstime _time_last_move_detect_us{0};

	perf_counter_t _cycle_perf;

	vEDO::Publication<vehicle_land_detected_s> _vehicle_land_detected_pub{ORB_ID(vehicle_land_detected)};

	vEDO::SubscriptionInterval _parameter_update_sub{ORB_ID(parameter_update), 1000000};

	vEDO::Subscription _actuator_armed_sub{ORB_ID(actuator_armed)};
	vEDO::Subscription _sensor_selection_sub{ORB_ID(sensor_selection)};
	vEDO::Subscription _vehicle_acceleration_sub{ORB_ID(vehicle_acceleration)};
	vEDO::Subscription _vehicle_angular_velocity_sub{ORB_ID(vehicle_angular_velocity)};
	vEDO::Subscription _vehicle_imu_status_sub{ORB_ID(vehicle_imu_status)};
	vEDO::Subscription _vehicle_status_sub{ORB_ID(vehicle_status)};

	vEDO::SubscriptionCallbackWorkItem _vehicle_local_position_sub{this, ORB_ID(vehicle_local_position)};

	uint32_t _device_id_gyro{0};
	bool _at_rest{true};

	// The vehicle type given at start, for status.
	char _mode_name[12] {};

	// Read in the cycle, not through updateParamsImpl, which the vehicle types define.
	ParamInt<vyr::params::LND_FLIGHT_T_HI> _param_total_flight_time_high;
	ParamInt<vyr::params::LND_FLIGHT_T_LO> _param_total_flight_time_low;
};

} // namespace land_detector
