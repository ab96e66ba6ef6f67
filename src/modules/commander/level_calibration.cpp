// Finds the roll and pitch misalignment of the board while the vehicle stands still and stores it
// in two parameters. Attitude is sampled in half-second windows until one window shows almost no
// movement, and that window's averages alone become the result. The stored offsets are read first
// because every attitude is turned by them before averaging, so the result replaces the old values
// and is not added to them again. The parameters are written only after the stillness and tilt
// checks pass.
#define MODULE_NAME "commander"

#include "level_calibration.hpp"
#include "calibration_messages.h"
#include "calibration_routines.hpp"

#include <lib/parameters/param.h>
#include <matrix/math.hpp>
#include <vEDO/SubscriptionBlocking.hpp>
#include <vEDO/topics/vehicle_attitude.h>
#include <vyr_common/log.h>

#include <math.h>
#include <matrix/constants.hpp>

int do_level_calibration(orb_advert_t *mavlink_log_pub)
{
	constexpr float kDegToRad = static_cast<float>(matrix::kPi) / 180.f;
	constexpr int kWindows = 50;
	constexpr hrt_abstime kWindow_us = 500000;
	constexpr float kMaxSpread_rad = 0.008726646f; // 0.5 deg
	constexpr float kMaxTilt_rad = 0.8f;

	calibration_log_info(mavlink_log_pub, CAL_GCS_STARTED_MSG, "level");

	const param_t roll_offset_param = param_find("SENS_BOARD_X_OFF");
	const param_t pitch_offset_param = param_find("SENS_BOARD_Y_OFF");
	float roll_offset_deg = 0.f;
	float pitch_offset_deg = 0.f;
	param_get(roll_offset_param, &roll_offset_deg);
	param_get(pitch_offset_param, &pitch_offset_deg);
	// The sampled attitude is turned by this matrix. With a stored roll offset of 1 degree and a
	// measured roll of 0.5 degrees, both about the same axis, the corrected roll is 1.5 degrees,
	// which is the complete new offset.
	const matrix::Dcmf board_offset{matrix::Eulerf{roll_offset_deg * kDegToRad, pitch_offset_deg * kDegToRad, 0.f}};

	vEDO::SubscriptionBlocking<vehicle_attitude_s> attitude_sub{ORB_ID(vehicle_attitude)};

	float roll_mean = 0.f;
	float pitch_mean = 0.f;
	bool still = false;
	bool failed = false;

	for (int window = 0; window < kWindows && !still && !failed; window++) {
		// Start values lie far outside any angle in radians, so the first sample replaces all
		// four.
		float roll_min = 100.f, roll_max = -100.f, pitch_min = 100.f, pitch_max = -100.f;
		float roll_sum = 0.f, pitch_sum = 0.f;
		unsigned counter = 0;
		int last_progress = -100;
		const hrt_abstime window_start = hrt_absolute_time();

		while (hrt_elapsed_time(&window_start) < kWindow_us) {
			vehicle_attitude_s attitude{};

			if (!attitude_sub.updateBlocking(attitude, 100000)) {
				calibration_log_critical(mavlink_log_pub, "attitude estimator not running - check system boot");
				calibration_log_critical(mavlink_log_pub, CAL_GCS_FAILED_MSG, "level");
				failed = true;
				break;
			}

			const int progress = static_cast<int>(100 * hrt_elapsed_time(&window_start) / kWindow_us);

			// Starting from -100 makes the first sample report at once (0 >= -80); later reports
			// need 20 more percent.
			if (progress >= last_progress + 20) {
				calibration_log_info(mavlink_log_pub, CAL_GCS_PROGRESS_MSG, static_cast<unsigned>(progress));
				last_progress = progress;
			}

			matrix::Eulerf euler{matrix::Quatf{attitude.q}};
			roll_min = fminf(roll_min, euler.phi());
			roll_max = fmaxf(roll_max, euler.phi());
			pitch_min = fminf(pitch_min, euler.theta());
			pitch_max = fmaxf(pitch_max, euler.theta());
			// Yaw is cleared because the heading the vehicle happens to face must not leak into
			// roll and pitch when the board offset is applied.
			euler(2) = 0.f;
			const matrix::Eulerf corrected{board_offset * matrix::Dcmf{euler}};
			roll_sum += corrected.phi();
			pitch_sum += corrected.theta();
			counter++;
		}

		// Without a sample the division would be by zero, and the untouched limits would give a
		// spread of -200, which would pass as still.
		if (!failed && counter > 0) {
			roll_mean = roll_sum / static_cast<float>(counter);
			pitch_mean = pitch_sum / static_cast<float>(counter);
			still = roll_max - roll_min < kMaxSpread_rad && pitch_max - pitch_min < kMaxSpread_rad;
		}
	}

	if (!failed) {
		calibration_log_info(mavlink_log_pub, CAL_GCS_PROGRESS_MSG, 100u);

		if (!still) {
			calibration_log_critical(mavlink_log_pub, "motion during calibration");
			// Reached when all 50 windows, about 25 seconds, saw a spread of half a degree or more
			// on either axis.
			failed = true;

		} else if (fabsf(roll_mean) > kMaxTilt_rad) {
			calibration_log_critical(mavlink_log_pub, "excess roll angle");
			failed = true;

		} else if (fabsf(pitch_mean) > kMaxTilt_rad) {
			calibration_log_critical(mavlink_log_pub, "excess pitch angle");
			failed = true;
		}
	}

	if (!failed) {
		const float roll_new_deg = roll_mean / kDegToRad;
		const float pitch_new_deg = pitch_mean / kDegToRad;

		// The 0.1 degree limit decides only whether the change is logged; the parameters are
		// written either way.
		if (fabsf(roll_new_deg - roll_offset_deg) > 0.1f) {
			VYR_INFO("Updating SENS_BOARD_X_OFF %.1f -> %.1f degrees", (double)roll_offset_deg, (double)roll_new_deg);
		}

		if (fabsf(pitch_new_deg - pitch_offset_deg) > 0.1f) {
			VYR_INFO("Updating SENS_BOARD_Y_OFF %.1f -> %.1f degrees", (double)pitch_offset_deg, (double)pitch_new_deg);
		}

		// Both values are set silently and announced once, so that listeners do not act on a new
		// roll offset paired with the old pitch offset.
		param_set_no_notification(roll_offset_param, &roll_new_deg);
		param_set_no_notification(pitch_offset_param, &pitch_new_deg);
		param_notify_changes();
		calibration_log_info(mavlink_log_pub, CAL_GCS_DONE_MSG, "level");
		calibration_pause_ms(600);
		return 0;
	}

	calibration_log_critical(mavlink_log_pub, CAL_GCS_FAILED_MSG, "level");
	calibration_pause_ms(600);
	return 1;
}
