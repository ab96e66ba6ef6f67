// Measures gyroscope offsets by averaging rates at rest, then saves them. do_gyro_calibration()
// binds each slot to the device publishing on that instance, repeats gyro_calibration_worker()
// while it returns an error, and writes parameters only after a successful attempt. Both share one
// heap-allocated gyro_worker_data_t: its device bindings last through all attempts, while the
// filters start empty in each attempt and the offsets are rewritten. A device id of 0 marks a slot
// without a gyroscope.
#define MODULE_NAME "commander"

#include "gyro_calibration.hpp"
#include "calibration_messages.h"
#include "calibration_routines.hpp"
#include "factory_calibration_storage.hpp"

#include <lib/mathlib/math/filter/MedianFilter.hpp>
#include <lib/parameters/param.h>
#include <lib/sensor_calibration/Gyroscope.hpp>
#include <vEDO/Subscription.hpp>
#include <vEDO/SubscriptionBlocking.hpp>
#include <vEDO/topics/sensor_gyro.h>

#include <math.h>
#include <memory>
#include <new>

using matrix::Vector3f;

namespace
{

constexpr unsigned kMaxGyros = 4;
constexpr unsigned kCalibrationCount = 250;
constexpr unsigned kMinSamples = kCalibrationCount / 2;
constexpr unsigned kMaxErrors = 1000;
constexpr unsigned kMaxAttempts = 21;
constexpr float kMaxMotion_rad_s = 0.010471975f; // 0.6 deg/s
// A gyroscope whose newest record is this much older than instance 0's has stopped publishing.
constexpr hrt_abstime kStopped_us = 100000;

struct gyro_worker_data_t {
	orb_advert_t *mavlink_log_pub;
	calibration::Gyroscope calibrations[kMaxGyros];
	Vector3f offset[kMaxGyros];
	math::MedianFilter<float, 9> filter[3];
};

// Runs one attempt. Motion, missing samples and too many timeouts all return the error value that
// makes the caller try again; a cancel returns its own value, which ends the retries.
calibrate_return gyro_calibration_worker(gyro_worker_data_t &worker_data)
{
	orb_advert_t *pub = worker_data.mavlink_log_pub;
	const hrt_abstime calibration_started = hrt_absolute_time();

	vEDO::SubscriptionBlocking<sensor_gyro_s> gyro_sub0{ORB_ID(sensor_gyro), 0, 0};
	vEDO::Subscription gyro_subs[kMaxGyros] {
		vEDO::Subscription{ORB_ID(sensor_gyro), 0}, vEDO::Subscription{ORB_ID(sensor_gyro), 1}, vEDO::Subscription{ORB_ID(sensor_gyro), 2}, vEDO::Subscription{ORB_ID(sensor_gyro), 3}};

	Vector3f sums[kMaxGyros] {};
	unsigned counts[kMaxGyros] {};
	hrt_abstime newest[kMaxGyros] {};
	unsigned errors = 0;

	// Samples left from an earlier attempt would otherwise enter this attempt's median.
	for (auto &f : worker_data.filter) {
		f = math::MedianFilter<float, 9> {};
	}

	for (;;) {
		if (calibrate_cancel_check(pub, calibration_started)) {
			return calibrate_return_cancelled;
		}

		sensor_gyro_s gyro{};

		// Instance 0 paces the loop, and the others are drained after each of its records.
		// Timeouts add up over the attempt without being reset by good records: the 1001st ends
		// it, after about 100 s of waiting at 100 ms each.
		if (!gyro_sub0.updateBlocking(gyro, 100000)) {
			if (++errors > kMaxErrors) {
				calibration_log_critical(pub, CAL_ERROR_SENSOR_MSG);
				return calibrate_return_error;
			}

			continue;
		}

		const hrt_abstime now0 = gyro.timestamp;

		auto add = [&](unsigned i, const sensor_gyro_s & record) {
			calibration::Gyroscope &cal = worker_data.calibrations[i];

			// Records from another device are dropped, so a sum never mixes two sensors. A full
			// gyroscope takes no more samples, which also stops its newest timestamp from
			// advancing.
			if (record.device_id != cal.device_id() || counts[i] >= kCalibrationCount) {
				return;
			}

			cal.SensorCorrectionsUpdate(false);
			// The thermal offset is taken out first, so the mean holds just the remaining
			// zero-rate error.
			const Vector3f v = Vector3f{record.x, record.y, record.z} - cal.thermal_offset();
			sums[i] += v;
			counts[i]++;
			newest[i] = record.timestamp;

			if (i == 0) {
				for (int axis = 0; axis < 3; axis++) {
					worker_data.filter[axis].insert(v(axis));
				}
			}
		};

		add(0, gyro);

		while (gyro_sub0.update(&gyro)) {
			add(0, gyro);
		}

		for (unsigned i = 1; i < kMaxGyros; i++) {
			while (worker_data.calibrations[i].device_id() != 0 && gyro_subs[i].update(&gyro)) {
				add(i, gyro);
			}
		}

		// Finds the lowest count among gyroscopes that have delivered something and still publish.
		// Counts of 250, 180, 0 and 0 give 180, or 72 percent. A gyroscope without samples does
		// not hold the loop; the check after it decides.
		unsigned slowest = kCalibrationCount;

		for (unsigned i = 0; i < kMaxGyros; i++) {
			// A gyroscope that stopped would hold the collection for ever: it no longer counts
			// (and fails the attempt below when it has too few samples).
			const bool stopped = i > 0 && newest[i] + kStopped_us < now0;

			if (counts[i] > 0 && counts[i] < slowest && !stopped) {
				slowest = counts[i];
			}
		}

		const unsigned progress = slowest * 100 / kCalibrationCount;

		// Integer division means 25, 26 and 27 samples all give 10 and pass this test, while 28
		// give 11 and do not.
		if (progress % 10 == 0) {
			calibration_log_info(pub, CAL_GCS_PROGRESS_MSG, progress);
		}

		if (slowest >= kCalibrationCount) {
			break;
		}
	}

	for (unsigned i = 0; i < kMaxGyros; i++) {
		if (worker_data.calibrations[i].device_id() == 0) {
			continue;
		}

		// A gyroscope that stopped after 130 samples still gets an offset from those; one with 124
		// fails the attempt. Passing this check also guarantees a nonzero divisor below.
		if (counts[i] < kMinSamples) {
			calibration_log_critical(pub, "ERROR: missing data, sensor %u", i);
			return calibrate_return_error;
		}

		worker_data.offset[i] = sums[i] / static_cast<float>(counts[i]);
	}

	const Vector3f &offset0 = worker_data.offset[0];
	bool still = offset0.isAllFinite();

	for (int axis = 0; still && axis < 3; axis++) {
		// A median of nine ignores up to four outliers, so a brief spike does not count as motion.
		// A mean of 0.010 against a median of 0.025 differs by 0.015 rad/s and fails. Instance 0
		// alone is judged, standing for the whole body.
		still = fabsf(worker_data.filter[axis].median() - offset0(axis)) < kMaxMotion_rad_s;
	}

	if (!still) {
		calibration_log_critical(pub, "motion, retrying..");
		return calibrate_return_error;
	}

	return calibrate_return_ok;
}

} // namespace

int do_gyro_calibration(orb_advert_t *mavlink_log_pub)
{
	calibration_log_info(mavlink_log_pub, CAL_GCS_STARTED_MSG, "gyro");

	// Off the worker's small stack, fresh for every calibration.
	std::unique_ptr<gyro_worker_data_t> worker_data_storage{new (std::nothrow) gyro_worker_data_t{}};

	if (!worker_data_storage) {
		calibration_log_critical(mavlink_log_pub, "ERROR: out of memory");
		return -1;
	}

	gyro_worker_data_t &worker_data = *worker_data_storage;
	worker_data.mavlink_log_pub = mavlink_log_pub;

	const int gyro_count = orb_group_count(ORB_ID(sensor_gyro));

	if (gyro_count > static_cast<int>(kMaxGyros)) {
		calibration_log_critical(mavlink_log_pub, "Detected %u gyros, but will calibrate only %u",
					 static_cast<unsigned>(gyro_count), kMaxGyros);

	} else if (gyro_count <= 0) {
		calibration_log_critical(mavlink_log_pub, "No gyros found");
		return -1;
	}

	for (unsigned i = 0; i < kMaxGyros; i++) {
		vEDO::SubscriptionData<sensor_gyro_s> gyro_sub{ORB_ID(sensor_gyro), static_cast<uint8_t>(i)};
		const sensor_gyro_s &gyro = gyro_sub.get();
		calibration::Gyroscope &cal = worker_data.calibrations[i];
		worker_data.offset[i].setZero();

		// The first record fixes which device the slot accepts for the whole calibration. Slots
		// that are not advertised or have no valid record get id 0, and the later loops skip them.
		if (gyro_sub.advertised() && gyro.device_id != 0 && gyro.timestamp != 0) {
			cal.set_device_id(gyro.device_id);
			cal.SensorCorrectionsUpdate(true);

		} else {
			cal.set_device_id(0);
		}
	}

	calibrate_return result = calibrate_return_error;

	for (unsigned attempt = 0; attempt < kMaxAttempts; attempt++) {
		result = gyro_calibration_worker(worker_data);

		if (result != calibrate_return_error) {
			break;
		}
	}

	if (result == calibrate_return_error) {
		calibration_log_critical(mavlink_log_pub, "ERROR: Motion during calibration");
	}

	bool ok = result == calibrate_return_ok;
	bool saved = false;
	FactoryCalibrationStorage factory_storage;

	// The storage is opened only once there are offsets to save, and before the first parameter is
	// written.
	if (ok && factory_storage.open() != 0) {
		calibration_log_critical(mavlink_log_pub, CAL_ERROR_FACTORY_STORAGE_MSG);
		ok = false;
	}

	// The first failed save clears ok and ends the loop, so later slots are not written.
	for (unsigned i = 0; ok && i < kMaxGyros; i++) {
		calibration::Gyroscope &cal = worker_data.calibrations[i];

		if (cal.device_id() == 0) {
			continue;
		}

		cal.set_offset(worker_data.offset[i]);
		cal.PrintStatus();

		if (cal.ParametersSave(i, true)) {
			saved = true;

		} else {
			calibration_log_critical(mavlink_log_pub, CAL_ERROR_SAVE_PARAMS_MSG);
			ok = false;
		}
	}

	// finish() runs on failure and cancel too. It gets both overall success and whether any slot
	// was written: if slot 0 is saved and slot 1 fails, the arguments are false and true.
	return calibration_result(mavlink_log_pub, "gyro", factory_storage.finish(ok && saved, saved));
}
