/*
 * sensors::VehicleAirData: barometric air data from up to four barometers, a work item on
 * nav_and_controllers ("vehicle_air_data").
 *
 * Reads sensor_baro 0..3 (woken by the selected barometer's records, and every 50 ms), applies
 * each barometer's calibration slot (CAL_BARO<n>_*), votes between them, and publishes the
 * selected barometer's mean pressure, altitude above SENS_BARO_QNH, air temperature and density
 * as vehicle_air_data at up to SENS_BARO_RATE, plus the voting state as sensors_status_baro.
 * Once after start it aligns the barometers' offsets to each other, then (SENS_BAR_AUTOCAL) to the
 * GNSS altitude. Also reads differential_pressure (air temperature), estimator_status_flags
 * instance 0 (barometer fault) and vehicle_gps_position.
 *
 * Created by the sensors module; nothing is allocated after construction.
 */
#pragma once

#include "../data_validator/DataValidatorGroup.hpp"

#include <lib/mathlib/math/filter/AlphaFilter.hpp>
#include <lib/perf/perf_counter.h>
#include <lib/sensor_calibration/Barometer.hpp>
#include <vEDO/Publication.hpp>
#include <vEDO/Subscription.hpp>
#include <vEDO/SubscriptionCallback.hpp>
#include <vEDO/SubscriptionInterval.hpp>
#include <vEDO/topics/differential_pressure.h>
#include <vEDO/topics/estimator_status_flags.h>
#include <vEDO/topics/parameter_update.h>
#include <vEDO/topics/sensor_baro.h>
#include <vEDO/topics/sensor_gps.h>
#include <vEDO/topics/sensors_status.h>
#include <vEDO/topics/vehicle_air_data.h>
#include <vyr_common/atomic.h>
#include <vyr_common/workqueue/ScheduledWorkItem.hpp>
#include <vyr_platform_common/module_params.h>

namespace sensors
{

class VehicleAirData : public ModuleParams, public vyr::ScheduledWorkItem
{
public:
	static constexpr int MAX_SENSOR_COUNT = 4;

	enum TemperatureSource : uint8_t {
		DEFAULT_TEMP = 0,
		EXTERNAL_BARO = 1,
		AIRSPEED = 2,
	};

	static constexpr float DEFAULT_TEMPERATURE_CELSIUS = 15.f;
	static constexpr float TEMPERATURE_MIN_CELSIUS = -60.f;
	static constexpr float TEMPERATURE_MAX_CELSIUS = 60.f;

	VehicleAirData();
	~VehicleAirData() override;

	/* Schedules the first run at once; always true. */
	bool Start();

	/* Leaves the queue and stops waking. Called from the sensors module's cycle on the same
	 * queue (no run in progress) or before any run. Idempotent. */
	void Stop();

	void PrintStatus();

	/* One cycle, on nav_and_controllers. */
	void Run() override;

private:
	bool ParametersUpdate(bool force = false);
	float AirTemperatureUpdate(float temperature_baro, TemperatureSource &source, hrt_abstime now);
	bool UpdateRelativeCalibrations(hrt_abstime now);
	bool BaroGNSSAltitudeOffset();
	void CheckFailover(hrt_abstime now);
	void UpdateStatus();
	void SaveCalibration(int instance);
	void UnregisterSensorCallbacks();

	static constexpr uint32_t SENSOR_TIMEOUT{300'000};

	vEDO::Publication<sensors_status_s> _sensors_status_baro_pub{ORB_ID(sensors_status_baro)};
	vEDO::Publication<vehicle_air_data_s> _vehicle_air_data_pub{ORB_ID(vehicle_air_data)};

	vEDO::SubscriptionInterval _parameter_update_sub{ORB_ID(parameter_update), 1'000'000};
	vEDO::Subscription _differential_pressure_sub{ORB_ID(differential_pressure)};
	vEDO::Subscription _estimator_status_flags_sub{ORB_ID(estimator_status_flags)};
	vEDO::Subscription _vehicle_gps_position_sub{ORB_ID(vehicle_gps_position)};

	vEDO::SubscriptionCallbackWorkItem _sensor_sub[MAX_SENSOR_COUNT] {
		{this, ORB_ID(sensor_baro), 0},
		{this, ORB_ID(sensor_baro), 1},
		{this, ORB_ID(sensor_baro), 2},
		{this, ORB_ID(sensor_baro), 3}};

	calibration::Barometer _calibration[MAX_SENSOR_COUNT] {};

	perf_counter_t _cycle_perf;

	// Per barometer: one failing within 3 s of another is still reported.
	hrt_abstime _last_error_message[MAX_SENSOR_COUNT] {};
	orb_advert_t _mavlink_log_pub{nullptr};

	// One validator per instance from the start: validator i always belongs to sensor_baro i, and
	// a barometer that appears later allocates nothing.
	DataValidatorGroup _voter{MAX_SENSOR_COUNT};
	unsigned _last_failover_count{0};

	uint64_t _timestamp_sample_sum[MAX_SENSOR_COUNT] {};
	float _data_sum[MAX_SENSOR_COUNT] {};
	float _temperature_sum[MAX_SENSOR_COUNT] {};
	int _data_sum_count[MAX_SENSOR_COUNT] {};
	hrt_abstime _last_publication_timestamp[MAX_SENSOR_COUNT] {};
	float _last_data[MAX_SENSOR_COUNT] {};
	bool _advertised[MAX_SENSOR_COUNT] {};
	// Whether the sensor's first enabled record was taken in (validator, slot, callback).
	bool _sensor_seen[MAX_SENSOR_COUNT] {};
	float _sensor_diff[MAX_SENSOR_COUNT] {};
	uint8_t _priority[MAX_SENSOR_COUNT] {};
	int32_t _calibration_priority[MAX_SENSOR_COUNT] {};

	int8_t _selected_sensor_sub_index{-1};

	estimator_status_flags_s _estimator_status_flags{};
	bool _last_status_baro_fault{false};

	bool _relative_calibration_done{false};
	bool _baro_gnss_calibration_done{false};
	hrt_abstime _calibration_t_first{0};
	AlphaFilter<float> _delta_baro_gnss_lpf{};
	float _baro_gnss_offset_t1{NAN};
	hrt_abstime _t_first_gnss_sample{0};

	vyr::atomic<bool> _stop_requested{false};

	DEFINE_PARAMETERS(
		(ParamFloat<vyr::params::SENS_BARO_QNH>) _param_sens_baro_qnh,
		(ParamFloat<vyr::params::SENS_BARO_RATE>) _param_sens_baro_rate,
		(ParamBool<vyr::params::SENS_BAR_AUTOCAL>) _param_sens_bar_autocal
	)
};

} // namespace sensors
