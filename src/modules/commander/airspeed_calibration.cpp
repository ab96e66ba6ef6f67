// Averages still-air pressure records into a zero offset, stores it, then waits for a clear
// pressure rise above that offset while the operator blows into the pitot. The order matters,
// since the second phase subtracts what the first one found. Both phases share one subscription,
// one running sum and one start time, and each pass checks for a cancel request. Pressure of the
// wrong sign, or too little of it in time, clears the stored offset and ends in the failed text.
#define MODULE_NAME "commander"

#include "airspeed_calibration.hpp"
#include "calibration_messages.h"
#include "calibration_routines.hpp"

#include <lib/parameters/param.h>
#include <vEDO/Subscription.hpp>
#include <vEDO/topics/differential_pressure.h>

#include <math.h>

namespace
{

constexpr const char *kSensorName = "airspeed";

// Hands back -1 so that a caller can return its result directly. It blocks for 5 s first, so the
// failed text comes that long after the cause.
int feedback_calibration_failed(orb_advert_t *mavlink_log_pub)
{
	calibration_pause_ms(5000);
	calibration_log_critical(mavlink_log_pub, CAL_GCS_FAILED_MSG, kSensorName);
	return -1;
}

} // namespace

int do_airspeed_calibration(orb_advert_t *mavlink_log_pub)
{
	constexpr unsigned kOffsetRecords = 333;
	constexpr unsigned kMaxPressureRecords = 500;
	constexpr hrt_abstime kOffsetTimeout_us = 30000000;
	// Counted from the start of the whole calibration, not of the blowing phase: if the offset
	// took 10 s, about 80 s remain.
	constexpr hrt_abstime kPressureTimeout_us = 90000000;
	constexpr float kMinPressure_pa = 50.f;

	const hrt_abstime calibration_started = hrt_absolute_time();
	calibration_log_info(mavlink_log_pub, CAL_GCS_STARTED_MSG, kSensorName);
	calibration_log_critical(mavlink_log_pub, "[cal] Ensure sensor is not measuring wind");
	calibration_pause_ms(500);

	vEDO::Subscription diff_pres_sub{ORB_ID(differential_pressure)};
	differential_pressure_s diff_pres{};
	diff_pres_sub.copy(&diff_pres);

	float sum = 0.f;
	unsigned count = 0;

	while (count < kOffsetRecords) {
		if (calibrate_cancel_check(mavlink_log_pub, calibration_started)) {
			return -1;
		}

		if (diff_pres_sub.update(&diff_pres)) {
			sum += diff_pres.differential_pressure_pa;
			count++;

			// The offset phase fills progress up to 80: 16 records give 16 * 80 / 333 = 3, and the
			// last report, at 320 records, gives 76. Only success reports 100.
			if (count % 16 == 0) {
				calibration_log_info(mavlink_log_pub, CAL_GCS_PROGRESS_MSG, count * 80 / kOffsetRecords);
			}
		}

		if (hrt_elapsed_time(&calibration_started) > kOffsetTimeout_us) {
			return feedback_calibration_failed(mavlink_log_pub);
		}

		calibration_pause_ms(10);
	}

	float offset = sum / static_cast<float>(kOffsetRecords);

	// One NaN or infinite record makes the whole sum non-finite, so it is caught here before it
	// can reach the parameter.
	if (!isfinite(offset)) {
		return feedback_calibration_failed(mavlink_log_pub);
	}

	// A stored calibration is never exactly 0 (0 reads as "not calibrated").
	if (fabsf(offset) < 1e-8f) {
		offset = 1e-8f;
	}

	const param_t offset_param = param_find("SENS_DPRES_OFF");

	if (param_set(offset_param, &offset) != 0) {
		calibration_log_critical(mavlink_log_pub, CAL_ERROR_SET_PARAMS_MSG);
		return -1;
	}

	calibration_log_info(mavlink_log_pub, "[cal] Offset of %d Pascal", static_cast<int>(offset));
	calibration_pause_ms(500);
	calibration_log_critical(mavlink_log_pub, "[cal] Blow into front of pitot without touching");

	sum = 0.f;
	count = 0;
	unsigned records = 0;

	while (records < kMaxPressureRecords && hrt_elapsed_time(&calibration_started) < kPressureTimeout_us) {
		if (calibrate_cancel_check(mavlink_log_pub, calibration_started)) {
			return -1;
		}

		if (diff_pres_sub.update(&diff_pres)) {
			records++;
			count++;
			// The mean already includes the newest record, which joins sum further down. With an
			// offset of 3 Pa and records averaging 60 Pa it is 57 Pa.
			const float mean = (sum + diff_pres.differential_pressure_pa) / static_cast<float>(count) - offset;

			// At least 11 records must be in the window, which damps a single spike. The absolute
			// value lets a reversed pressure in too, so that it can be reported.
			if (count > 10 && fabsf(mean) > kMinPressure_pa) {
				if (mean > 0.f) {
					calibration_log_info(mavlink_log_pub, "[cal] Positive pressure: OK (%d Pa)", static_cast<int>(mean));
					calibration_log_info(mavlink_log_pub, CAL_GCS_PROGRESS_MSG, 100u);
					calibration_log_info(mavlink_log_pub, CAL_GCS_DONE_MSG, kSensorName);
					calibration_tune_neutral();
					calibration_pause_ms(200);
					return 0;
				}

				calibration_log_critical(mavlink_log_pub, "[cal] Negative pressure difference detected (%d Pa)",
							 static_cast<int>(mean));
				calibration_log_critical(mavlink_log_pub, "[cal] Swap static and dynamic ports or set SENS_DPRES_REV");
				break;
			}

			sum += diff_pres.differential_pressure_pa;

			// True at records 1 and 301. The window restarts there, or 300 quiet records would
			// dilute 20 records of 100 Pa to a mean of about 6 Pa.
			if (records % 300 == 1) {
				calibration_log_info(mavlink_log_pub, "[cal] Create air pressure! (got %d, wanted: 50 Pa)",
						     static_cast<int>(mean));
				calibration_tune_neutral();
				sum = 0.f;
				count = 0;
			}
		}

		calibration_pause_ms(10);
	}

	// Reached after a reversed pressure, after 500 records or at the time-out.
	offset = 0.f;

	if (param_set(offset_param, &offset) != 0) {
		calibration_log_critical(mavlink_log_pub, CAL_ERROR_SET_PARAMS_MSG);
		return -1;
	}

	calibration_log_info(mavlink_log_pub, CAL_GCS_PROGRESS_MSG, 0u);
	return feedback_calibration_failed(mavlink_log_pub);
}
