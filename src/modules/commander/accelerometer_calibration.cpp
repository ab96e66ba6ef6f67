// Turns accelerometer readings into stored offsets and scales. In the full procedure
// do_accel_calibration() ties each instance to a device id, calibrate_from_orientation() calls
// accel_calibration_worker() for the sides, and the worker fills accel_ref with means;
// accel_calibration_values() then solves each sensor. The quick procedure averages a few records
// per instance and sets the offset only. Once the factory storage is open, both procedures end
// through its finish(), which receives whether the run succeeded and whether a slot was saved.
#define MODULE_NAME "commander"

#include "accelerometer_calibration.hpp"
#include "calibration_messages.h"
#include "calibration_routines.hpp"
#include "factory_calibration_storage.hpp"

#include <lib/geo/geo.h>
#include <lib/parameters/param.h>
#include <lib/sensor_calibration/Accelerometer.hpp>
#include <lib/sensor_calibration/Utilities.hpp>
#include <vEDO/Subscription.hpp>
#include <vEDO/SubscriptionBlocking.hpp>
#include <vEDO/topics/sensor_accel.h>
#include <vEDO/topics/sensor_correction.h>
#include <vEDO/topics/vehicle_attitude.h>
#include <vyr_common/log.h>

#include <math.h>
#include <memory>
#include <new>
#include <string.h>

using matrix::Vector3f;

namespace
{

constexpr unsigned kMaxAccelSens = 4;
constexpr unsigned kSamplesPerSide = 750;
// The 76th timed-out wait fails the side; good samples in between do not reset the count.
constexpr unsigned kMaxSampleErrors = 75;

// Handed to the worker as its void pointer, so it must outlive calibrate_from_orientation().
// accel_ref is indexed by instance, side and axis and holds body frame means. A calibration with
// device id 0 marks an unused instance, which the worker and the final loop skip.
struct accel_worker_data_s {
	orb_advert_t *mavlink_log_pub;
	unsigned done_count;
	float accel_ref[kMaxAccelSens][detect_orientation_side_count][3];
	calibration::Accelerometer calibration[kMaxAccelSens];
};

// Means of every instance over 750 samples of instance 0; false when instance 0 went quiet.
bool read_accelerometer_avg(accel_worker_data_s &worker_data, float (&means)[kMaxAccelSens][3])
{
	vEDO::SubscriptionBlocking<sensor_accel_s> accel_sub0{ORB_ID(sensor_accel), 0, 0};
	vEDO::Subscription accel_subs[kMaxAccelSens] {
		vEDO::Subscription{ORB_ID(sensor_accel), 0}, vEDO::Subscription{ORB_ID(sensor_accel), 1}, vEDO::Subscription{ORB_ID(sensor_accel), 2}, vEDO::Subscription{ORB_ID(sensor_accel), 3}};

	Vector3f sums[kMaxAccelSens] {};
	unsigned counts[kMaxAccelSens] {};
	unsigned errors = 0;

	auto add = [&](unsigned i, const sensor_accel_s & accel) {
		calibration::Accelerometer &cal = worker_data.calibration[i];

		// Records of another device are dropped, so a mean never mixes two sensors.
		if (accel.device_id == cal.device_id()) {
			cal.SensorCorrectionsUpdate(false);
			// After the reset this is the rotated raw value less its thermal offset.
			sums[i] += cal.Correct(Vector3f{accel.x, accel.y, accel.z});
			counts[i]++;
		}
	};

	// Only instance 0 decides how long a side takes. The others add whatever arrives meanwhile, so
	// each sum is later divided by its own count.
	while (counts[0] < kSamplesPerSide) {
		sensor_accel_s accel{};

		if (!accel_sub0.updateBlocking(accel, 100000)) {
			if (++errors > kMaxSampleErrors) {
				return false;
			}

			continue;
		}

		add(0, accel);

		// Takes the records already queued behind the first one. This can carry counts[0] a little
		// past 750, which dividing by the real count allows for.
		while (accel_sub0.update(&accel)) {
			add(0, accel);
		}

		for (unsigned i = 1; i < kMaxAccelSens; i++) {
			while (worker_data.calibration[i].device_id() != 0 && accel_subs[i].update(&accel)) {
				add(i, accel);
			}
		}
	}

	for (unsigned i = 0; i < kMaxAccelSens; i++) {
		const Vector3f mean = counts[i] > 0 ? sums[i] / static_cast<float>(counts[i]) : Vector3f{};

		for (int axis = 0; axis < 3; axis++) {
			means[i][axis] = mean(axis);
		}
	}

	return true;
}

calibrate_return accel_calibration_worker(detect_orientation_return orientation, void *data)
{
	accel_worker_data_s &worker_data = *static_cast<accel_worker_data_s *>(data);
	orb_advert_t *pub = worker_data.mavlink_log_pub;

	calibration_log_info(pub, "[cal] Hold still, measuring %s side", detect_orientation_str(orientation));

	float means[kMaxAccelSens][3] {};

	if (!read_accelerometer_avg(worker_data, means)) {
		return calibrate_return_error;
	}

	// The axis that carries gravity on this side, and the sign it must have.
	static constexpr struct {
		int axis;
		float sign;
	} gravity_axis[detect_orientation_side_count] = {{0, 1.f}, {0, -1.f}, {1, 1.f}, {1, -1.f}, {2, 1.f}, {2, -1.f}};
	static const char *const axis_names[] = {"X", "Y", "Z"};
	const auto &check = gravity_axis[orientation];

	for (unsigned i = 0; i < kMaxAccelSens; i++) {
		if (worker_data.calibration[i].device_id() == 0) {
			continue;
		}

		// Right side up expects gravity on Z with sign -1: a mean of -9.8 gives +9.8 and passes,
		// while a sensor mounted upside down reads +9.8, gives -9.8 and fails the whole
		// calibration.
		if (means[i][check.axis] * check.sign < 0.f) {
			calibration_log_emergency(pub, "[cal] accel %u invalid %s-axis, check rotation", i, axis_names[check.axis]);
			return calibrate_return_error;
		}

		memcpy(worker_data.accel_ref[i][orientation], means[i], sizeof(means[i]));
	}

	calibration_log_info(pub, "[cal] %s side result: [%.3f %.3f %.3f]", detect_orientation_str(orientation),
			     (double)means[0][0], (double)means[0][1], (double)means[0][2]);
	worker_data.done_count++;
	calibration_log_info(pub, CAL_GCS_PROGRESS_MSG, 17 * worker_data.done_count);
	return calibrate_return_ok;
}

} // namespace

bool AccelQuickMean::add(const Vector3f &sample)
{
	// A refused sample changes neither sum nor count, so a knock does not shift the mean that
	// later samples are compared with.
	if (count > 0 && (sample - mean()).norm() >= 1.f) {
		return false;
	}

	sum += sample;
	count++;
	return true;
}

void accel_calibration_values(const float accel_ref[6][3], Vector3f &offset, matrix::SquareMatrix3f &transform)
{
	// Gravity cancels between opposite sides and twice the offset remains. With a gain of 1.02 and
	// an offset of 0.2 the X readings are about 10.196 and -9.796; half their sum is 0.2.
	offset(0) = (accel_ref[ORIENTATION_TAIL_DOWN][0] + accel_ref[ORIENTATION_NOSE_DOWN][0]) * 0.5f;
	offset(1) = (accel_ref[ORIENTATION_LEFT][1] + accel_ref[ORIENTATION_RIGHT][1]) * 0.5f;
	offset(2) = (accel_ref[ORIENTATION_UPSIDE_DOWN][2] + accel_ref[ORIENTATION_RIGHTSIDE_UP][2]) * 0.5f;

	matrix::SquareMatrix3f a;
	const int up_sides[3] = {ORIENTATION_TAIL_DOWN, ORIENTATION_LEFT, ORIENTATION_UPSIDE_DOWN};

	for (int row = 0; row < 3; row++) {
		for (int col = 0; col < 3; col++) {
			a(row, col) = accel_ref[up_sides[row]][col] - offset(col);
		}
	}

	// With pure gain errors the matrix is diagonal and the result is the inverse gain: 1.02 * g on
	// the diagonal becomes 1 / 1.02, about 0.9804.
	transform = calibration::InverseOrZero(a) * CONSTANTS_STANDARD_GRAVITY;
}

int do_accel_calibration(orb_advert_t *mavlink_log_pub)
{
	calibration_log_info(mavlink_log_pub, CAL_GCS_STARTED_MSG, "accel");

	// Large for the worker's small stack: kept off it, fresh for every calibration.
	std::unique_ptr<accel_worker_data_s> worker_data_storage{new (std::nothrow) accel_worker_data_s{}};

	if (!worker_data_storage) {
		calibration_log_critical(mavlink_log_pub, "ERROR: out of memory");
		return -1;
	}

	accel_worker_data_s &worker_data = *worker_data_storage;
	worker_data.mavlink_log_pub = mavlink_log_pub;

	unsigned active_sensors = 0;

	for (unsigned i = 0; i < kMaxAccelSens; i++) {
		vEDO::SubscriptionData<sensor_accel_s> accel_sub{ORB_ID(sensor_accel), static_cast<uint8_t>(i)};
		calibration::Accelerometer &cal = worker_data.calibration[i];
		const sensor_accel_s &accel = accel_sub.get();

		// An advertised topic alone is not enough: the device id and the timestamp must show that
		// a real record came in.
		if (accel_sub.advertised() && accel.device_id != 0 && accel.timestamp != 0) {
			cal.set_device_id(accel.device_id);
			// The previous offset and scale have to go before measuring. Otherwise the means would
			// show only the remaining error, and that would be stored as if it were the whole
			// correction.
			cal.Reset();
			cal.SensorCorrectionsUpdate(true);
			active_sensors++;

		} else {
			cal.Reset();
		}
	}

	if (active_sensors == 0) {
		calibration_log_critical(mavlink_log_pub, CAL_ERROR_SENSOR_MSG);
		return -1;
	}

	FactoryCalibrationStorage factory_storage;

	// Opened before the first side, so a storage problem ends the run before the operator has
	// turned the vehicle.
	if (factory_storage.open() != 0) {
		calibration_log_critical(mavlink_log_pub, CAL_ERROR_FACTORY_STORAGE_MSG);
		return -1;
	}

	bool data_collected[detect_orientation_side_count] {};
	const calibrate_return result = calibrate_from_orientation(mavlink_log_pub, data_collected,
					accel_calibration_worker, &worker_data, false);
	bool ok = result == calibrate_return_ok;
	bool saved = false;

	// A failed save ends the loop, but slots before it may already be written; that is why
	// finish() gets both ok and saved.
	for (unsigned i = 0; ok && i < kMaxAccelSens; i++) {
		calibration::Accelerometer &cal = worker_data.calibration[i];

		if (cal.device_id() == 0) {
			continue;
		}

		Vector3f offset;
		matrix::SquareMatrix3f transform;
		accel_calibration_values(worker_data.accel_ref[i], offset, transform);

		// The means are in the body frame; the slot holds values of the sensor's own frame.
		const matrix::Dcmf &rotation = cal.rotation();
		// The means are R * sensor values, so going back takes R^T * T * R for the transform and
		// R^T for the offset. With a mounting yaw of 90 degrees, a body offset of 0.2 on X becomes
		// -0.2 on the sensor's Y. Only the diagonal is kept, as the slot has one scale per axis.
		const matrix::SquareMatrix3f scale = rotation.transpose() * transform * rotation;
		cal.set_offset(rotation.transpose() * offset);
		cal.set_scale(scale.diag());
		cal.PrintStatus();

		if (cal.ParametersSave(i, true)) {
			saved = true;

		} else {
			calibration_log_critical(mavlink_log_pub, CAL_ERROR_SAVE_PARAMS_MSG);
			ok = false;
		}
	}

	return calibration_result(mavlink_log_pub, "accel", factory_storage.finish(ok, saved));
}

int do_accel_calibration_quick(orb_advert_t *mavlink_log_pub)
{
	VYR_INFO("Accelerometer quick calibration");

	FactoryCalibrationStorage factory_storage;

	if (factory_storage.open() != 0) {
		calibration_log_critical(mavlink_log_pub, CAL_ERROR_FACTORY_STORAGE_MSG);
		return -1;
	}

	vEDO::SubscriptionData<sensor_correction_s> correction_sub{ORB_ID(sensor_correction)};
	const sensor_correction_s &correction = correction_sub.get();

	// The records at hand: the latest of each instance and the next few (as many as a queue of
	// eight would hold), paced by instance 0 and bounded in time.
	constexpr unsigned kRecordsPerInstance = 8;
	// Separate from accel_subs[0], so that waiting here does not use up the record the next pass
	// is going to read.
	vEDO::SubscriptionBlocking<sensor_accel_s> pace_sub{ORB_ID(sensor_accel), 0, 0};
	vEDO::Subscription accel_subs[kMaxAccelSens] {
		vEDO::Subscription{ORB_ID(sensor_accel), 0}, vEDO::Subscription{ORB_ID(sensor_accel), 1}, vEDO::Subscription{ORB_ID(sensor_accel), 2}, vEDO::Subscription{ORB_ID(sensor_accel), 3}};
	AccelQuickMean means[kMaxAccelSens] {};
	unsigned records[kMaxAccelSens] {};
	uint32_t device_ids[kMaxAccelSens] {};

	for (unsigned pass = 0; pass < kRecordsPerInstance; pass++) {
		for (unsigned i = 0; i < kMaxAccelSens; i++) {
			sensor_accel_s accel{};

			if (records[i] >= kRecordsPerInstance || !accel_subs[i].update(&accel)) {
				continue;
			}

			// Counted before the validity test, so an invalid record also uses up one of the
			// eight.
			records[i]++;

			if (accel.timestamp == 0 || accel.device_id == 0) {
				continue;
			}

			Vector3f thermal{};

			// The thermal offset is looked up by device id, since the order of the entries need
			// not match the instances. Without a match it stays zero.
			if (correction.timestamp != 0) {
				for (int entry = 0; entry < 4; entry++) {
					if (correction.accel_device_ids[entry] == accel.device_id) {
						const float *offsets[4] {correction.accel_offset_0, correction.accel_offset_1,
									  correction.accel_offset_2, correction.accel_offset_3};
						thermal = Vector3f{offsets[entry]};
						break;
					}
				}
			}

			means[i].add(Vector3f{accel.x, accel.y, accel.z} - thermal);
			device_ids[i] = accel.device_id;
		}

		sensor_accel_s next{};

		// A timeout ends the gathering early, and the samples that joined so far are still used.
		// The last pass does not wait, as nothing would be read after it.
		if (pass + 1 < kRecordsPerInstance && !pace_sub.updateBlocking(next, 100000)) {
			break;
		}
	}

	vEDO::SubscriptionData<vehicle_attitude_s> attitude_sub{ORB_ID(vehicle_attitude)};
	const vehicle_attitude_s &attitude = attitude_sub.get();
	const bool attitude_valid = attitude_sub.advertised() && attitude.timestamp != 0;

	bool failed = false;
	bool saved = false;

	for (unsigned i = 0; i < kMaxAccelSens && !failed; i++) {
		if (means[i].count == 0 || device_ids[i] == 0) {
			continue;
		}

		const Vector3f mean = means[i].mean();
		// Corrects only the length of the mean: one that is 9.90665 long gives an offset of 0.1
		// along its own direction. This needs no attitude, but a bias across gravity goes
		// unnoticed.
		Vector3f offset = mean - mean.unit() * CONSTANTS_STANDARD_GRAVITY;

		if (attitude_valid) {
			const matrix::Quatf q{attitude.q};
			// At rest the sensor reads the reaction to gravity, which is -g on the down axis; the
			// inverse rotation brings it into the body frame. A level vehicle gives {0, 0, -g}.
			const Vector3f g_ref = q.rotateVectorInverse(Vector3f{0.f, 0.f, -CONSTANTS_STANDARD_GRAVITY});
			const matrix::Quatf between{mean, g_ref, 1e-5f};
			// The first quaternion element is the cosine of half the angle. Its sign is dropped
			// because q and -q are the same rotation, and the limit of 1 keeps rounding from
			// turning acosf() into NaN.
			const float angle = 2.f * acosf(fminf(fabsf(between(0)), 1.f));

			// The limit is 10 degrees in radians. Beyond it the difference would be mostly tilt
			// rather than bias: 20 degrees of wrong roll alone puts about 3.4 m/s^2 on Y.
			if (angle <= 0.17453292f) {
				offset = mean - g_ref;
			}
		}

		calibration::Accelerometer cal{device_ids[i]};

		// The finite test is needed too, because a NaN norm compares false. An implausible sensor
		// is skipped without setting failed, so the remaining ones still get their offsets.
		if (offset.norm() > CONSTANTS_STANDARD_GRAVITY || !offset.isAllFinite()) {
			VYR_ERR("accel %u quick calibrate failed", i);
			continue;
		}

		cal.set_offset(offset);

		if (cal.ParametersSave(i, false)) {
			cal.PrintStatus();
			saved = true;

		} else {
			calibration_log_critical(mavlink_log_pub, CAL_GCS_FAILED_MSG, CAL_ERROR_SAVE_PARAMS_MSG);
			failed = true;
		}
	}

	// Without a single usable record saved stays false and the result is -1, even though nothing
	// failed on the way.
	return factory_storage.finish(!failed && saved, saved) ? 0 : -1;
}
