/*
 * Optical flow aggregation (see VehicleOpticalFlow.hpp).
 */
#define MODULE_NAME "sensors"

#include "VehicleOpticalFlow.hpp"

#include <lib/conversion/rotation.h>
#include <vyr/print.h>
#include <vyr_common/log.h>

#include <math.h>

namespace sensors
{

using matrix::Vector2f;
using matrix::Vector3f;

namespace
{
// Times here are in microseconds, so this is 10 ms. Run rearms it at the end of each cycle that is
// not stopped, so cycles go on when no topic wakes the item.
constexpr hrt_abstime kOpticalFlowWatchdogInterval = 10'000;
constexpr hrt_abstime kRangeMaxAge = 100'000;       // a range older than this is not used
constexpr hrt_abstime kRangeSensorTimeout = 1'000'000;
constexpr hrt_abstime kGyroMaxAge = 1'000'000;      // a gyro to follow must have published within
// Twice the 4 records that wake the item, so a late cycle can catch up while the work per cycle
// stays bounded.
constexpr int kGyroRecordsPerCycle = 8;
} // namespace

VehicleOpticalFlow::VehicleOpticalFlow() :
	ModuleParams(nullptr),
	ScheduledWorkItem("vehicle_optical_flow", vyr::wq_configurations::nav_and_controllers),
	_cycle_perf(perf_alloc(PC_ELAPSED, "vehicle_optical_flow: cycle"))
{
	_vehicle_optical_flow_pub.advertise();
	_gyro_integrator.set_reset_samples(1);
	_gyro_integrator.set_reset_interval(0.001f);
	// Computed here as well as in ParametersUpdate, which touches the matrix only after a
	// parameter_update.
	_flow_rotation = get_rot_matrix(static_cast<Rotation>(_param_sens_flow_rot.get()));
}

VehicleOpticalFlow::~VehicleOpticalFlow()
{
	// Run uses the perf counter, so the item has to be stopped before the counter is freed.
	Stop();
	perf_free(_cycle_perf);
}

bool VehicleOpticalFlow::Start()
{
	_sensor_flow_sub.registerCallback();
	_sensor_gyro_sub.set_required_updates(4);
	_sensor_gyro_sub.registerCallback();
	_sensor_selection_sub.registerCallback();
	// The first run also arms the watchdog delay, which from then on renews itself from Run.
	ScheduleNow();
	return true;
}

void VehicleOpticalFlow::Stop()
{
	if (_stop_requested.load()) {
		return;
	}

	// Set before anything is torn down, so that a Run which still gets started returns at once and
	// does not rearm the delay.
	_stop_requested.store(true);
	_sensor_flow_sub.unregisterCallback();
	_sensor_gyro_sub.unregisterCallback();
	_sensor_selection_sub.unregisterCallback();
	ScheduleClear();
	Deinit();
}

void VehicleOpticalFlow::ParametersUpdate()
{
	if (_params_sub.updated()) {
		parameter_update_s update;
		_params_sub.copy(&update);
		// The parameters have to be refreshed first, because the cached rotation is built from the
		// new SENS_FLOW_ROT.
		updateParams();
		_flow_rotation = get_rot_matrix(static_cast<Rotation>(_param_sens_flow_rot.get()));
	}
}

// Accepts a reading only within the sensor's own limits, both inclusive; a NaN distance fails the
// comparisons. Only an accepted reading renews _last_range_sensor_update, so a selected sensor
// that reports nothing but out-of-range values for over a second is dropped just like a silent
// one.
bool VehicleOpticalFlow::TakeRange(const distance_sensor_s &distance_sensor)
{
	if ((distance_sensor.current_distance >= distance_sensor.min_distance)
	    && (distance_sensor.current_distance <= distance_sensor.max_distance)) {
		_range_buffer.push(rangeSample{distance_sensor.timestamp, distance_sensor.current_distance});
		_last_range_sensor_update = distance_sensor.timestamp;
		return true;
	}

	return false;
}

void VehicleOpticalFlow::UpdateDistanceSensor()
{
	const hrt_abstime now = hrt_absolute_time();

	if (_distance_sensor_selected < 0) {
		int advertised = 0;

		for (vEDO::Subscription &sub : _distance_sensor_subs) {
			advertised += sub.advertised() ? 1 : 0;
		}

		for (int i = 0; (i < kDistanceSensors) && (advertised > 0); i++) {
			distance_sensor_s distance_sensor;

			// Only a sensor looking down measures the range to the ground under the flow sensor.
			if (_distance_sensor_subs[i].update(&distance_sensor) && (now - distance_sensor.timestamp < kRangeMaxAge)
			    && (distance_sensor.orientation == distance_sensor_s::ROTATION_DOWNWARD_FACING)) {
				// The lowest instance that qualifies wins. Its record has been consumed by
				// update() above, so the block below pushes something only if a newer record has
				// arrived meanwhile.
				_distance_sensor_selected = i;
				_last_range_sensor_update = distance_sensor.timestamp;
				TakeRange(distance_sensor);

				if (advertised > 1) {
					VYR_INFO("selected distance_sensor:%d (%d advertised)", i, advertised);
				}

				break;
			}
		}
	}

	if (_distance_sensor_selected >= 0) {
		distance_sensor_s distance_sensor;

		if (_distance_sensor_subs[_distance_sensor_selected].update(&distance_sensor)) {
			if (distance_sensor.orientation != distance_sensor_s::ROTATION_DOWNWARD_FACING) {
				// A sensor that no longer faces down is released here; the search for another
				// starts in the next cycle.
				_distance_sensor_selected = -1;

			} else {
				TakeRange(distance_sensor);
			}
		}
	}

	// A record may be stamped after now was read. Without the first comparison the unsigned
	// difference would then wrap to a huge age and drop a live sensor.
	if ((_distance_sensor_selected >= 0) && (now > _last_range_sensor_update)
	    && (now - _last_range_sensor_update > kRangeSensorTimeout)) {
		_distance_sensor_selected = -1;
	}
}

void VehicleOpticalFlow::UpdateSensorGyro()
{
	const hrt_abstime now = hrt_absolute_time();

	if (_sensor_selection_sub.updated()) {
		sensor_selection_s selection{};
		_sensor_selection_sub.copy(&selection);

		// Finds the instance whose latest record carries the selected device id. The test for a
		// nonzero id keeps an empty selection from matching a gyro without an id.
		for (uint8_t i = 0; i < MAX_SENSOR_COUNT; i++) {
			vEDO::Subscription gyro_sub{ORB_ID(sensor_gyro), i};
			sensor_gyro_s gyro;

			if (gyro_sub.advertised() && gyro_sub.copy(&gyro) && (gyro.device_id != 0)
			    && (gyro.device_id == selection.gyro_device_id) && (now - gyro.timestamp < kGyroMaxAge)) {
				_sensor_gyro_sub.unregisterCallback();
				const bool changed = _sensor_gyro_sub.ChangeInstance(i);

				if (changed && _sensor_gyro_sub.registerCallback()) {
					_gyro_calibration.set_device_id(gyro.device_id);
					break;
				}

				VYR_ERR("unable to register callback for sensor_gyro:%u %lu", i,
					static_cast<unsigned long>(gyro.device_id));
			}
		}
	}

	bool lost_reported = false;
	sensor_gyro_s gyro;

	for (int n = 0; (n < kGyroRecordsPerCycle) && _sensor_gyro_sub.update(&gyro); n++) {
		const uint32_t generation = _sensor_gyro_sub.get_last_generation();

		// Generations should rise by one per record; zero means that none has been seen yet. A gap
		// is reported at most once per cycle, and the samples that did arrive are still used.
		if ((_gyro_last_generation != 0) && (generation != _gyro_last_generation + 1) && !lost_reported) {
			VYR_ERR("sensor_gyro lost, generation %u -> %u", static_cast<unsigned>(_gyro_last_generation),
				static_cast<unsigned>(generation));
			lost_reported = true;
		}

		_gyro_last_generation = generation;

		_gyro_calibration.set_device_id(gyro.device_id);
		_gyro_calibration.SensorCorrectionsUpdate();

		const Vector3f rate = _gyro_calibration.Correct(Vector3f{gyro.x, gyro.y, gyro.z});
		// Each sample carries the time since the previous one, 0.001 s at 1 kHz. The first sample,
		// or one that does not advance in time, gets 0 and so avoids an unsigned wrap.
		const float dt = (_gyro_timestamp_sample_last != 0 && gyro.timestamp_sample > _gyro_timestamp_sample_last) ?
				 static_cast<float>(gyro.timestamp_sample - _gyro_timestamp_sample_last) * 1e-6f : 0.f;
		_gyro_timestamp_sample_last = gyro.timestamp_sample;

		_gyro_buffer.push(gyroSample{gyro.timestamp_sample, rate, dt});
	}
}

// Leaves the sample buffers and _flow_timestamp_sample_last alone: gyro samples newer than the
// window are still needed, and the gap check in Run has to reach across publications.
void VehicleOpticalFlow::ClearAccumulatedData()
{
	_flow_integral.setZero();
	_integration_timespan_us = 0;
	_delta_angle.setZero();
	_distance_sum = NAN;
	_distance_sum_count = 0;
	_quality_sum = 0;
	_accumulated_count = 0;
	_gyro_integrator.reset();
}

void VehicleOpticalFlow::IntegrateGyroWindow(uint64_t window_start, uint64_t window_end, float timespan_s)
{
	// The oldest samples first; older than the window are dropped, newer ones kept for later.
	while (_gyro_buffer.size() > 0) {
		const gyroSample sample = _gyro_buffer.at(0);

		if (sample.time_us > window_end) {
			break;
		}

		_gyro_buffer.pop_oldest();

		if (sample.time_us < window_start) {
			continue;
		}

		_gyro_integrator.put(sample.data, sample.dt);

		// Stops once the window is practically covered, so that a sample on its edge is not
		// counted twice. With samples at 0, 1 ... 10 ms and a 10 ms window, the ten from 0 to 9 ms
		// make 10 ms; the one at 10 ms stays buffered and opens the next window.
		if (_gyro_integrator.integral_dt() > 0.99f * timespan_s) {
			break;
		}
	}

	Vector3f delta_angle;
	uint32_t delta_angle_dt = 0;

	if (_gyro_integrator.reset(delta_angle, delta_angle_dt)) {
		_delta_angle += delta_angle;

	} else {
		// No gyro sample in the window: no rotation for this record.
		_gyro_integrator.reset();
	}
}

void VehicleOpticalFlow::Run()
{
	if (_stop_requested.load()) {
		return;
	}

	perf_begin(_cycle_perf);

	ParametersUpdate();
	UpdateDistanceSensor();

	// Runs before the flow record is read, so that the gyro samples of its window are already
	// buffered. It is skipped while the latest flow record brought its own delta angle.
	if (!_delta_angle_available) {
		UpdateSensorGyro();
	}

	sensor_optical_flow_s flow;

	if (_sensor_flow_sub.update(&flow)) {
		// A gap of two integration times, or the first good record after bad ones, starts over.
		if ((_flow_timestamp_sample_last != 0
		     && flow.timestamp_sample >= _flow_timestamp_sample_last + 2 * static_cast<uint64_t>(flow.integration_timespan_us))
		    || (_accumulated_count > 0 && flow.quality > 0 && _quality_sum == 0)) {
			// With 10 ms records, one 10 ms after the last continues the sum and one 20 ms after
			// it restarts it. The quality case discards a sum made only of zero-quality records.
			ClearAccumulatedData();
		}

		// Rotation over the record.
		if (flow.delta_angle_available && isfinite(flow.delta_angle[0]) && isfinite(flow.delta_angle[1])) {
			const bool z_finite = isfinite(flow.delta_angle[2]);
			// A missing z is added as 0, so that it cannot spread NaN to x and y through the
			// rotation. The sum's z is then marked NaN and stays so until ClearAccumulatedData.
			_delta_angle += _flow_rotation * Vector3f{flow.delta_angle[0], flow.delta_angle[1], z_finite ? flow.delta_angle[2] : 0.f};

			if (!z_finite) {
				_delta_angle(2) = NAN;
			}

			_delta_angle_available = true;

		} else {
			_delta_angle_available = false;
			const uint64_t timespan = flow.integration_timespan_us;
			// Clamped at 0, since the unsigned subtraction would wrap for a timestamp smaller than
			// the timespan.
			const uint64_t window_start = flow.timestamp_sample > timespan ? flow.timestamp_sample - timespan : 0;
			IntegrateGyroWindow(window_start, flow.timestamp_sample, static_cast<float>(timespan) * 1e-6f);
		}

		// Range: the sensor's own, else the newest downward range of the last 100 ms.
		if (flow.distance_available && isfinite(flow.distance_m)) {
			// NAN stands for no range yet, so the first value replaces it instead of being added.
			_distance_sum = isfinite(_distance_sum) ? _distance_sum + flow.distance_m : flow.distance_m;
			_distance_sum_count++;

		} else {
			// Searches from the newest back and skips ranges stamped after the flow record. For
			// flow at 1,000,000 us, a range at 1,003,000 is passed over and one at 983,000 is
			// taken.
			for (int i = _range_buffer.size() - 1; i >= 0; i--) {
				const rangeSample &range = _range_buffer.at(i);

				if ((range.time_us <= flow.timestamp_sample) && (flow.timestamp_sample - range.time_us < kRangeMaxAge)) {
					_distance_sum = isfinite(_distance_sum) ? _distance_sum + range.data : range.data;
					_distance_sum_count++;
					break;
				}
			}
		}

		// Summed in the sensor frame and rotated once when publishing, unlike _delta_angle, which
		// is already in the body frame because the IMU gyro's share arrives that way.
		_flow_integral += Vector2f{flow.pixel_flow[0], flow.pixel_flow[1]};
		_integration_timespan_us += flow.integration_timespan_us;
		_quality_sum += flow.quality;
		_accumulated_count++;
		_flow_timestamp_sample_last = flow.timestamp_sample;

		const float rate = _param_sens_flow_rate.get();

		// At 70 Hz the threshold is about 14,286 us, so 10 ms records are published in pairs, at
		// 20,000 us. A rate of zero or less publishes each record and never reaches the division.
		if ((rate <= 0.f) || (static_cast<float>(_integration_timespan_us) >= 1e6f / rate)) {
			vehicle_optical_flow_s out{};
			out.timestamp_sample = flow.timestamp_sample;
			out.device_id = flow.device_id;

			const Vector3f pixel_flow = _flow_rotation * Vector3f{_flow_integral(0) * _param_sens_flow_scale.get(),
						    _flow_integral(1) * _param_sens_flow_scale.get(), 0.f};
			out.pixel_flow[0] = pixel_flow(0);
			out.pixel_flow[1] = pixel_flow(1);
			_delta_angle.copyTo(out.delta_angle);
			out.integration_timespan_us = _integration_timespan_us;
			out.quality = static_cast<uint8_t>(_quality_sum / _accumulated_count);
			// Averaged over the records that had a range, not over all accumulated ones.
			out.distance_m = (_distance_sum_count > 0 && isfinite(_distance_sum)) ?
					 _distance_sum / static_cast<float>(_distance_sum_count) : NAN;

			const float max_flow_rate = _param_sens_flow_maxr.get();
			const float min_height = _param_sens_flow_minhgt.get();
			const float max_height = _param_sens_flow_maxhgt.get();
			// The stricter of sensor and parameter wins, and a non-finite sensor limit falls back
			// to the parameter: 20 against 8 gives 8, 5 against 8 gives 5. For the minimum
			// distance the larger value is the stricter, so 0.05 against 0.08 gives 0.08.
			out.max_flow_rate = (isfinite(flow.max_flow_rate) && flow.max_flow_rate <= max_flow_rate) ?
					    flow.max_flow_rate : max_flow_rate;
			out.min_ground_distance = (isfinite(flow.min_ground_distance) && flow.min_ground_distance >= min_height) ?
						  flow.min_ground_distance : min_height;
			out.max_ground_distance = (isfinite(flow.max_ground_distance) && flow.max_ground_distance <= max_height) ?
						  flow.max_ground_distance : max_height;

			out.timestamp = hrt_absolute_time();
			_vehicle_optical_flow_pub.publish(out);

			// The velocity the flow implies at the measured range.
			if (_distance_sum_count > 0 && isfinite(_distance_sum)) {
				const float range = _distance_sum / static_cast<float>(_distance_sum_count);
				const float timespan_s = static_cast<float>(_integration_timespan_us) * 1e-6f;
				const Vector2f flow_xy{-out.pixel_flow[0], -out.pixel_flow[1]};
				// Flow with the body's own rotation taken out, leaving the part caused by
				// translation.
				const Vector2f compensated{_delta_angle(0) - out.pixel_flow[0], _delta_angle(1) - out.pixel_flow[1]};

				vehicle_optical_flow_vel_s vel{};
				vel.timestamp_sample = flow.timestamp_sample;
				// Speed is range times angular rate, with the axes crossed: flow about x means
				// motion along y. At 2 m, a flow of 0.02 rad about x in 20 ms without rotation
				// gives compensated(0) = -0.02 and vel_body[1] = 2 * -0.02 / 0.02 = -2 m/s.
				vel.vel_body[0] = -range * compensated(1) / timespan_s;
				vel.vel_body[1] = range * compensated(0) / timespan_s;

				vehicle_attitude_s attitude;

				if (_vehicle_attitude_sub.copy(&attitude)) {
					// The body z velocity is not measured here and enters as 0.
					const Vector3f vel_ne = matrix::Dcmf(matrix::Quatf(attitude.q)) * Vector3f{vel.vel_body[0], vel.vel_body[1], 0.f};
					vel.vel_ne[0] = vel_ne(0);
					vel.vel_ne[1] = vel_ne(1);

				} else {
					// Without an attitude the body velocity is still published, and NAN marks the
					// north and east parts as unknown.
					vel.vel_ne[0] = NAN;
					vel.vel_ne[1] = NAN;
				}

				vel.flow_rate_uncompensated[0] = flow_xy(0) / timespan_s;
				vel.flow_rate_uncompensated[1] = flow_xy(1) / timespan_s;
				vel.flow_rate_compensated[0] = compensated(0) / timespan_s;
				vel.flow_rate_compensated[1] = compensated(1) / timespan_s;

				for (int k = 0; k < 3; k++) {
					// Negated like flow_xy, so that for x and y the compensated rate equals the
					// uncompensated rate minus gyro_rate.
					vel.gyro_rate[k] = -_delta_angle(k) / timespan_s;
				}

				vel.timestamp = hrt_absolute_time();
				_vehicle_optical_flow_vel_pub.publish(vel);
			}

			// Has to come after the velocity block, which still reads the sums.
			ClearAccumulatedData();
		}
	}

	ScheduleDelayed(kOpticalFlowWatchdogInterval);

	perf_end(_cycle_perf);
}

} // namespace sensors
