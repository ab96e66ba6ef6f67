/*
 * The magnetometer bias estimator module (see mag_bias_estimator.hpp).
 */
#define MODULE_NAME "mag_bias_estimator"

#include "mag_bias_estimator.hpp"

#include <vyr_platform_common/module_usage.h>

#include <math.h>
#include <new>

// Feeds each magnetometer's samples through its own calibration slot and bias estimator while the
// vehicle is disarmed, then publishes all slots in one message. A cycle handles status changes
// first, then parameters, then samples. The first two only flag a sensor in
// _reset_field_estimator; update_sensor() carries the reset out on that sensor's next sample,
// because it needs a field reading to start from.
extern "C" int mag_bias_estimator_main(int argc, char *argv[]);

namespace mag_bias_estimator
{

MagBiasEstimator::MagBiasEstimator() :
	ModuleParams(nullptr),
	ScheduledWorkItem(MODULE_NAME, vyr::wq_configurations::lp_default),
	_cycle_perf(perf_alloc(PC_ELAPSED, MODULE_NAME": cycle"))
{
	reset_all();
}

MagBiasEstimator::~MagBiasEstimator()
{
	Deinit();
	perf_free(_cycle_perf);
}

int MagBiasEstimator::task_spawn(int argc, char *argv[])
{
	MagBiasEstimator *instance = new (std::nothrow) MagBiasEstimator();

	if (instance == nullptr) {
		VYR_ERR("alloc failed");
		return -1;
	}

	// Stored before start(), so the instance is already registered when the first cycle runs.
	_object.store(instance);
	_task_id = task_id_is_work_queue;
	instance->start();
	return 0;
}

void MagBiasEstimator::start()
{
	ScheduleOnInterval(kDisarmedIntervalUs);
}

void MagBiasEstimator::Run()
{
	if (should_exit()) {
		ScheduleClear();
		exit_and_cleanup();
		return;
	}

	perf_begin(_cycle_perf);

	vehicle_status_s vehicle_status;

	// Read ahead of the armed check, so that the slow armed cycles still notice disarming and
	// restore the short interval.
	if (_vehicle_status_sub.update(&vehicle_status)) {
		if (vehicle_status.arming_state != _arming_state) {
			_arming_state = vehicle_status.arming_state;
			reset_all();
			ScheduleOnInterval(_arming_state == vehicle_status_s::ARMING_STATE_ARMED ? kArmedIntervalUs : kDisarmedIntervalUs);
		}

		if (vehicle_status.calibration_enabled != _system_calibrating) {
			_system_calibrating = vehicle_status.calibration_enabled;
			reset_all();
		}
	}

	// In flight the estimates would mix the motion with the field's own changes: idle.
	if (_arming_state == vehicle_status_s::ARMING_STATE_ARMED) {
		perf_end(_cycle_perf);
		return;
	}

	if (_parameter_update_sub.updated()) {
		parameter_update_s update;
		_parameter_update_sub.copy(&update);
		updateParams();

		for (int i = 0; i < MAX_SENSOR_COUNT; i++) {
			// A different count means the correction applied to the field has changed, so the
			// stored previous field and the learned bias no longer fit the next sample.
			const uint8_t count = _calibration[i].calibration_count();
			_calibration[i].ParametersUpdate();

			if (_calibration[i].calibration_count() != count) {
				_reset_field_estimator[i] = true;
			}

			_bias_estimator[i].setLearningGain(_param_mbe_learn_gain.get());
		}
	}

	if (_system_calibrating) {
		perf_end(_cycle_perf);
		return;
	}

	vehicle_angular_velocity_s angular_velocity;

	// Without a new rate the samples stay unread until a later cycle. One rate serves all samples
	// taken here, at most four per sensor, which bounds the work of a cycle.
	if (_vehicle_angular_velocity_sub.update(&angular_velocity)) {
		const matrix::Vector3f gyro{angular_velocity.xyz};
		const hrt_abstime now = hrt_absolute_time();
		bool updated = false;

		for (int i = 0; i < MAX_SENSOR_COUNT; i++) {
			sensor_mag_s mag;

			for (int queued = 0; queued < 4 && _sensor_mag_subs[i].update(&mag); queued++) {
				update_sensor(i, mag, gyro, now);
				updated = true;
			}
		}

		if (updated) {
			magnetometer_bias_estimate_s estimate{};

			for (int i = 0; i < MAX_SENSOR_COUNT; i++) {
				const matrix::Vector3f &bias = _bias_estimator[i].getBias();
				estimate.bias_x[i] = bias(0);
				estimate.bias_y[i] = bias(1);
				estimate.bias_z[i] = bias(2);
				estimate.valid[i] = _valid[i];
				// Times are in microseconds: an estimate valid since 12 s turns stable once now
				// passes 42 s.
				estimate.stable[i] = _valid[i] && (now > _time_valid[i] + 30000000);
			}

			estimate.timestamp = hrt_absolute_time();
			_magnetometer_bias_estimate_pub.publish(estimate);
		}
	}

	perf_end(_cycle_perf);
}

void MagBiasEstimator::update_sensor(int i, const sensor_mag_s &mag, const matrix::Vector3f &gyro, hrt_abstime now)
{
	_calibration[i].set_device_id(mag.device_id);
	const matrix::Vector3f field = _calibration[i].Correct(matrix::Vector3f{mag.x, mag.y, mag.z});

	// The unsigned difference is read as signed, so a sample 5 ms older than the last gives -0.005
	// s and falls into the reset below.
	const float dt = static_cast<float>(static_cast<int64_t>(mag.timestamp_sample - _timestamp_last_update[i])) * 1e-6f;
	_timestamp_last_update[i] = mag.timestamp_sample;

	FieldSensorBiasEstimator &estimator = _bias_estimator[i];

	// The sample that resets only supplies the starting field; learning resumes with the next one.
	// The lower limit also keeps the later division by dt away from zero.
	if (dt < 0.001f || dt > 0.2f || _reset_field_estimator[i]) {
		estimator.setBias(matrix::Vector3f{});
		estimator.setField(field);
		_reset_field_estimator[i] = false;
		_valid[i] = false;
		_time_valid[i] = 0;
		return;
	}

	const matrix::Vector3f bias_prev = estimator.getBias();
	estimator.updateEstimate(gyro, field, dt);
	const matrix::Vector3f bias = estimator.getBias();
	const matrix::Vector3f bias_rate = (bias - bias_prev) / dt;

	// The finite test is separate because a NaN norm would compare false against 25, the square of
	// 5 gauss.
	if (!bias.isAllFinite() || bias.norm_squared() > 25.f) {
		_reset_field_estimator[i] = true;
		_valid[i] = false;
		_time_valid[i] = 0;
		return;
	}

	// Excited enough when the body turns fast about an axis against how fast the bias still
	// moves on the two other axes (the bias about the turning axis itself is not observable).
	bool excited = false;

	for (int axis = 0; axis < 3; axis++) {
		// Turning at 0.5 rad/s while the other two axes drift by 0.01 gauss/s gives 0.5 / 0.02 =
		// 25, which passes. Because of the 0.02 floor, no rate below 0.4 rad/s can pass.
		const float others = fabsf(bias_rate((axis + 1) % 3)) + fabsf(bias_rate((axis + 2) % 3));

		if (fabsf(gyro(axis)) / fmaxf(others, 0.02f) > 20.f) {
			excited = true;
		}
	}

	// 0.0016 is the square of 0.04 gauss; a smaller bias does not make the estimate valid. Once
	// set, _valid holds until a reset, and _time_valid keeps the first moment.
	if (excited && bias.norm_squared() > 0.0016f) {
		if (!_valid[i]) {
			_time_valid[i] = now;
		}

		_valid[i] = true;
	}
}

int MagBiasEstimator::print_status()
{
	for (int i = 0; i < MAX_SENSOR_COUNT; i++) {
		if (_calibration[i].device_id() != 0) {
			_calibration[i].PrintStatus();
			const matrix::Vector3f &bias = _bias_estimator[i].getBias();
			VYR_INFO("%d (%lu) bias: [% 05.3f % 05.3f % 05.3f]", i, static_cast<unsigned long>(_calibration[i].device_id()),
				 static_cast<double>(bias(0)), static_cast<double>(bias(1)), static_cast<double>(bias(2)));
		}
	}

	perf_print_counter(_cycle_perf);
	return 0;
}

int MagBiasEstimator::custom_command(int argc, char *argv[])
{
	return print_usage("unknown command");
}

int MagBiasEstimator::print_usage(const char *reason)
{
	if (reason != nullptr) {
		VYR_WARN("%s\n", reason);
	}

	PRINT_MODULE_USAGE_NAME("mag_bias_estimator", "system");
	PRINT_MODULE_USAGE_COMMAND_DESCR("start", "Start the background task");
	PRINT_MODULE_USAGE_COMMAND_DESCR("stop", nullptr);
	PRINT_MODULE_USAGE_COMMAND_DESCR("status", "print status info");
	return 0;
}

} // namespace mag_bias_estimator

int mag_bias_estimator_main(int argc, char *argv[])
{
	return mag_bias_estimator::MagBiasEstimator::main(argc, argv);
}
