/*
 * Decides for each GNSS sample whether it may be used, by combining threshold checks with a
 * required time free of failures. Samples go through the full set until that set has held for the
 * whole healthy time, and through the simplified set from then on. Both write the same flag word,
 * and the enable mask then selects which flags count. A failure restarts the healthy time, so good
 * data is still refused for a while. Drift at rest is filtered from the step between consecutive
 * samples, which is why each run ends by storing its position as the next reference.
 */
#include "gnss_checks.h"

#include <algorithm>

#include <lib/mathlib/math/Functions.hpp>

namespace estimator
{
namespace
{
// Limits of the simplified checks that follow the first full pass.
constexpr float kSimplifiedAccuracyMax = 50.f;      // m
constexpr float kSimplifiedSpeedAccuracyMax = 10.f; // m/s
constexpr float kDriftFilterTimeConstant = 10.f;    // s
} // namespace

bool GnssChecks::run(const gnssSample &gnss, const uint64_t time_us)
{
	// the healthy time counts from the first sample
	if (_time_last_fail_us == 0) {
		_time_last_fail_us = time_us;
	}

	bool passed = false;

	if (_initial_checks_passed) {
		if (runSimplifiedChecks(gnss)) {
			_time_last_pass_us = time_us;
			// With 10 s configured this is 1 s, and with 30 s it is 3 s. The comparison below is
			// strict, so a sample exactly at the end of the period still does not pass.
			const uint64_t health_time = std::max<uint64_t>(_params.min_health_time_us / 10, 1000000);
			passed = (_time_last_fail_us + health_time < time_us);

		} else {
			_time_last_fail_us = time_us;
		}

	} else if (runInitialFixChecks(gnss)) {
		// Stamped as soon as the checks themselves hold, even while the healthy time is still
		// running and the result is false.
		_time_last_pass_us = time_us;

		if (_time_last_fail_us + _params.min_health_time_us < time_us) {
			// Nothing in this class clears it again, so the full set is not run after this point.
			_initial_checks_passed = true;
			passed = true;
		}

	} else {
		_time_last_fail_us = time_us;
	}

	// Must follow the checks: moved earlier, the reference would be the current sample and the
	// measured drift would be zero.
	lat_lon_prev.initReference(gnss.lat, gnss.lon, gnss.time_us);
	_alt_prev = gnss.alt;

	_passed = passed;
	return passed;
}

bool GnssChecks::resultFromFlags(const bool spoofed) const
{
	// A spoofed receiver fails only when that check is enabled.
	return spoofed ? !isCheckEnabled(GnssChecksMask::kSpoofed) : true;
}

bool GnssChecks::runInitialFixChecks(const gnssSample &gnss)
{
	auto &f = _check_fail_status.flags;
	f.fix = gnss.fix_type < _params.voz2_req_fix;
	f.nsats = gnss.nsats < _params.voz2_req_nsats;
	f.pdop = gnss.pdop > _params.voz2_req_pdop;
	f.hacc = gnss.hacc > _params.voz2_req_eph;
	f.vacc = gnss.vacc > _params.voz2_req_epv;
	f.sacc = gnss.sacc > _params.voz2_req_sacc;
	f.spoofed = gnss.spoofed;

	if (_control_status.flags.in_air) {
		f.hdrift = false;
		f.vdrift = false;
		f.hspeed = false;
		f.vspeed = false;
		// Starts the filters from zero at the next rest, so motion from the flight does not count
		// as drift.
		resetDriftFilters();

	} else if (_control_status.flags.vehicle_at_rest) {
		runOnGroundGnssChecks(gnss);

	} else {
		// moving on the ground: drift cannot be told from motion, the flags keep their values
		resetDriftFilters();
	}

	// These limits only raise the flags; an at-rest evaluation or take-off clears them.
	const float vel_lim = _params.voz2_vel_lim;

	// Has to come after the at-rest evaluation, which assigns both speed flags and would overwrite
	// a flag raised here.
	if (gnss.vel(0) * gnss.vel(0) + gnss.vel(1) * gnss.vel(1) > vel_lim * vel_lim) {
		f.hspeed = true;
	}

	if (fabsf(gnss.vel(2)) > vel_lim) {
		f.vspeed = true;
	}

	const bool failed = (f.fix && isCheckEnabled(GnssChecksMask::kFix))
			    || (f.nsats && isCheckEnabled(GnssChecksMask::kNsats))
			    || (f.pdop && isCheckEnabled(GnssChecksMask::kPdop))
			    || (f.hacc && isCheckEnabled(GnssChecksMask::kHacc))
			    || (f.vacc && isCheckEnabled(GnssChecksMask::kVacc))
			    || (f.sacc && isCheckEnabled(GnssChecksMask::kSacc))
			    || (f.hdrift && isCheckEnabled(GnssChecksMask::kHdrift))
			    || (f.vdrift && isCheckEnabled(GnssChecksMask::kVdrift))
			    || (f.hspeed && isCheckEnabled(GnssChecksMask::kHspd))
			    || (f.vspeed && isCheckEnabled(GnssChecksMask::kVspd));

	return !failed && resultFromFlags(f.spoofed);
}

void GnssChecks::runOnGroundGnssChecks(const gnssSample &gnss)
{
	auto &f = _check_fail_status.flags;
	// The signed difference lets a sample older than the reference come out negative and be raised
	// to 1 ms instead of wrapping. The upper bound of 10 s keeps alpha at 1 or below.
	const float dt = math::constrain(static_cast<float>(static_cast<int64_t>(gnss.time_us)
					 - static_cast<int64_t>(lat_lon_prev.getProjectionReferenceTimestamp())) * 1e-6f,
					 0.001f, 10.f);
	const float alpha = dt / kDriftFilterTimeConstant;
	const float rate_factor = 1.f / dt;

	matrix::Vector3f offset{};

	if (lat_lon_prev.isInitialized()) {
		float north = 0.f;
		float east = 0.f;
		lat_lon_prev.project(gnss.lat, gnss.lon, north, east);
		// Previous minus current altitude, so the third component is positive downwards.
		offset = matrix::Vector3f(north, east, _alt_prev - gnss.alt);

	} else {
		lat_lon_prev.initReference(gnss.lat, gnss.lon, gnss.time_us);
		_alt_prev = gnss.alt;
	}

	const float hdrift_max = _params.voz2_req_hdrift;
	const float vdrift_max = _params.voz2_req_vdrift;

	// At 5 Hz, dt is 0.2 s and alpha 0.02. A step of 0.1 m is a rate of 0.5 m/s and adds 0.01 m/s
	// to the filtered value.
	_lat_lon_alt_deriv_filt = offset * (alpha * rate_factor) + _lat_lon_alt_deriv_filt * (1.f - alpha);
	// Holding the state to ten times the limit bounds how long one position jump can keep the flag
	// up.
	_lat_lon_alt_deriv_filt(0) = math::constrain(_lat_lon_alt_deriv_filt(0), -10.f * hdrift_max, 10.f * hdrift_max);
	_lat_lon_alt_deriv_filt(1) = math::constrain(_lat_lon_alt_deriv_filt(1), -10.f * hdrift_max, 10.f * hdrift_max);
	_lat_lon_alt_deriv_filt(2) = math::constrain(_lat_lon_alt_deriv_filt(2), -10.f * vdrift_max, 10.f * vdrift_max);

	_horizontal_position_drift_rate_m_s = matrix::Vector2f(_lat_lon_alt_deriv_filt(0), _lat_lon_alt_deriv_filt(1)).norm();
	f.hdrift = _horizontal_position_drift_rate_m_s > hdrift_max;
	_vertical_position_drift_rate_m_s = fabsf(_lat_lon_alt_deriv_filt(2));
	f.vdrift = _vertical_position_drift_rate_m_s > vdrift_max;

	const matrix::Vector2f vel_ne(math::constrain(gnss.vel(0), -10.f * hdrift_max, 10.f * hdrift_max),
				      math::constrain(gnss.vel(1), -10.f * hdrift_max, 10.f * hdrift_max));
	_vel_ne_filt = vel_ne * alpha + _vel_ne_filt * (1.f - alpha);
	_filtered_horizontal_velocity_m_s = _vel_ne_filt.norm();
	// At rest the speed is held to the drift limit, which is far tighter than the general velocity
	// limit.
	f.hspeed = _filtered_horizontal_velocity_m_s > hdrift_max;

	_vel_d_filt = alpha * math::constrain(gnss.vel(2), -10.f * vdrift_max, 10.f * vdrift_max) + (1.f - alpha) * _vel_d_filt;
	f.vspeed = fabsf(_vel_d_filt) > vdrift_max;
}

// Leaves the satellite, dilution, drift and speed flags untouched, so they keep the values from
// the last full evaluation.
bool GnssChecks::runSimplifiedChecks(const gnssSample &gnss)
{
	auto &f = _check_fail_status.flags;
	f.fix = gnss.fix_type <= 2;
	f.hacc = gnss.hacc > kSimplifiedAccuracyMax;
	f.vacc = gnss.vacc > kSimplifiedAccuracyMax;
	f.sacc = gnss.sacc > kSimplifiedSpeedAccuracyMax;
	f.spoofed = gnss.spoofed;

	const bool failed = (f.fix && isCheckEnabled(GnssChecksMask::kFix))
			    || (f.hacc && isCheckEnabled(GnssChecksMask::kHacc))
			    || (f.vacc && isCheckEnabled(GnssChecksMask::kVacc))
			    || (f.sacc && isCheckEnabled(GnssChecksMask::kSacc));

	return !failed && resultFromFlags(f.spoofed);
}

void GnssChecks::resetDriftFilters()
{
	_vel_ne_filt.setZero();
	_vel_d_filt = 0.f;
	_lat_lon_alt_deriv_filt.setZero();

	// NaN marks the outputs as not evaluated, whereas zero would read as no drift.
	_horizontal_position_drift_rate_m_s = NAN;
	_vertical_position_drift_rate_m_s = NAN;
	_filtered_horizontal_velocity_m_s = NAN;
}

void GnssChecks::reset()
{
	_passed = false;
	// Zero makes the next run() take its own time as the start of the healthy time.
	_time_last_fail_us = 0;
	_time_last_pass_us = 0;
	resetDriftFilters();
}

} // namespace estimator
