/*
 * sensors: the top of the sensor pipeline, one work item on nav_and_controllers.
 *
 * Owns one sensors::VehicleIMU per inertial unit (accelerometer instance i paired with gyro
 * instance i, created in order as they appear; on INS<i>, or all on INS0 with SENS_IMU_MODE 1)
 * the IMU voter, the acceleration filter (vehicle_acceleration) and the angular-velocity filter
 * (vehicle_angular_velocity, on rate_ctrl). Each time the selected IMU publishes vehicle_imu it publishes the voted
 * sample as sensor_combined. While disarmed it looks for late sensors every 500 ms and reloads the
 * calibration slots when sensors or parameters change. Reads vehicle_imu (through the voter),
 * vehicle_control_mode and parameter_update; publishes sensor_combined (and, through the voter,
 * sensor_selection and sensors_status_imu).
 *
 * Objects are created at start and when sensors appear, and live until the module stops.
 */
#pragma once

#include "vehicle_acceleration/VehicleAcceleration.hpp"
#include "vehicle_angular_velocity/VehicleAngularVelocity.hpp"
#include "vehicle_imu/VehicleIMU.hpp"
#include "voted_sensors_update/VotedSensorsUpdate.hpp"

#include <lib/perf/perf_counter.h>
#include <vEDO/Publication.hpp>
#include <vEDO/Subscription.hpp>
#include <vEDO/SubscriptionCallback.hpp>
#include <vEDO/SubscriptionInterval.hpp>
#include <vEDO/topics/parameter_update.h>
#include <vEDO/topics/sensor_combined.h>
#include <vEDO/topics/vehicle_control_mode.h>
#include <vEDO/topics/vehicle_imu.h>
#include <vyr_common/workqueue/ScheduledWorkItem.hpp>
#include <vyr_platform_common/module.h>
#include <vyr_platform_common/module_params.h>

namespace sensors
{

class Sensors : public ModuleBase<Sensors>, public ModuleParams, public vyr::ScheduledWorkItem
{
public:
	explicit Sensors(bool hil_enabled);
	~Sensors() override;

	static int task_spawn(int argc, char *argv[]);
	static int custom_command(int argc, char *argv[]);
	static int print_usage(const char *reason = nullptr);

	/* Wakes on IMU 0 and schedules the first cycle; always true. */
	bool init();

	int print_status() override;

	/* One cycle; run on the module's queue (woken by the selected IMU or the 10 ms watchdog). */
	void Run() override;

private:
	void parameters_update();
	void InitializeVehicleIMU();

	const bool _hil_enabled;

	perf_counter_t _loop_perf;

	VehicleIMU *_vehicle_imu_list[MAX_SENSOR_COUNT] {};

	vEDO::SubscriptionCallbackWorkItem _vehicle_imu_sub[MAX_SENSOR_COUNT] {
		{this, ORB_ID(vehicle_imu), 0},
		{this, ORB_ID(vehicle_imu), 1},
		{this, ORB_ID(vehicle_imu), 2},
		{this, ORB_ID(vehicle_imu), 3}};

	VotedSensorsUpdate _voted_sensors_update;

	sensor_combined_s _sensor_combined{};
	uint64_t _sensor_combined_prev_timestamp{0};

	hrt_abstime _last_config_update{0};

	uint8_t _n_accel{0};
	uint8_t _n_gyro{0};
	uint8_t _n_baro{0};
	uint8_t _n_mag{0};
	uint8_t _n_gps{0};
	uint8_t _n_optical_flow{0};

	bool _armed{false};

	vEDO::SubscriptionInterval _parameter_update_sub{ORB_ID(parameter_update), 1000000};
	vEDO::Subscription _vcontrol_mode_sub{ORB_ID(vehicle_control_mode)};

	vEDO::Publication<sensor_combined_s> _sensor_pub{ORB_ID(sensor_combined)};

	VehicleAcceleration _vehicle_acceleration;
	VehicleAngularVelocity _vehicle_angular_velocity;

	DEFINE_PARAMETERS(
		(ParamBool<vyr::params::SENS_IMU_MODE>) _param_sens_imu_mode
	)
};

} // namespace sensors
