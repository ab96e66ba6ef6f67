// Averages barometer pressures and satellite altitudes over the same 3 s, then moves each
// barometer's offset until its pressure altitude matches. All samples are gathered first, because
// the target is one mean over all receivers and must be known before baro_pressure_shift can
// search for a shift. Without a finite target the function returns before it touches an offset. A
// barometer for which no shift is found is skipped and does not fail the others.
#define MODULE_NAME "commander"

#include "baro_calibration.hpp"
#include "calibration_messages.h"
#include "calibration_routines.hpp"

#include <lib/atmosphere/atmosphere.h>
#include <lib/parameters/param.h>
#include <lib/sensor_calibration/Barometer.hpp>
#include <vEDO/Subscription.hpp>
#include <vEDO/topics/sensor_baro.h>
#include <vEDO/topics/sensor_gps.h>

#include <math.h>

// Bisects on the shift s: taking off more pressure raises the altitude, so the sign of the error
// tells which half to keep. With both pressures at 101325 Pa and a target of 100 m, s = 0 gives 0
// m (too low), 5000 gives over 400 m and 2500 about 200 m (both too high), and the search closes
// in near 1200.
float baro_pressure_shift(float pressure_pa, float sea_level_pa, float target_altitude_m)
{
	float low = -10000.f;
	float high = 10000.f;

	while (low <= high) {
		const float s = low + (high - low) * 0.5f;
		const float h = atmosphere::getAltitudeFromPressure(pressure_pa - s, sea_level_pa);

		// Near sea level 0.1 m is about 1.2 Pa, far coarser than the float steps of the pressure.
		// A NaN altitude or target fails this comparison, so it never counts as a match.
		if (fabsf(h - target_altitude_m) <= 0.1f) {
			return isfinite(s) ? s : NAN;
		}

		// The bracket cannot shrink any more: no shift within range gives the altitude.
		if (s == low || s == high || !isfinite(h)) {
			break;
		}

		if (h > target_altitude_m) {
			high = s; // too high: less pressure is to be taken off

		} else {
			low = s;
		}
	}

	return NAN;
}

int do_baro_calibration(orb_advert_t *mavlink_log_pub)
{
	constexpr unsigned kMaxBaros = 4;
	constexpr unsigned kMaxGps = 3;

	calibration_log_info(mavlink_log_pub, CAL_GCS_STARTED_MSG, "baro");

	vEDO::Subscription gps_subs[kMaxGps] {vEDO::Subscription{ORB_ID(sensor_gps), 0}, vEDO::Subscription{ORB_ID(sensor_gps), 1}, vEDO::Subscription{ORB_ID(sensor_gps), 2}};
	vEDO::Subscription baro_subs[kMaxBaros] {
		vEDO::Subscription{ORB_ID(sensor_baro), 0}, vEDO::Subscription{ORB_ID(sensor_baro), 1}, vEDO::Subscription{ORB_ID(sensor_baro), 2}, vEDO::Subscription{ORB_ID(sensor_baro), 3}};
	calibration::Barometer calibrations[kMaxBaros] {};
	// Summed in double: 100 records near 101325 Pa already reach about 10 million, where a float
	// can only step by whole pascals.
	double pressure_sums[kMaxBaros] {};
	double temperature_sums[kMaxBaros] {};
	unsigned counts[kMaxBaros] {};
	double altitude_sum = NAN;
	unsigned altitude_count = 0;

	const hrt_abstime start = hrt_absolute_time();

	while (hrt_elapsed_time(&start) < 3000000) {
		for (unsigned i = 0; i < kMaxBaros; i++) {
			sensor_baro_s baro{};

			// Takes the records waiting since the last pass, as more than one can arrive during
			// the 100 ms pause.
			while (baro_subs[i].update(&baro)) {
				calibration::Barometer &cal = calibrations[i];
				cal.set_device_id(baro.device_id);
				cal.SensorCorrectionsUpdate(false);
				// The corrections held now are taken off first, so the shift found later is
				// relative to them and not a whole offset.
				pressure_sums[i] += static_cast<double>(baro.pressure - cal.thermal_offset() - cal.offset());
				temperature_sums[i] += static_cast<double>(baro.temperature);
				counts[i]++;
			}
		}

		for (unsigned i = 0; i < kMaxGps; i++) {
			sensor_gps_s gps{};

			// A first update may deliver a record from long before the start, which the 1 s age
			// limit keeps out. A NaN eph fails its comparison and is rejected too.
			if (gps_subs[i].update(&gps) && hrt_elapsed_time(&gps.timestamp) < 1000000 && gps.fix_type >= 2
			    && gps.eph < 100.f) {
				// The first accepted record replaces the NaN start value, since adding to NaN
				// would stay NaN. All receivers share this sum, so one that delivers more records
				// weighs more.
				altitude_sum = altitude_count == 0 ? gps.altitude_msl_m : altitude_sum + gps.altitude_msl_m;
				altitude_count++;
			}
		}

		calibration_pause_ms(100);
	}

	const float gps_altitude = altitude_count > 0 ? static_cast<float>(altitude_sum / altitude_count) : NAN;

	if (!isfinite(gps_altitude)) {
		calibration_log_critical(mavlink_log_pub, CAL_GCS_FAILED_MSG, "GPS required for baro cal");
		return -1;
	}

	// The pipeline's own reference: a calibrated barometer then agrees with the altitude it
	// publishes.
	float qnh_hpa = 1013.25f;
	param_get(param_find("SENS_BARO_QNH"), &qnh_hpa);
	const float sea_level_pa = qnh_hpa * 100.f;

	bool saved = false;

	for (unsigned i = 0; i < kMaxBaros; i++) {
		calibration::Barometer &cal = calibrations[i];

		if (cal.device_id() == 0 || counts[i] == 0) {
			continue;
		}

		const float pressure = static_cast<float>(pressure_sums[i] / counts[i]);
		const float shift = baro_pressure_shift(pressure, sea_level_pa, gps_altitude);

		if (!isfinite(shift)) {
			continue; // out of range: this barometer keeps its calibration
		}

		cal.set_offset(shift + cal.thermal_offset() + cal.offset());

		if (cal.ParametersSave(i, true)) {
			cal.PrintStatus();
			saved = true;
		}
	}

	// One notice after the loop covers all the slots saved.
	if (saved) {
		param_notify_changes();
	}

	calibration_log_info(mavlink_log_pub, CAL_GCS_DONE_MSG, "baro");
	return 0;
}
