/*
 * sensors::VehicleMagnetometer: the vehicle's magnetic field from up to four magnetometers, a
 * work item on nav_and_controllers woken by the selected sensor (or 50 ms after its last cycle).
 *
 * Calibrates each sensor_mag stream with its slot (offsets, soft-iron matrix, rotation, power
 * compensation from thrust or battery current), subtracts the online bias estimate, votes for
 * the best sensor and publishes the mean over SENS_MAG_RATE intervals on vehicle_magnetometer
 * (instance 0 for the selected sensor, or one instance per slot with SENS_MAG_MODE 0). Reports
 * per-sensor health (sensors_status_mag), the pre-flight disagreement (sensor_preflight_mag) and
 * failovers; stores bias estimates as offsets of uncalibrated sensors and, after disarming, the
 * navigation filter's in-flight estimates. Reads sensor_mag 0..3, vehicle_control_mode,
 * vehicle_thrust_setpoint, battery_status, magnetometer_bias_estimate, estimator_sensor_bias
 * and parameter_update. No allocation in Run().
 */
#pragma once

#include "../data_validator/DataValidatorGroup.hpp"

#include <lib/perf/perf_counter.h>
#include <lib/sensor_calibration/Magnetometer.hpp>
#include <matrix/math.hpp>
#include <vEDO/Publication.hpp>
#include <vEDO/PublicationMulti.hpp>
#include <vEDO/Subscription.hpp>
#include <vEDO/SubscriptionCallback.hpp>
#include <vEDO/SubscriptionInterval.hpp>
#include <vEDO/SubscriptionMultiArray.hpp>
#include <vEDO/topics/battery_status.h>
#include <vEDO/topics/estimator_sensor_bias.h>
#include <vEDO/topics/magnetometer_bias_estimate.h>
#include <vEDO/topics/parameter_update.h>
#include <vEDO/topics/sensor_mag.h>
#include <vEDO/topics/sensor_preflight_mag.h>
#include <vEDO/topics/sensors_status.h>
#include <vEDO/topics/vehicle_control_mode.h>
#include <vEDO/topics/vehicle_magnetometer.h>
#include <vEDO/topics/vehicle_thrust_setpoint.h>
#include <vyr_common/workqueue/ScheduledWorkItem.hpp>
#include <vyr_platform_common/module_params.h>

namespace sensors
{

class VehicleMagnetometer : public ModuleParams, public vyr::ScheduledWorkItem
{
public:
	VehicleMagnetometer();
	~VehicleMagnetometer() override;

	/* Schedules the first cycle now; always true. */
	bool Start();
	/* Removes the work item and every sensor callback. */
	void Stop();

	void PrintStatus();

	/* One cycle (public for the benchmark, which runs it in its own thread). */
	void Run() override;

	static constexpr int MAX_SENSOR_COUNT = 4;

private:
	enum class MagCompensationType : int32_t {
		Disabled = 0,
		Throttle = 1,
		Current_inst0 = 2,
		Current_inst1 = 3,
	};

	static constexpr int ESTIMATOR_COUNT = 10;

	bool ParametersUpdate(bool force = false);
	void UpdatePowerCompensation();
	void UpdateMagBiasEstimate();
	void UpdateMagCalibration();
	void CheckFailover(const hrt_abstime &time_now_us);
	void calcMagInconsistency();
	void UpdateStatus();
	void ResetSums();

	vEDO::Publication<sensors_status_s> _sensors_status_mag_pub{ORB_ID(sensors_status_mag)};
	vEDO::Publication<sensor_preflight_mag_s> _sensor_preflight_mag_pub{ORB_ID(sensor_preflight_mag)};
	vEDO::PublicationMulti<vehicle_magnetometer_s> _vehicle_magnetometer_pub[MAX_SENSOR_COUNT] {
		vEDO::PublicationMulti<vehicle_magnetometer_s>{ORB_ID(vehicle_magnetometer)},
		vEDO::PublicationMulti<vehicle_magnetometer_s>{ORB_ID(vehicle_magnetometer)},
		vEDO::PublicationMulti<vehicle_magnetometer_s>{ORB_ID(vehicle_magnetometer)},
		vEDO::PublicationMulti<vehicle_magnetometer_s>{ORB_ID(vehicle_magnetometer)}};

	vEDO::SubscriptionInterval _parameter_update_sub{ORB_ID(parameter_update), 1000000};
	vEDO::Subscription _vehicle_thrust_setpoint_0_sub{ORB_ID(vehicle_thrust_setpoint), 0};
	vEDO::Subscription _battery_status_sub{ORB_ID(battery_status), 0};
	vEDO::Subscription _magnetometer_bias_estimate_sub{ORB_ID(magnetometer_bias_estimate)};
	vEDO::Subscription _vehicle_control_mode_sub{ORB_ID(vehicle_control_mode)};
	vEDO::SubscriptionMultiArray<estimator_sensor_bias_s, ESTIMATOR_COUNT> _estimator_sensor_bias_subs{ORB_ID::estimator_sensor_bias};

	bool _in_flight_mag_cal_available{false};

	struct MagCal {
		uint32_t device_id{0};
		matrix::Vector3f offset{};
		matrix::Vector3f variance{};
	} _mag_cal[ESTIMATOR_COUNT] {};

	vEDO::SubscriptionCallbackWorkItem _sensor_sub[MAX_SENSOR_COUNT] {
		{this, ORB_ID(sensor_mag), 0},
		{this, ORB_ID(sensor_mag), 1},
		{this, ORB_ID(sensor_mag), 2},
		{this, ORB_ID(sensor_mag), 3}};

	hrt_abstime _last_calibration_update{0};

	matrix::Vector3f _calibration_estimator_bias[MAX_SENSOR_COUNT] {};

	calibration::Magnetometer _calibration[MAX_SENSOR_COUNT];

	MagCompensationType _mag_comp_type{MagCompensationType::Disabled};

	perf_counter_t _cycle_perf;

	// Per compass: one failing within 3 s of another is still reported.
	hrt_abstime _last_error_message[MAX_SENSOR_COUNT] {};
	orb_advert_t _mavlink_log_pub{nullptr};

	DataValidatorGroup _voter{1};
	unsigned _last_failover_count{0};

	uint64_t _timestamp_sample_sum[MAX_SENSOR_COUNT] {};
	matrix::Vector3f _data_sum[MAX_SENSOR_COUNT] {};
	int _data_sum_count[MAX_SENSOR_COUNT] {};
	hrt_abstime _last_publication_timestamp[MAX_SENSOR_COUNT] {};

	matrix::Vector3f _last_data[MAX_SENSOR_COUNT] {};
	bool _advertised[MAX_SENSOR_COUNT] {};
	// A validator and a callback were set up for the sensor's first enabled record.
	bool _sensor_taken_in[MAX_SENSOR_COUNT] {};

	matrix::Vector3f _sensor_diff[MAX_SENSOR_COUNT] {};
	float _mag_angle_diff[2] {};

	uint8_t _priority[MAX_SENSOR_COUNT] {};

	int8_t _selected_sensor_sub_index{-1};

	bool _armed{false};

	DEFINE_PARAMETERS(
		(ParamInt<vyr::params::CAL_MAG_COMP_TYP>) _param_mag_comp_typ,
		(ParamBool<vyr::params::SENS_MAG_MODE>) _param_sens_mag_mode,
		(ParamFloat<vyr::params::SENS_MAG_RATE>) _param_sens_mag_rate,
		(ParamBool<vyr::params::SENS_MAG_AUTOCAL>) _param_sens_mag_autocal,
		(ParamInt<vyr::params::CAL_MAG_SIDES>) _param_cal_mag_sides,
		(ParamInt<vyr::params::SENS_MAG_SIDES>) _param_sens_mag_sides
	)
};

} // namespace sensors
