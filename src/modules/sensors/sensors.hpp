/*
 * sensors: the top of the sensor pipeline, one work item on nav_and_controllers.
 *
 * Owns one sensors::VehicleIMU per inertial unit (accelerometer instance i paired with gyro
 * instance i, created in order as they appear; on INS<i>, or all on INS0 with SENS_IMU_MODE 1)
 * the IMU voter, the acceleration filter (vehicle_acceleration) and the angular-velocity filter
 * (vehicle_angular_velocity, on rate_ctrl). Each time the selected IMU publishes vehicle_imu it publishes the voted
 * sample as sensor_combined, and turns differential_pressure (averaged over at least 50 ms, with
 * the air data's static pressure and temperature) into airspeed. Creates the air-data aggregation
 * (vehicle_air_data) when SYS_HAS_BARO is set, the GNSS selection and blending
 * (vehicle_gps_position) when SYS_HAS_GPS is set and the optical-flow aggregation
 * (vehicle_optical_flow) when a flow sensor publishes. While disarmed it looks for late sensors every 500 ms and reloads the
 * calibration slots when sensors or parameters change. Reads vehicle_imu (through the voter),
 * vehicle_control_mode, parameter_update, differential_pressure and vehicle_air_data; publishes
 * sensor_combined and airspeed (and, through the voter, sensor_selection and sensors_status_imu).
 *
 * Objects are created at start and when sensors appear, and live until the module stops.
 */
#pragma once

#include "vehicle_acceleration/VehicleAcceleration.hpp"
#include "vehicle_air_data/VehicleAirData.hpp"
#include "vehicle_gps_position/VehicleGPSPosition.hpp"
#include "vehicle_optical_flow/VehicleOpticalFlow.hpp"
#include "vehicle_angular_velocity/VehicleAngularVelocity.hpp"
#include "vehicle_imu/VehicleIMU.hpp"
#include "vehicle_magnetometer/VehicleMagnetometer.hpp"
#include "voted_sensors_update/VotedSensorsUpdate.hpp"

#include "data_validator/DataValidator.hpp"

#include <lib/parameters/param.h>
#include <lib/perf/perf_counter.h>
#include <vEDO/Publication.hpp>
#include <vEDO/Subscription.hpp>
#include <vEDO/SubscriptionCallback.hpp>
#include <vEDO/SubscriptionInterval.hpp>
#include <vEDO/topics/airspeed.h>
#include <vEDO/topics/differential_pressure.h>
#include <vEDO/topics/parameter_update.h>
#include <vEDO/topics/sensor_combined.h>
#include <vEDO/topics/vehicle_air_data.h>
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
	void InitializeVehicleAirData();
	void InitializeVehicleGPSPosition();
	void InitializeVehicleOpticalFlow();
	void InitializeVehicleMagnetometer();

	/* Airspeed from differential_pressure instance 0, averaged over at least 50 ms. */
	void diff_pres_poll();

	perf_counter_t _loop_perf;

	VehicleIMU *_vehicle_imu_list[MAX_SENSOR_COUNT] {};
	VehicleMagnetometer *_vehicle_magnetometer{nullptr};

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

	vEDO::Subscription _diff_pres_sub{ORB_ID(differential_pressure)};
	vEDO::Subscription _vehicle_air_data_sub{ORB_ID(vehicle_air_data)};

	vEDO::Publication<sensor_combined_s> _sensor_pub{ORB_ID(sensor_combined)};
	vEDO::Publication<airspeed_s> _airspeed_pub{ORB_ID(airspeed)};

	DataValidator _airspeed_validator;

	float _diff_pres_pressure_sum{0.f};
	float _baro_pressure_sum{0.f};
	uint64_t _diff_pres_timestamp_sum{0};
	int _diff_pres_count{0};
	hrt_abstime _airspeed_last_publish{0};

	struct AirspeedParameters {
		float diff_pres_offset_pa;
		int32_t air_cmodel;
		float air_tube_length;
		float air_tube_diameter_mm;
	} _parameters{};

	struct AirspeedParameterHandles {
		param_t diff_pres_offset_pa;
		param_t air_cmodel;
		param_t air_tube_length;
		param_t air_tube_diameter_mm;
	} _parameter_handles{};

	VehicleAcceleration _vehicle_acceleration;
	VehicleAngularVelocity _vehicle_angular_velocity;

	VehicleAirData *_vehicle_air_data{nullptr};
	VehicleGPSPosition *_vehicle_gps_position{nullptr};
	VehicleOpticalFlow *_vehicle_optical_flow{nullptr};

	DEFINE_PARAMETERS(
		(ParamBool<vyr::params::SENS_IMU_MODE>) _param_sens_imu_mode,
		(ParamBool<vyr::params::SYS_HAS_BARO>) _param_sys_has_baro,
		(ParamBool<vyr::params::SYS_HAS_GPS>) _param_sys_has_gps,
		(ParamInt<vyr::params::SYS_HAS_MAG>) _param_sys_has_mag
	)
};

} // namespace sensors
