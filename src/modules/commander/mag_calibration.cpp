// Calibrates up to four magnetometers in one of two ways. The full way has the vehicle turned on
// several sides while a worker collects well-spread samples, then fits a sphere and possibly an
// ellipsoid per sensor, may correct the mounting rotation of external sensors, and saves the
// results. The quick way derives only an offset from one reading per sensor, the field model, the
// attitude and a given heading. In the full way all stages share one heap block, whose sample
// buffers must exist before the worker runs and last until rotation detection is done.
#define MODULE_NAME "commander"

#include "mag_calibration.hpp"
#include "calibration_messages.h"
#include "factory_calibration_storage.hpp"
#include "lm_fit.hpp"

#include <lib/parameters/param.h>
#include <lib/sensor_calibration/Magnetometer.hpp>
#include <lib/sensor_calibration/Utilities.hpp>
#include <lib/world_magnetic_model/geo_mag_declination.h>
#include <vEDO/Publication.hpp>
#include <vEDO/Subscription.hpp>
#include <vEDO/SubscriptionBlocking.hpp>
#include <vEDO/topics/mag_worker_data.h>
#include <vEDO/topics/sensor_gps.h>
#include <vEDO/topics/sensor_gyro.h>
#include <vEDO/topics/sensor_mag.h>
#include <vEDO/topics/tune_control.h>
#include <vEDO/topics/vehicle_attitude.h>
#include <vyr_common/log.h>

#include <float.h>
#include <math.h>
#include <memory>
#include <new>
#include <string.h>
#include <matrix/constants.hpp>

using matrix::Vector3f;

namespace
{

constexpr unsigned kMaxMags = 4;
constexpr unsigned kPointsTotal = 240;
constexpr unsigned kDurationTotal_s = 42;
constexpr float kSphereRadiusDefault = 0.2f;
constexpr float kDegToRad = static_cast<float>(matrix::kPi) / 180.f;

// Filled by mag_calibrate_all and handed to the worker as a void pointer for each side. Sample k
// of every bound sensor comes from the same batch, so their counters advance together; rotation
// detection depends on this when it compares point k of two sensors.
struct mag_worker_data_t {
	orb_advert_t *mavlink_log_pub;
	vEDO::Publication<mag_worker_data_s> mag_worker_data_pub{ORB_ID(mag_worker_data)};
	// When set, samples are corrected with the stored calibration before they are buffered, so the
	// fit sees only the remaining error and the save step has to combine it with the old offset.
	bool append_to_existing_calibration;
	unsigned last_mag_progress;
	unsigned done_count;
	unsigned calibration_sides;
	// True means the side needs no collection; sides left out by the mask are marked so before the
	// worker first runs.
	bool side_data_collected[detect_orientation_side_count];
	unsigned calibration_points_perside;
	uint64_t calibration_interval_perside_us;
	unsigned calibration_counter_total[kMaxMags];
	// Each buffer holds points per side times the number of requested sides, and only the first
	// calibration_counter_total entries are initialised. A null buffer marks a sensor that takes
	// no part.
	std::unique_ptr<float[]> x[kMaxMags];
	std::unique_ptr<float[]> y[kMaxMags];
	std::unique_ptr<float[]> z[kMaxMags];
	calibration::Magnetometer calibration[kMaxMags];
	float sphere_radius;
};

// Testing x alone is enough, because a failed allocation of any of the three buffers ends the
// calibration.
bool bound(const mag_worker_data_t &w, unsigned i)
{
	return w.x[i] != nullptr;
}

// Compares p with every sample kept so far for this sensor, across all sides, so that holding
// still cannot fill the buffer with copies of one point. For a radius of 0.4 gauss and 240 points
// the worker's distance is 5.4 * 0.4 / 15.49 / 3, about 0.046 gauss.
bool reject_sample(const mag_worker_data_t &w, unsigned i, const Vector3f &p, float min_distance)
{
	for (unsigned k = 0; k < w.calibration_counter_total[i]; k++) {
		const Vector3f d = p - Vector3f{w.x[i][k], w.y[i][k], w.z[i][k]};

		if (d.norm() < min_distance) {
			return true;
		}
	}

	return false;
}

// Handles one side: waits until the vehicle is being turned, then appends batches to the buffers
// until the side has its points or its time is over. Both endings return ok, so a side may
// contribute fewer points than planned. Running it more often than once per requested side would
// overrun the buffers.
calibrate_return mag_calibration_worker(detect_orientation_return orientation, void *data)
{
	mag_worker_data_t &w = *static_cast<mag_worker_data_t *>(data);
	orb_advert_t *pub = w.mavlink_log_pub;

	calibration_set_tune(tune_control_s::TUNE_ID_SINGLE_BEEP);
	calibration_log_info(pub, "[cal] Rotate vehicle");

	// Rotation wait: the collection starts once the vehicle has turned by half a radian.
	{
		vEDO::SubscriptionBlocking<sensor_gyro_s> gyro_sub{ORB_ID(sensor_gyro), 0, 0};
		const hrt_abstime start = hrt_absolute_time();
		// Five times the side's interval; at 7 seconds per side the user has 35 seconds to begin
		// turning.
		const hrt_abstime deadline = start + 5 * w.calibration_interval_perside_us;
		float integral[3] {};
		hrt_abstime last_gyro = 0;
		bool rotated = false;

		while (!rotated && hrt_absolute_time() < deadline) {
			if (calibrate_cancel_check(pub, start)) {
				return calibrate_return_cancelled;
			}

			sensor_gyro_s gyro{};

			if (gyro_sub.updateBlocking(gyro, 100000)) {
				// The first record only sets the time base, and a record whose timestamp does not
				// advance adds nothing; the unsigned difference would otherwise wrap to a huge dt.
				if (last_gyro != 0 && gyro.timestamp > last_gyro) {
					const float dt = static_cast<float>(gyro.timestamp - last_gyro) * 1e-6f;
					integral[0] += gyro.x * dt;
					integral[1] += gyro.y * dt;
					integral[2] += gyro.z * dt;
				}

				last_gyro = gyro.timestamp;
				// Each axis is tested alone against 0.5 rad, about 29 degrees. The integrals are
				// signed, so turning back and forth cancels out and does not count.
				rotated = fabsf(integral[0]) > 0.5f || fabsf(integral[1]) > 0.5f || fabsf(integral[2]) > 0.5f;
			}
		}

		if (!rotated) {
			VYR_ERR("gyro int: %8.4f, %8.4f, %8.4f", (double)integral[0], (double)integral[1], (double)integral[2]);
			calibration_log_critical(pub, "Failed: This calibration requires rotation.");
			return calibrate_return_error;
		}
	}

	// Samples closer than this to one already kept add little to the fit.
	const float min_distance = fabsf(5.4f * w.sphere_radius / sqrtf(static_cast<float>(w.calibration_points_perside *
					 w.calibration_sides))) / 3.f;

	// Instance 0 sets the pace: the loop sleeps on it, and the other instances are only polled
	// after it has delivered.
	vEDO::SubscriptionBlocking<sensor_mag_s> mag_sub0{ORB_ID(sensor_mag), 0, 0};
	vEDO::Subscription mag_subs[kMaxMags] {
		vEDO::Subscription{ORB_ID(sensor_mag), 0}, vEDO::Subscription{ORB_ID(sensor_mag), 1}, vEDO::Subscription{ORB_ID(sensor_mag), 2}, vEDO::Subscription{ORB_ID(sensor_mag), 3}};

	const hrt_abstime calibration_started = hrt_absolute_time();
	unsigned errors = 0;
	unsigned batches = 0;

	while (hrt_elapsed_time(&calibration_started) < w.calibration_interval_perside_us
	       && batches < w.calibration_points_perside) {
		if (calibrate_cancel_check(pub, calibration_started)) {
			return calibrate_return_cancelled;
		}

		sensor_mag_s mag{};

		if (!mag_sub0.updateBlocking(mag, 100000)) {
			if (++errors > 3 * w.calibration_points_perside) {
				calibration_log_info(pub, CAL_ERROR_SENSOR_MSG);
				return calibrate_return_error;
			}

			continue;
		}

		// Candidates live for a single pass. If one sensor has nothing acceptable, the finds of
		// the others are dropped too, which keeps the buffers aligned by index.
		Vector3f candidates[kMaxMags];
		bool have[kMaxMags] {};
		bool first0 = true;

		for (unsigned i = 0; i < kMaxMags; i++) {
			if (!bound(w, i)) {
				continue;
			}

			// Works through the queued records of this sensor until one is far enough from the
			// kept samples or the queue is empty.
			for (;;) {
				if (i == 0 && first0) {
					first0 = false; // the record that woke us

				} else if (!(i == 0 ? mag_sub0.update(&mag) : mag_subs[i].update(&mag))) {
					break;
				}

				// Guards against an instance that now carries another device than the one its
				// buffer and calibration were set up for.
				if (mag.device_id != w.calibration[i].device_id()) {
					continue;
				}

				Vector3f p{mag.x, mag.y, mag.z};

				// A raw x of 0.30 with a stored offset of 0.10 and a diagonal scale of 1.1 is
				// buffered as 0.22.
				if (w.append_to_existing_calibration) {
					p = w.calibration[i].scale() * (p - w.calibration[i].offset());
				}

				if (!reject_sample(w, i, p, min_distance)) {
					candidates[i] = p;
					have[i] = true;
					break;
				}
			}
		}

		bool all = true;

		for (unsigned i = 0; i < kMaxMags; i++) {
			// Sensors without buffers count as satisfied, otherwise a single absent instance would
			// block every batch.
			all &= !bound(w, i) || have[i];
		}

		if (!all) {
			continue;
		}

		mag_worker_data_s status{};

		for (unsigned i = 0; i < kMaxMags; i++) {
			if (!bound(w, i)) {
				continue;
			}

			// The write has no bounds check of its own; the batch limit per side and the buffer
			// size chosen in mag_calibrate_all keep k in range.
			const unsigned k = w.calibration_counter_total[i]++;
			w.x[i][k] = candidates[i](0);
			w.y[i][k] = candidates[i](1);
			w.z[i][k] = candidates[i](2);
			status.x[i] = candidates[i](0);
			status.y[i] = candidates[i](1);
			status.z[i] = candidates[i](2);
		}

		batches++;
		status.timestamp = hrt_absolute_time();
		status.timestamp_sample = status.timestamp;
		status.calibration_interval_perside_us = static_cast<uint32_t>(w.calibration_interval_perside_us);
		status.done_count = w.done_count;
		status.calibration_points_perside = w.calibration_points_perside;

		for (unsigned i = 0; i < kMaxMags; i++) {
			status.calibration_counter_total[i] = w.calibration_counter_total[i];
			status.side_data_collected[i] = w.side_data_collected[i];
		}

		w.mag_worker_data_pub.publish(status);

		// Finished sides plus the share of the current one, with integer division per side. With
		// six sides, one done and 20 of 40 batches taken, this is 0.5 * 16 + 16 = 24.
		const unsigned progress = static_cast<unsigned>(static_cast<float>(batches) / w.calibration_points_perside
					  * (100 / w.calibration_sides) + w.done_count * 100 / w.calibration_sides);

		if (progress != w.last_mag_progress) {
			w.last_mag_progress = progress;
			calibration_log_info(pub, "[cal] %s side calibration: progress <%u>", detect_orientation_str(orientation),
					     progress);
			calibration_pause_ms(10);
		}
	}

	calibration_log_info(pub, CAL_GCS_SIDE_DONE_MSG, detect_orientation_str(orientation));
	// Must be raised before the message below, which reports this side as complete.
	w.done_count++;
	calibration_pause_ms(20);
	calibration_log_info(pub, CAL_GCS_PROGRESS_MSG, w.done_count * 100 / w.calibration_sides);
	return calibrate_return_ok;
}

void print_mse_table(bool internal, unsigned index, uint32_t device_id, const float mse[ROTATION_MAX])
{
	for (int r = 0; r < ROTATION_MAX; r++) {
		VYR_ERR("%s Mag: %u (%lu), rotation: %d, MSE: %.3f", internal ? "Internal" : "External", index,
			static_cast<unsigned long>(device_id), r, (double)mse[r]);
	}
}

// Compares every other sensor with the first internal one and sets the rotation of external
// sensors where the match is clear. Without an internal sensor there is no known orientation to
// compare with, and nothing changes. The buffers are overwritten with calibrated points, so no fit
// may run on them afterwards.
void detect_rotations(mag_worker_data_t &w, const sphere_params fits[kMaxMags])
{
	orb_advert_t *pub = w.mavlink_log_pub;
	int reference = -1;

	for (unsigned i = 0; i < kMaxMags; i++) {
		if (bound(w, i) && !w.calibration[i].external()) {
			reference = static_cast<int>(i);
			break;
		}
	}

	if (reference < 0) {
		return;
	}

	// Calibrated points; internal ones also turned into the vehicle's frame by the board rotation.
	const matrix::Dcmf board_rotation = calibration::GetBoardRotationMatrix();

	for (unsigned i = 0; i < kMaxMags; i++) {
		if (!bound(w, i)) {
			continue;
		}

		const matrix::SquareMatrix3f s = sphere_scale_matrix(fits[i]);

		for (unsigned k = 0; k < w.calibration_counter_total[i]; k++) {
			Vector3f p = s * (Vector3f{w.x[i][k], w.y[i][k], w.z[i][k]} - fits[i].offset);

			// External points stay in the sensor's own frame, because their rotation into the
			// vehicle's frame is what is being searched for.
			if (!w.calibration[i].external()) {
				p = board_rotation * p;
			}

			w.x[i][k] = p(0);
			w.y[i][k] = p(1);
			w.z[i][k] = p(2);
		}
	}

	const unsigned ref = static_cast<unsigned>(reference);
	const uint32_t ref_id = w.calibration[ref].device_id();

	for (unsigned j = 0; j < kMaxMags; j++) {
		if (j == ref || !bound(w, j)) {
			continue;
		}

		calibration::Magnetometer &cal = w.calibration[j];
		// The counters should be equal, as batches are all or nothing; the smaller one keeps the
		// comparison inside both buffers in any case.
		const unsigned n = w.calibration_counter_total[j] < w.calibration_counter_total[ref] ?
				   w.calibration_counter_total[j] : w.calibration_counter_total[ref];
		float mse[ROTATION_MAX];
		bool unique = false;
		const int best = mag_find_rotation(w.x[ref].get(), w.y[ref].get(), w.z[ref].get(), w.x[j].get(), w.y[j].get(),
						   w.z[j].get(), n, mse, unique);
		const unsigned long id = cal.device_id();

		// An internal sensor that matches best under another rotation is only reported; its
		// configuration is not touched here.
		if (!cal.external()) {
			if (best != ROTATION_NONE) {
				calibration_log_critical(pub, "[cal] Internal Mag: %u (%lu) rotation %d relative to primary %u (%lu)", j, id,
							 best, ref, static_cast<unsigned long>(ref_id));
				print_mse_table(true, j, cal.device_id(), mse);
			}

			continue;
		}

		const Rotation configured = cal.rotation_enum();

		// This rotation is left out of the search in mag_find_rotation, so the search could only
		// ever replace it with a wrong one.
		if (configured == ROTATION_ROLL_90_PITCH_68_YAW_293) {
			VYR_INFO("[cal] External Mag: %u (%lu), keeping manually configured rotation %u", j, id,
				 static_cast<unsigned>(configured));

		} else if (configured == ROTATION_CUSTOM) {
			VYR_INFO("[cal] External Mag: %u (%lu), not setting rotation enum since it's specified by Euler Angle", j, id);

		} else if (unique && n > 0 && sqrtf(mse[best] / n) < 0.25f) {
			if (best == configured) {
				VYR_INFO("[cal] External Mag: %u (%lu)), no rotation change: %d", j, id, best);

			} else {
				calibration_log_info(pub, "[cal] External Mag: %u (%lu)), determined rotation: %u", j, id,
						     static_cast<unsigned>(best));
				// Changes only the object in memory; the value reaches the parameters with
				// ParametersSave in mag_calibrate_all.
				cal.set_rotation(static_cast<Rotation>(best));
			}

		} else {
			VYR_ERR("External Mag: %u (%lu)), determining rotation failed", j, id);
			print_mse_table(false, j, cal.device_id(), mse);
		}
	}
}

} // namespace

// Tries each rotation on the n points and returns the one with the smallest mean squared distance
// to the reference points of the same index. mse receives one value per rotation, with FLT_MAX for
// those not tried. With n = 0 nothing is tried: the answer is ROTATION_NONE and unique is false.
int mag_find_rotation(const float ref_x[], const float ref_y[], const float ref_z[], const float x[], const float y[],
		      const float z[], unsigned n, float mse[ROTATION_MAX], bool &unique)
{
	int best = ROTATION_NONE;

	for (int r = 0; r < ROTATION_MAX; r++) {
		mse[r] = FLT_MAX;

		// Rotations that are near-copies of others (or a mounting of one product) would make
		// every answer ambiguous.
		if (r == 26 || r == 27 || r == ROTATION_ROLL_90_PITCH_68_YAW_293 || n == 0) {
			continue;
		}

		float sum = 0.f;

		for (unsigned k = 0; k < n; k++) {
			float px = x[k], py = y[k], pz = z[k];
			rotate_3f(static_cast<Rotation>(r), px, py, pz);
			const Vector3f d = Vector3f{px, py, pz} - Vector3f{ref_x[k], ref_y[k], ref_z[k]};
			sum += d.norm_squared();
		}

		mse[r] = sum / static_cast<float>(n);

		// Reads mse[best] while best is still ROTATION_NONE, so that entry has to be filled before
		// any other rotation is compared. On a tie the earlier rotation stays.
		if (mse[r] < mse[best]) {
			best = r;
		}
	}

	unique = true;

	// The runner-up must be at least twice as bad. With a best value of 0.010, another rotation at
	// 0.015 makes the answer ambiguous, while one at 0.025 does not.
	for (int r = 0; r < ROTATION_MAX; r++) {
		if (r != best && mse[r] < 2.f * mse[best]) {
			unique = false;
		}
	}

	return best;
}

// Gives the expected field strength in gauss at the current position, used both as the start
// radius of the fit and for the sample spacing. The first of three GPS instances with a usable fix
// decides; without one the default of 0.2 is returned.
float get_sphere_radius()
{
	for (uint8_t i = 0; i < 3; i++) {
		vEDO::SubscriptionData<sensor_gps_s> gps_sub{ORB_ID(vehicle_gps_position), i};
		const sensor_gps_s &gps = gps_sub.get();

		// Usable means received within the last 100 seconds, a fix type of at least 2 and a
		// horizontal error below 1000; a coarse position is enough for a field model.
		if (gps.timestamp != 0 && hrt_elapsed_time(&gps.timestamp) < 100000000 && gps.fix_type >= 2 && gps.eph < 1000.f) {
			return get_mag_strength_gauss(static_cast<float>(gps.latitude_deg), static_cast<float>(gps.longitude_deg));
		}
	}

	return kSphereRadiusDefault;
}

// Runs the full calibration for the sides whose bits are set in cal_mask: set up the sensors,
// collect, fit, check, detect rotations, save. Nothing is saved until every enabled sensor that
// delivered samples has passed its checks.
calibrate_return mag_calibrate_all(orb_advert_t *mavlink_log_pub, int32_t cal_mask)
{
	const int mag_count = orb_group_count(ORB_ID(sensor_mag));

	if (mag_count > static_cast<int>(kMaxMags)) {
		calibration_log_critical(mavlink_log_pub, "Detected %u mags, but will calibrate only %u",
					 static_cast<unsigned>(mag_count), kMaxMags);

	} else if (mag_count <= 0) {
		calibration_log_critical(mavlink_log_pub, "No mags found");
		return calibrate_return_error;
	}

	// The empty braces matter: they zero the counters, the side flags and the progress, none of
	// which has an initialiser of its own.
	std::unique_ptr<mag_worker_data_t> storage{new (std::nothrow) mag_worker_data_t{}};

	if (!storage) {
		calibration_log_critical(mavlink_log_pub, "ERROR: out of memory");
		return calibrate_return_error;
	}

	mag_worker_data_t &w = *storage;
	w.mavlink_log_pub = mavlink_log_pub;
	// Any mask below 63 leaves out at least one side, and the fit then only refines the offset of
	// the stored calibration.
	w.append_to_existing_calibration = cal_mask < ((1 << 6) - 1);
	w.calibration_sides = 0;

	for (unsigned side = 0; side < detect_orientation_side_count; side++) {
		if ((cal_mask & (1 << side)) == 0) {
			w.side_data_collected[side] = true;
			calibration_log_info(mavlink_log_pub, CAL_GCS_SIDE_DONE_MSG,
					     detect_orientation_str(static_cast<detect_orientation_return>(side)));
			calibration_pause_ms(100);

		} else {
			w.calibration_sides++;
		}
	}

	if (w.calibration_sides == 0) {
		calibration_log_critical(mavlink_log_pub, "Failed: No magnetometer available or enabled");
		return calibrate_return_error;
	}

	// The share per side is fixed, whatever the mask asks for. With six sides it is 240 / 6 = 40
	// points in 42 / 6 = 7 seconds, so a three-side run collects at most 120 points.
	w.calibration_points_perside = kPointsTotal / detect_orientation_side_count;
	w.calibration_interval_perside_us = (kDurationTotal_s / detect_orientation_side_count) * 1000 * 1000;
	w.last_mag_progress = 0;
	w.sphere_radius = get_sphere_radius();

	bool enabled[kMaxMags] {};
	bool any_enabled = false;

	for (unsigned i = 0; i < kMaxMags; i++) {
		vEDO::SubscriptionData<sensor_mag_s> mag_sub{ORB_ID(sensor_mag), static_cast<uint8_t>(i)};
		const sensor_mag_s &mag = mag_sub.get();

		if (!mag_sub.advertised() || mag.device_id == 0) {
			continue;
		}

		const int8_t slot = calibration::FindCurrentCalibrationIndex("MAG", mag.device_id);
		// A sensor without a stored calibration counts as enabled; a stored one is disabled only
		// by a priority of 0. Disabled sensors are still sampled and fitted, but their failure
		// does not end the calibration.
		enabled[i] = slot < 0 || calibration::GetCalibrationParamInt32("MAG", "PRIO", static_cast<uint8_t>(slot)) != 0;
		any_enabled |= enabled[i];

		// An instance that has never published gets no device id, hence no buffers. Binding it
		// would stall the worker, which waits for a sample from each bound sensor.
		if (mag.timestamp != 0) {
			w.calibration[i].set_device_id(mag.device_id);
		}

		// Saved into the slot of the instance's own number.
		w.calibration[i].set_calibration_index(static_cast<int>(i));

		if (w.calibration[i].device_id() != 0) {
			const unsigned points = w.calibration_points_perside * w.calibration_sides;
			w.x[i].reset(new (std::nothrow) float[points]);
			w.y[i].reset(new (std::nothrow) float[points]);
			w.z[i].reset(new (std::nothrow) float[points]);

			if (!w.x[i] || !w.y[i] || !w.z[i]) {
				calibration_log_critical(mavlink_log_pub, "ERROR: out of memory");
				return calibrate_return_error;
			}
		}
	}

	if (!any_enabled) {
		calibration_log_critical(mavlink_log_pub, "Failed: No magnetometer available or enabled");
		return calibrate_return_error;
	}

	calibrate_return result = calibrate_from_orientation(mavlink_log_pub, w.side_data_collected,
				  mag_calibration_worker, &w, true);

	if (result != calibrate_return_ok) {
		return result;
	}

	sphere_params fits[kMaxMags];

	for (unsigned i = 0; i < kMaxMags; i++) {
		if (!bound(w, i)) {
			continue;
		}

		sphere_params &fit = fits[i];
		// The expected strength is only the start value; the sphere fit moves it, while the
		// ellipsoid fit after it holds the radius found here.
		fit.radius = w.sphere_radius;

		if (lm_mag_fit(w.x[i].get(), w.y[i].get(), w.z[i].get(), w.calibration_counter_total[i], fit, false) != 0) {
			if (enabled[i]) {
				calibration_log_emergency(mavlink_log_pub, "Retry calibration (unable to fit mag %u)", i);
				return calibrate_return_error;
			}

			calibration_log_info(mavlink_log_pub, "Retry calibration (unable to fit mag %u)", i);
			// Back to zero offset and unit scale, since the failed fit may have left its last
			// accepted step in here and the save loop uses the entry regardless.
			fit = sphere_params{};
			continue;
		}

		VYR_INFO("Mag: %u sphere radius: %.4f", i, (double)fit.radius);

		// The ellipsoid has nine unknowns and needs samples from more than two sides. It starts
		// from the sphere's result on a copy, so a failed attempt leaves the sphere fit in force.
		if (w.calibration_sides > 2) {
			sphere_params ellipsoid = fit;

			if (lm_mag_fit(w.x[i].get(), w.y[i].get(), w.z[i].get(), w.calibration_counter_total[i], ellipsoid, true) == 0) {
				fit = ellipsoid;
			}
		}

		bool check_ok = true;
		const float values[10] = {fit.offset(0), fit.offset(1), fit.offset(2), fit.diag(0), fit.diag(1), fit.diag(2),
					  fit.offdiag(0), fit.offdiag(1), fit.offdiag(2), fit.radius
					 };

		// Tested before the ranges so that a NaN gets its own message; the negated comparisons
		// below would also reject it.
		for (float v : values) {
			check_ok &= isfinite(v);
		}

		if (!check_ok) {
			calibration_log_emergency(mavlink_log_pub, "Retry calibration (sphere NaN, %u)", i);

		} else if (!(fit.radius >= 0.2f && fit.radius < 0.7f)) {
			calibration_log_emergency(mavlink_log_pub, "Retry calibration (mag %u sphere radius invalid %.3f)", i,
						  (double)fit.radius);
			check_ok = false;

		} else if (!(fit.radius > 0.f && fit.diag(0) > 0.f && fit.diag(1) > 0.f && fit.diag(2) > 0.f)) {
			calibration_log_emergency(mavlink_log_pub, "Retry calibration (mag %u with non-positive scale)", i);
			check_ok = false;
		}

		// Only a warning: a large offset is still saved.
		if (check_ok && (fabsf(fit.offset(0)) > 1.3f || fabsf(fit.offset(1)) > 1.3f || fabsf(fit.offset(2)) > 1.3f)) {
			calibration_log_critical(mavlink_log_pub, "Warning: mag %u with large offsets", i);
		}

		if (!check_ok) {
			if (enabled[i]) {
				return calibrate_return_error;
			}

			fit = sphere_params{};
		}
	}

	int32_t autorot = 1;
	param_get(param_find("SENS_MAG_AUTOROT"), &autorot);

	// More than two sides are required here as well, because points from few poses may match
	// several rotations equally well.
	if (autorot == 1 && w.calibration_sides > 2) {
		detect_rotations(w, fits);
	}

	// The samples are no longer needed, and this frees their memory before the storage is opened.
	// From here on bound() is false for every sensor, so the loops below go by device id.
	for (unsigned i = 0; i < kMaxMags; i++) {
		w.x[i].reset();
		w.y[i].reset();
		w.z[i].reset();
	}

	FactoryCalibrationStorage factory_storage;

	if (factory_storage.open() != 0) {
		calibration_log_critical(mavlink_log_pub, CAL_ERROR_FACTORY_STORAGE_MSG);
		return calibrate_return_error;
	}

	bool external_enabled = false;

	for (unsigned i = 0; i < kMaxMags; i++) {
		// Evaluated over all sensors before the save loop, since the decision to disable an
		// internal one must not depend on the order of the instances.
		external_enabled |= w.calibration[i].device_id() != 0 && w.calibration[i].external()
				    && w.calibration[i].priority() > 0;
	}

	bool saved = false;
	result = calibrate_return_ok;

	for (unsigned i = 0; i < kMaxMags; i++) {
		calibration::Magnetometer &cal = w.calibration[i];

		if (cal.device_id() == 0) {
			continue;
		}

		if (external_enabled && !cal.external()) {
			cal.disable(); // an external compass is far from the board's currents: it wins
		}

		// The samples were already scale * (raw - old), so subtracting the fitted offset f equals
		// scale * (raw - (old + f / scale)). With f = 0.05 and a scale of 1.25 the old offset
		// grows by 0.04. Only the diagonal of the scale is used, and the stored scale itself is
		// kept.
		if (w.append_to_existing_calibration) {
			const matrix::SquareMatrix3f &scale = cal.scale();
			const Vector3f old_offset = cal.offset();
			cal.set_offset(old_offset + Vector3f{fits[i].offset(0) / scale(0, 0), fits[i].offset(1) / scale(1, 1),
							     fits[i].offset(2) / scale(2, 2)});

		} else {
			cal.set_offset(fits[i].offset);
			cal.set_scale(fits[i].diag);
			cal.set_offdiagonal(fits[i].offdiag);
		}

		cal.PrintStatus();

		if (cal.ParametersSave(i, true)) {
			saved = true;

		} else {
			// The first failed save ends the loop; the error is passed to finish below together
			// with the note of whether something was saved before.
			calibration_log_critical(mavlink_log_pub, CAL_ERROR_SAVE_PARAMS_MSG);
			result = calibrate_return_error;
			break;
		}
	}

	return factory_storage.finish(result == calibrate_return_ok, saved) ? calibrate_return_ok : calibrate_return_error;
}

// Runs the full calibration with the configured sides and turns its outcome into messages and a
// return value of 0 or -1.
int do_mag_calibration(orb_advert_t *mavlink_log_pub)
{
	calibration_log_info(mavlink_log_pub, CAL_GCS_STARTED_MSG, "mag");

	int32_t sides = 63;
	const param_t sides_param = param_find("SENS_MAG_SIDES");

	// All six sides are the fallback when the parameter does not exist or cannot be read.
	if (sides_param == PARAM_INVALID || param_get(sides_param, &sides) != 0) {
		sides = 63;
	}

	switch (mag_calibrate_all(mavlink_log_pub, sides)) {
	case calibrate_return_ok:
		calibration_pause_ms(200);
		calibration_log_info(mavlink_log_pub, CAL_GCS_PROGRESS_MSG, 100u);
		calibration_pause_ms(20);
		calibration_log_info(mavlink_log_pub, CAL_GCS_DONE_MSG, "mag");
		calibration_pause_ms(620);
		return 0;

	// A cancelled run returns the same -1 as a failure but sends no failure text from here.
	case calibrate_return_cancelled:
		calibration_pause_ms(600);
		return -1;

	default:
		calibration_log_critical(mavlink_log_pub, CAL_GCS_FAILED_MSG, "mag");
		calibration_pause_ms(620);
		return -1;
	}
}

// Sets the offsets from a single reading per sensor, with the vehicle at rest in a known heading;
// scale and rotation stay as stored. If latitude or longitude is not finite, both are taken from
// GPS.
int do_mag_calibration_quick(orb_advert_t *mavlink_log_pub, float heading_radians, float latitude, float longitude)
{
	if (!isfinite(latitude) || !isfinite(longitude)) {
		vEDO::SubscriptionData<sensor_gps_s> gps_sub{ORB_ID(vehicle_gps_position)};
		const sensor_gps_s &gps = gps_sub.get();

		if (gps_sub.advertised() && gps.timestamp != 0 && gps.eph < 1000.f) {
			latitude = static_cast<float>(gps.latitude_deg);
			longitude = static_cast<float>(gps.longitude_deg);

		} else {
			calibration_log_critical(mavlink_log_pub, "GPS required for mag quick cal");
			return -1;
		}
	}

	const float declination = get_mag_declination_degrees(latitude, longitude) * kDegToRad;
	const float inclination = get_mag_inclination_degrees(latitude, longitude) * kDegToRad;
	const float strength = get_mag_strength_gauss(latitude, longitude);
	// The field as a vector in north, east, down. The inclination is negated because a positive
	// one points below the horizon, while a positive pitch raises the x axis: 0.5 gauss at 60
	// degrees inclination and no declination gives (0.25, 0, 0.433).
	const Vector3f predicted = matrix::Dcmf{matrix::Eulerf{0.f, -inclination, declination}} * Vector3f{strength, 0.f, 0.f};

	vEDO::SubscriptionData<vehicle_attitude_s> attitude_sub{ORB_ID(vehicle_attitude)};
	const vehicle_attitude_s &attitude = attitude_sub.get();

	// Roll and pitch decide how the field falls on the axes, so an attitude older than one second
	// is refused.
	if (attitude.timestamp == 0 || hrt_elapsed_time(&attitude.timestamp) >= 1000000) {
		calibration_log_critical(mavlink_log_pub, "attitude required for mag quick cal");
		return -1;
	}

	FactoryCalibrationStorage factory_storage;

	if (factory_storage.open() != 0) {
		calibration_log_critical(mavlink_log_pub, CAL_ERROR_FACTORY_STORAGE_MSG);
		return -1;
	}

	calibration_log_info(mavlink_log_pub, "Assuming vehicle is facing heading %.1f degrees",
			     (double)(heading_radians / kDegToRad));

	matrix::Eulerf euler{matrix::Quatf{attitude.q}};
	// Roll and pitch come from the estimator, but yaw is replaced by the given heading.
	// Declination is already part of the predicted field, so the heading has to be relative to
	// true north.
	euler(2) = heading_radians;
	// The transpose turns the field from the earth frame into the vehicle's frame.
	const Vector3f expected = matrix::Dcmf{euler}.transpose() * predicted;

	bool saved = false;

	for (unsigned i = 0; i < kMaxMags; i++) {
		vEDO::SubscriptionData<sensor_mag_s> mag_sub{ORB_ID(sensor_mag), static_cast<uint8_t>(i)};
		const sensor_mag_s &mag = mag_sub.get();

		if (!mag_sub.advertised() || mag.timestamp == 0 || mag.device_id == 0) {
			continue;
		}

		calibration::Magnetometer cal{mag.device_id};
		// Undoes the mounting rotation and then the scale, which takes the expected field back to
		// the sensor's raw axes. What the raw reading shows beyond that is the offset: 0.35 read
		// where 0.25 is expected gives 0.10.
		const matrix::SquareMatrix3f to_raw = calibration::InverseOrZero(cal.scale()) * cal.rotation().transpose();
		cal.set_offset(Vector3f{mag.x, mag.y, mag.z} - to_raw * expected);

		if (!cal.ParametersSave(i, false)) {
			calibration_log_critical(mavlink_log_pub, CAL_ERROR_SAVE_PARAMS_MSG);

			// Sensors saved before the failure keep their new offsets, so their change is
			// announced even though the command fails.
			if (saved) {
				param_notify_changes();
			}

			calibration_log_critical(mavlink_log_pub, CAL_GCS_FAILED_MSG, "mag");
			return -1;
		}

		cal.PrintStatus();
		saved = true;
	}

	if (saved) {
		param_notify_changes();
	}

	// Having found no sensor to calibrate is a failure too. The storage is written only after at
	// least one sensor was saved.
	if (!saved || factory_storage.store() != 0) {
		calibration_log_critical(mavlink_log_pub, CAL_GCS_FAILED_MSG, "mag");
		return -1;
	}

	calibration_log_info(mavlink_log_pub, "Mag quick calibration finished");
	return 0;
}
