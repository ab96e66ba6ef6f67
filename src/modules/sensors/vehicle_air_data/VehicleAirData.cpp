/*
 * Air data from the barometers (see VehicleAirData.hpp).
 */
#define MODULE_NAME "sensors"

#include "VehicleAirData.hpp"

#include "../data_validator/sensor_failover.hpp"

#include <lib/atmosphere/atmosphere.h>
#include <lib/mathlib/math/Functions.hpp>
#include <lib/parameters/param.h>
#include <vyr/print.h>
#include <vyr_common/log.h>
#include <vyr_platform_common/events.h>
#include <vyr_platform_common/mavlink_log.h>

#include <math.h>

namespace sensors
{

namespace
{
// In microseconds. Run() arms it at its end, so voting, failover checks and the status go on when
// no barometer sends.
constexpr hrt_abstime kAirDataWatchdogInterval = 50'000;
constexpr hrt_abstime kAdvertiseLookInterval = 1'000'000;
// Age limit for both the averaged barometer sample and the differential pressure sensor's
// temperature.
constexpr hrt_abstime kStaleAverage = 1'000'000;
constexpr int kAirDataRecordsPerCycle = 4; // the sample topic's queue depth
constexpr hrt_abstime kRelativeCalibrationDelay = 1'000'000;
// A barometer that has sent nothing by then is left out of the relative calibration.
constexpr hrt_abstime kRelativeCalibrationWait = 2'000'000;
constexpr float kGnssMaxEpv = 8.f;                 // m
constexpr float kGnssCalibrationTimeConstant = 2.f; // s
constexpr hrt_abstime kGnssSettleTime = 2'000'000;
constexpr hrt_abstime kGnssStableTime = 4'000'000;
constexpr float kGnssMaxDrift = 4.f;               // m between the 2 s and 4 s marks
constexpr float kGnssAltitudeAccuracy = 0.1f;      // m
// The bisection searches this far on either side of zero.
constexpr float kMaxPressureOffset = 10000.f;      // Pa
} // namespace

VehicleAirData::VehicleAirData() :
	ModuleParams(nullptr),
	ScheduledWorkItem("vehicle_air_data", vyr::wq_configurations::nav_and_controllers),
	_cycle_perf(perf_alloc(PC_ELAPSED, "vehicle_air_data: cycle"))
{
	_vehicle_air_data_pub.advertise();
	_voter.set_timeout(SENSOR_TIMEOUT);

	for (float &diff : _sensor_diff) {
		diff = 0.f;
	}

	ParametersUpdate(true);
}

VehicleAirData::~VehicleAirData()
{
	Stop();
	perf_free(_cycle_perf);
}

bool VehicleAirData::Start()
{
	// No callback is registered yet: the first run looks for barometers, and Run() registers each
	// one as its first usable record arrives.
	ScheduleNow();
	return true;
}

void VehicleAirData::Stop()
{
	if (_stop_requested.load()) {
		return;
	}

	// Comes first, so that a run starting during the teardown returns before it can schedule
	// another.
	_stop_requested.store(true);
	UnregisterSensorCallbacks();
	ScheduleClear();
	Deinit();
}

void VehicleAirData::UnregisterSensorCallbacks()
{
	for (vEDO::SubscriptionCallbackWorkItem &sub : _sensor_sub) {
		sub.unregisterCallback();
	}
}

// Returns true when the parameters were read. Run() then neither switches barometers nor handles a
// failover in that cycle, so changed priorities are not mistaken for a failure.
bool VehicleAirData::ParametersUpdate(bool force)
{
	if (!_parameter_update_sub.updated() && !force) {
		return false;
	}

	parameter_update_s update;
	_parameter_update_sub.copy(&update);
	updateParams();

	for (int i = 0; i < MAX_SENSOR_COUNT; i++) {
		const int32_t priority_old = _calibration_priority[i];
		_calibration[i].ParametersUpdate();
		const int32_t priority_new = _calibration[i].priority();
		_calibration_priority[i] = priority_new;

		if (priority_old != priority_new) {
			// A voting priority lowered by a failure keeps its penalty when the configured one moves.
			if (_priority[i] == priority_old) {
				// Follows the configured value; a negative one becomes 0 here, since the voting
				// priority is unsigned.
				_priority[i] = static_cast<uint8_t>(math::constrain(priority_new, static_cast<int32_t>(0),
								    static_cast<int32_t>(255)));

			} else {
				// Moves by the same step as the configured priority: lowered to 1, a change from
				// 50 to 75 gives 1 + 75 - 50 = 26. The floor of 1 keeps the barometer in the vote.
				_priority[i] = static_cast<uint8_t>(math::constrain(static_cast<int32_t>(_priority[i]) + priority_new - priority_old,
								    static_cast<int32_t>(1), static_cast<int32_t>(100)));
			}
		}
	}

	return true;
}

void VehicleAirData::SaveCalibration(int instance)
{
	_calibration[instance].ParametersSave(instance, false);
	param_notify_changes();
}

void VehicleAirData::Run()
{
	if (_stop_requested.load()) {
		return;
	}

	perf_begin(_cycle_perf);

	const hrt_abstime now = hrt_absolute_time();
	const bool parameter_update = ParametersUpdate();

	const bool status_flags_updated = _estimator_status_flags_sub.update(&_estimator_status_flags);

	// Marks the barometers that delivered a usable record in this cycle; only their sums are
	// published or cleared below.
	bool updated[MAX_SENSOR_COUNT] {};

	for (int i = 0; i < MAX_SENSOR_COUNT; i++) {
		if (!_advertised[i]) {
			// A missing barometer is looked for at most once a second.
			if ((_last_publication_timestamp[i] != 0) && (now - _last_publication_timestamp[i] < kAdvertiseLookInterval)) {
				continue;
			}

			if (_sensor_sub[i].advertised()) {
				_advertised[i] = true;

			} else {
				// Until the topic appears, this field holds the time of the last look rather than
				// of a publication.
				_last_publication_timestamp[i] = now;
				continue;
			}
		}

		sensor_baro_s report;

		for (int n = 0; (n < kAirDataRecordsPerCycle) && _sensor_sub[i].update(&report); n++) {
			// True for the first record and when another device shows up on the instance. The
			// priority is then reloaded, which drops any penalty earned by the previous device.
			if (_calibration[i].device_id() != report.device_id) {
				_calibration[i].set_device_id(report.device_id);
				_calibration_priority[i] = _calibration[i].priority();
				_priority[i] = static_cast<uint8_t>(math::constrain(_calibration[i].priority(), static_cast<int32_t>(0),
								    static_cast<int32_t>(255)));
			}

			// The record is consumed but reaches neither the voter nor the sums.
			if (!_calibration[i].enabled()) {
				continue;
			}

			if (!_sensor_seen[i]) {
				_sensor_seen[i] = true;

				// Before a selection exists, any barometer may wake this item; afterwards only the
				// selected one does, and the others' queues are read in those runs.
				if (_selected_sensor_sub_index < 0) {
					_sensor_sub[i].registerCallback();
				}

				if (!_calibration[i].calibrated()) {
					_calibration[i].set_device_id(report.device_id);
					SaveCalibration(i);
				}

				// Forced, so the newly known device gets its stored values and priority at once.
				// The result is ignored, so this reload does not hold back a selection in this
				// cycle.
				ParametersUpdate(true);
			}

			// The estimator's barometer fault lowers the selected barometer once per rising edge.
			if (status_flags_updated && (i == _selected_sensor_sub_index) && _estimator_status_flags.cs_baro_fault
			    && !_last_status_baro_fault) {
				// Set ahead of put(), so the voter gets the lowered priority with this very
				// record.
				_priority[i] = 1;
			}

			_calibration[i].SensorCorrectionsUpdate();
			const float pressure_corrected = _calibration[i].Correct(report.pressure);
			// The QNH parameter is in hPa and the function takes Pa: 1013.25 becomes 101325.
			const float altitude = atmosphere::getAltitudeFromPressure(pressure_corrected, _param_sens_baro_qnh.get() * 100.f);

			const float values[DataValidator::dimensions] {pressure_corrected, report.temperature, altitude};
			// Every enabled barometer is fed to the voter, not just the selected one, so that a
			// replacement is already validated when it is needed.
			_voter.put(i, report.timestamp, values, report.error_count, _priority[i]);

			_timestamp_sample_sum[i] += report.timestamp_sample;
			_data_sum[i] += pressure_corrected;
			_temperature_sum[i] += report.temperature;
			_data_sum_count[i]++;
			// Kept apart from the sums, which are cleared after use: UpdateStatus() also needs a
			// value in cycles without a record.
			_last_data[i] = pressure_corrected;

			updated[i] = true;
		}
	}

	if (status_flags_updated) {
		// Updated only after the loop, so that all records of this cycle are compared with the
		// previous message's flag.
		_last_status_baro_fault = _estimator_status_flags.cs_baro_fault;
	}

	// Stays negative when the voter has no candidate; the current selection is then kept.
	int best_index = -1;
	_voter.get_best(now, &best_index);

	if ((best_index >= 0) && (best_index != _selected_sensor_sub_index) && !parameter_update) {
		// Removes every callback, including those registered while nothing was selected, so that a
		// single barometer sets the pace.
		UnregisterSensorCallbacks();

		if (_selected_sensor_sub_index >= 0) {
			VYR_INFO("%s switch from #%d -> #%d", "BARO", _selected_sensor_sub_index, best_index);
		}

		_selected_sensor_sub_index = static_cast<int8_t>(best_index);
		_sensor_sub[best_index].registerCallback();
	}

	// Both calibrations read the running sums, so they must come before the loop below clears
	// them. The GNSS step waits for the relative one because it shifts the barometers together and
	// relies on their being aligned.
	if (!_relative_calibration_done) {
		_relative_calibration_done = UpdateRelativeCalibrations(now);

	} else if (!_baro_gnss_calibration_done && _param_sens_bar_autocal.get()) {
		_baro_gnss_calibration_done = BaroGNSSAltitudeOffset();
	}

	const float rate = _param_sens_baro_rate.get();
	// 20 Hz gives 50000 us. A rate of zero or less turns publication off.
	const hrt_abstime interval_us = (rate > 0.f) ? static_cast<hrt_abstime>(1e6f / rate) : 0;

	for (int i = 0; i < MAX_SENSOR_COUNT; i++) {
		if (!updated[i] || (_data_sum_count[i] <= 0)) {
			continue;
		}

		if (rate > 0.f) {
			// The sums are left to grow until the interval has passed: at 20 Hz with a record
			// every 10 ms, about five samples go into one average.
			if (now - _last_publication_timestamp[i] < interval_us) {
				continue;
			}

			// The mean sample time belongs to the mean pressure, and so lies before the newest
			// record.
			const uint64_t timestamp_sample = _timestamp_sample_sum[i] / static_cast<uint64_t>(_data_sum_count[i]);

			// Barometers that are not selected, or are in error, also get this far: they publish
			// nothing, but their sums are cleared so that their averages stay recent.
			if ((now - timestamp_sample < kStaleAverage) && (i == _selected_sensor_sub_index)
			    && (_voter.get_sensor_state(i) == DataValidator::ERROR_FLAG_NO_ERROR)) {
				const float pressure_pa = _data_sum[i] / static_cast<float>(_data_sum_count[i]);
				const float temperature = _temperature_sum[i] / static_cast<float>(_data_sum_count[i]);

				TemperatureSource source = _calibration[i].external() ? EXTERNAL_BARO : DEFAULT_TEMP;
				// May change source to AIRSPEED, so source must be read only after this call.
				const float ambient_temperature = AirTemperatureUpdate(temperature, source, now);

				vehicle_air_data_s out{};
				out.timestamp_sample = timestamp_sample;
				out.baro_device_id = _calibration[i].device_id();
				out.baro_alt_meter = atmosphere::getAltitudeFromPressure(pressure_pa, _param_sens_baro_qnh.get() * 100.f);
				out.baro_pressure_pa = pressure_pa;
				out.ambient_temperature = ambient_temperature;
				out.temperature_source = source;
				out.rho = atmosphere::getDensityFromPressureAndTemp(pressure_pa, ambient_temperature);
				out.calibration_count = _calibration[i].calibration_count();
				out.timestamp = hrt_absolute_time();
				_vehicle_air_data_pub.publish(out);
			}
		}

		// With publication off the sums are still cleared every cycle, so they cannot grow
		// without bound; the calibrations above have seen them.
		_last_publication_timestamp[i] = now;
		_timestamp_sample_sum[i] = 0;
		_data_sum[i] = 0.f;
		_temperature_sum[i] = 0.f;
		_data_sum_count[i] = 0;
	}

	// A failover skipped here is not lost: the stored count stays behind the voter's, and the next
	// cycle picks it up.
	if (!parameter_update) {
		CheckFailover(now);
	}

	UpdateStatus();

	ScheduleDelayed(kAirDataWatchdogInterval);

	perf_end(_cycle_perf);
}

// Prefers a fresh, finite temperature from the differential pressure sensor, then that of an
// external barometer, then the default. source is both input and output: it arrives telling
// whether the barometer is external and leaves naming the sensor used. Each result is clamped to
// the allowed range.
float VehicleAirData::AirTemperatureUpdate(float temperature_baro, TemperatureSource &source, hrt_abstime now)
{
	differential_pressure_s differential_pressure;

	if (_differential_pressure_sub.copy(&differential_pressure)
	    && (now - differential_pressure.timestamp_sample < kStaleAverage)
	    && isfinite(differential_pressure.temperature)) {
		source = AIRSPEED;
		return math::constrain(differential_pressure.temperature, TEMPERATURE_MIN_CELSIUS, TEMPERATURE_MAX_CELSIUS);
	}

	const float temperature = (source == EXTERNAL_BARO) ? temperature_baro : DEFAULT_TEMPERATURE_CELSIUS;
	return math::constrain(temperature, TEMPERATURE_MIN_CELSIUS, TEMPERATURE_MAX_CELSIUS);
}

// Aligns the other barometers to the selected one by comparing their mean pressures in a single
// cycle. Returns false until that cycle has come; after true, Run() goes on to the GNSS
// calibration.
bool VehicleAirData::UpdateRelativeCalibrations(hrt_abstime now)
{
	if (_calibration_t_first == 0) {
		_calibration_t_first = now;
		return false;
	}

	if (now - _calibration_t_first <= kRelativeCalibrationDelay) {
		return false;
	}

	const int selected = _selected_sensor_sub_index;

	// The sums are cleared on publication, so a cycle without a record of the selected barometer
	// may have nothing to compare with.
	if ((selected < 0) || (_data_sum_count[selected] <= 0)) {
		return false;
	}

	// Every enabled barometer is aligned in the same cycle; one that has nothing in this cycle
	// is waited for (another second at most), so that it is not left out by chance.
	bool all_present = true;

	for (int i = 0; i < MAX_SENSOR_COUNT; i++) {
		if ((i != selected) && (_calibration[i].device_id() != 0) && _calibration[i].enabled()
		    && (_data_sum_count[i] <= 0)) {
			all_present = false;
		}
	}

	// With one barometer silent, 1.5 s after the start still waits; past 2 s the others are
	// aligned without it.
	if (!all_present && (now - _calibration_t_first <= kRelativeCalibrationWait)) {
		return false;
	}

	const float selected_mean = _data_sum[selected] / static_cast<float>(_data_sum_count[selected]);

	for (int i = 0; i < MAX_SENSOR_COUNT; i++) {
		if ((i == selected) || (_calibration[i].device_id() == 0) || (_data_sum_count[i] <= 0)) {
			continue;
		}

		const float mean = _data_sum[i] / static_cast<float>(_data_sum_count[i]);
		// The mean already has the present offset taken off, so that offset is added back. With a
		// selected mean of 101300 Pa and another of 101350 Pa under an offset of 20, the result is
		// 70: the uncorrected 101370 less 70 is 101300.
		const float offset = (mean - selected_mean) + _calibration[i].offset();

		if (_calibration[i].set_offset(offset)) {
			SaveCalibration(i);
		}
	}

	return true;
}

// Advances by one step per GNSS message and keeps its progress in members. It low-passes the
// difference between barometric and GNSS altitude, checks that it holds steady between two marks,
// then turns it into a pressure offset. Returns true once the offset has been applied.
bool VehicleAirData::BaroGNSSAltitudeOffset()
{
	sensor_gps_s gps;

	if (!_vehicle_gps_position_sub.update(&gps)) {
		return false;
	}

	const int selected = _selected_sensor_sub_index;

	if ((selected < 0) || (_data_sum_count[selected] <= 0)) {
		return false;
	}

	const float qnh_pa = _param_sens_baro_qnh.get() * 100.f;
	const float pressure_pa = _data_sum[selected] / static_cast<float>(_data_sum_count[selected]);
	const float baro_altitude = atmosphere::getAltitudeFromPressure(pressure_pa, qnh_pa);
	const float gnss_altitude = static_cast<float>(gps.altitude_msl_m);

	// The first message only supplies a start time. A vertical error estimate above 8 m starts the
	// timing over.
	if ((gps.epv > kGnssMaxEpv) || (_t_first_gnss_sample == 0)) {
		// The relative calibration uses the same field for its own start, so it has to be cleared
		// before it can time this one.
		_calibration_t_first = 0;
		_t_first_gnss_sample = gps.timestamp;
		return false;
	}

	if (_calibration_t_first == 0) {
		_calibration_t_first = gps.timestamp;
		// The gap between the first two accepted messages serves as the filter's sample interval,
		// for example 0.2 s at 5 Hz.
		const float dt = static_cast<float>(gps.timestamp - _t_first_gnss_sample) * 1e-6f;
		_delta_baro_gnss_lpf.setParameters(dt, kGnssCalibrationTimeConstant);
		_delta_baro_gnss_lpf.reset(baro_altitude - gnss_altitude);

	} else {
		_delta_baro_gnss_lpf.update(baro_altitude - gnss_altitude);
	}

	if (gps.timestamp - _calibration_t_first < kGnssSettleTime) {
		return false;
	}

	if (!isfinite(_baro_gnss_offset_t1)) {
		// The filtered difference at the 2 s mark, kept for comparison at the 4 s mark.
		_baro_gnss_offset_t1 = _delta_baro_gnss_lpf.getState();
		return false;
	}

	if (gps.timestamp - _calibration_t_first < kGnssStableTime) {
		return false;
	}

	if (fabsf(_delta_baro_gnss_lpf.getState() - _baro_gnss_offset_t1) > kGnssMaxDrift) {
		// Not stable between the 2 s and 4 s marks: start again.
		_baro_gnss_offset_t1 = NAN;
		// Clearing both times makes the next message count as the first one again.
		_calibration_t_first = 0;
		_t_first_gnss_sample = 0;
		return false;
	}

	// The pressure offset that puts the barometric altitude on the GNSS altitude, by bisection.
	float low = -kMaxPressureOffset;
	float high = kMaxPressureOffset;
	float offset = NAN;

	for (int iteration = 0; iteration < 100; iteration++) {
		// A larger offset lowers the corrected pressure and so raises the altitude, which decides
		// the half to keep. If an offset of 0 is 50 m too low, low becomes 0 and 5000 Pa is tried
		// next; that is too high, so high becomes 5000 and 2500 follows.
		const float mid = 0.5f * (low + high);
		const float altitude = atmosphere::getAltitudeFromPressure(pressure_pa - mid, qnh_pa);

		if (altitude > gnss_altitude + kGnssAltitudeAccuracy) {
			high = mid;

		} else if (altitude < gnss_altitude - kGnssAltitudeAccuracy) {
			low = mid;

		} else {
			// Within 0.1 m of the GNSS altitude.
			offset = mid;
			break;
		}
	}

	for (int i = 0; i < MAX_SENSOR_COUNT; i++) {
		// The offset found for the selected barometer is added to each one with samples, which
		// preserves their alignment with each other.
		if ((_calibration[i].device_id() != 0) && (_data_sum_count[i] > 0)
		    && _calibration[i].set_offset(_calibration[i].offset() + offset)) {
			SaveCalibration(i);
		}
	}

	return true;
}

void VehicleAirData::CheckFailover(hrt_abstime now)
{
	// The voter's counter tells whether a failover has happened since the last check, so one event
	// is handled once.
	if (_voter.failover_count() == _last_failover_count) {
		return;
	}

	const uint32_t flags = _voter.failover_state();
	const int index = _voter.failover_index();

	if ((flags != DataValidator::ERROR_FLAG_NO_ERROR) && (index >= 0) && (index < MAX_SENSOR_COUNT)) {
		// Limits the messages to one per barometer in 3 s; the priority is lowered below in either
		// case.
		if (_last_error_message[index] == 0 || now - _last_error_message[index] > 3'000'000) {
			// Several reasons can be set together, and each adds its own word: stale data with a
			// timeout prints both STALE and TIMEOUT.
			const char *no_data = (flags & DataValidator::ERROR_FLAG_NO_DATA) ? " OFF" : "";
			const char *stale = (flags & DataValidator::ERROR_FLAG_STALE_DATA) ? " STALE" : "";
			const char *timeout = (flags & DataValidator::ERROR_FLAG_TIMEOUT) ? " TIMEOUT" : "";
			const char *error_count = (flags & DataValidator::ERROR_FLAG_HIGH_ERRCOUNT) ? " ERR CNT" : "";
			const char *error_density = (flags & DataValidator::ERROR_FLAG_HIGH_ERRDENSITY) ? " ERR DNST" : "";

			mavlink_vasprintf(MAVLINK_LOG_SEVERITY_EMERGENCY, &_mavlink_log_pub, "%s #%i failed: %s%s%s%s%s!\t", "BARO",
					  index, no_data, stale, timeout, error_count, error_density);
			VYR_ERR("%s #%i failed: %s%s%s%s%s!", "BARO", index, no_data, stale, timeout, error_count, error_density);

			/* EVENT
			 * @group health
			 * @arg1 index
			 * @arg2 reasons
			 * A barometer failed and the air data switched away from it.
			 */
			events::send<uint8_t, sensor_failover_reason_t>(events::ID("sensor_failover_baro"), events::LogLevel::Emergency,
					"Baro sensor #{1} failure: {2}", static_cast<uint8_t>(index), failover_reasons(flags));

			_last_error_message[index] = now;
		}

		// The failed barometer drops to the lowest priority that still votes.
		_priority[index] = 1;
	}

	// Taken over even when no error flag was set, so a switch without a failure is not examined
	// again.
	_last_failover_count = _voter.failover_count();
}

// Publishes how far each barometer lies from the mean of the enabled ones, along with its health
// and priority. Nothing is sent before a barometer is selected, since the primary id is read
// through that index.
void VehicleAirData::UpdateStatus()
{
	if (_selected_sensor_sub_index < 0) {
		return;
	}

	float mean = 0.f;
	int count = 0;

	for (int i = 0; i < MAX_SENSOR_COUNT; i++) {
		if ((_calibration[i].device_id() != 0) && _calibration[i].enabled()) {
			// The mean includes the barometer it is later compared with: 101300 and 101320 Pa give
			// 101310, and differences of -10 and +10.
			mean += _last_data[i];
			count++;
		}
	}

	if (count > 0) {
		mean /= static_cast<float>(count);
	}

	sensors_status_s status{};
	status.device_id_primary = _calibration[_selected_sensor_sub_index].device_id();

	for (int i = 0; i < MAX_SENSOR_COUNT; i++) {
		if (_calibration[i].device_id() != 0) {
			// A slow average that hides single outliers: a steady difference of 10 Pa shows as 0.5
			// after one cycle and 0.975 after two. It advances per run, so its speed follows the
			// wake-up rate.
			_sensor_diff[i] = 0.95f * _sensor_diff[i] + 0.05f * (_last_data[i] - mean);

			status.device_ids[i] = _calibration[i].device_id();
			status.inconsistency[i] = _sensor_diff[i];
			status.healthy[i] = (_voter.get_sensor_state(i) == DataValidator::ERROR_FLAG_NO_ERROR);
			status.priority[i] = _voter.get_sensor_priority(i);
			status.enabled[i] = _calibration[i].enabled();
			status.external[i] = _calibration[i].external();

		} else {
			// NAN marks an unused slot; the zero from initialisation would read as perfect
			// agreement.
			status.inconsistency[i] = NAN;
		}
	}

	status.timestamp = hrt_absolute_time();
	_sensors_status_baro_pub.publish(status);
}

void VehicleAirData::PrintStatus()
{
	if (_selected_sensor_sub_index >= 0) {
		vyr_printf("[vehicle_air_data] selected %s: %lu (%d)\n", "BARO",
			   static_cast<unsigned long>(_calibration[_selected_sensor_sub_index].device_id()), _selected_sensor_sub_index);
	}

	_voter.print();

	for (int i = 0; i < MAX_SENSOR_COUNT; i++) {
		if (_advertised[i] && (_priority[i] > 0)) {
			_calibration[i].PrintStatus();
		}
	}
}

} // namespace sensors
