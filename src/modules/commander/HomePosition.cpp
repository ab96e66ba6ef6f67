/*
 * Chooses, completes and corrects the home record from local position, global position, GNSS,
 * attitude and barometer data. update() refreshes the kept copies of those inputs first, the
 * barometer filter before GNSS because the altitude correction reads it, and then turns or re-sets
 * home where the caller allows it. The setters work on the same kept copies, so they see the
 * inputs as of the last update(). Changes go out through one publication, whose kept copy also
 * serves as the current home.
 */
#include "HomePosition.hpp"

#include "indication.hpp"

#include <lib/geo/MapProjection.hpp>
#include <lib/geo/geo.h>
#include <lib/matrix/matrix/math.hpp>

namespace
{
constexpr float kBaroTimeConstant_s = 5.f;
constexpr hrt_abstime kAltitudeCorrectionWindow_us = 120'000'000;
}

HomePosition::HomePosition(ModuleParams *parent, const failsafe_flags_s &failsafe_flags) :
	ModuleParams(parent), _failsafe_flags(failsafe_flags)
{
	_lpf_baro.setParameters(0.1f, kBaroTimeConstant_s);
}

void HomePosition::fillLocalHomePos(home_position_s &home, const vehicle_local_position_s &lpos) const
{
	home.x = lpos.x;
	home.y = lpos.y;
	home.z = lpos.z;

	const matrix::Eulerf euler(matrix::Quatf(_attitude_sub.get().q));
	home.roll = euler.phi();
	home.pitch = euler.theta();
	home.yaw = euler.psi();
	home.valid_lpos = true;
}

// Fills a fresh record from whatever is valid: the local half on its own, then the global half
// from the first usable source, in the order estimator, raw GNSS, altitude reference only. With
// none of them it returns false and the old home stays as it was.
bool HomePosition::setHomePosition(bool force)
{
	if (_home_position_pub.get().manual_home && !force) {
		return false;
	}

	home_position_s home{};
	bool updated = false;
	const vehicle_local_position_s &lpos = _local_position_sub.get();

	if (!_failsafe_flags.local_position_invalid) {
		// This home already holds the yaw after any past heading reset, so the counter is taken
		// over here; otherwise update() would add the same delta_heading a second time.
		_heading_reset_counter = lpos.heading_reset_counter;
		fillLocalHomePos(home, lpos);
		updated = true;
	}

	if (!_failsafe_flags.global_position_invalid) {
		const vehicle_global_position_s &gpos = _global_position_sub.get();
		home.lat = gpos.lat;
		home.lon = gpos.lon;
		home.alt = gpos.alt;
		home.valid_alt = true;
		home.valid_hpos = true;
		setHomePosValid();
		updated = true;

	} else if (_gps_position_for_home_valid) {
		home.lat = _gps_lat;
		home.lon = _gps_lon;
		home.alt = static_cast<float>(_gps_alt);
		home.valid_alt = true;
		home.valid_hpos = true;
		setHomePosValid();
		updated = true;

	} else if (lpos.z_global) {
		// Only the altitude of the local origin is known, so valid_hpos stays false and
		// setHomePosValid() is not called.
		home.alt = lpos.ref_alt;
		home.valid_alt = true;
		updated = true;
	}

	if (!updated) {
		return false;
	}

	home.timestamp = hrt_absolute_time();
	home.update_count = _home_position_pub.get().update_count + 1;
	_home_position_pub.update(home);
	return true;
}

void HomePosition::setInAirHomePosition()
{
	home_position_s &home = _home_position_pub.get();

	if (home.manual_home) {
		return;
	}

	const vehicle_local_position_s &lpos = _local_position_sub.get();

	if (home.valid_lpos) {
		if ((home.valid_hpos && home.valid_alt) || _failsafe_flags.local_position_invalid) {
			return;
		}

		double ref_lat;
		double ref_lon;
		float ref_alt;

		if (!_failsafe_flags.global_position_invalid) {
			const vehicle_global_position_s &gpos = _global_position_sub.get();
			ref_lat = gpos.lat;
			ref_lon = gpos.lon;
			ref_alt = gpos.alt;

		} else if (_gps_position_for_home_valid) {
			ref_lat = _gps_lat;
			ref_lon = _gps_lon;
			ref_alt = static_cast<float>(_gps_alt);

		} else {
			return;
		}

		// The projection is centred on the vehicle, so home's offset from it maps back to latitude
		// and longitude: home.x 0 and lpos.x 30 put home 30 m to the south. For altitude, lpos.z
		// -20, home.z -1 and a reference of 520 m give 501 m.
		const MapProjection projection(ref_lat, ref_lon, hrt_absolute_time());
		projection.reproject(home.x - lpos.x, home.y - lpos.y, home.lat, home.lon);
		// Down is positive: home lies (home z - current z) below the current altitude.
		home.alt = ref_alt + (lpos.z - home.z);
		home.valid_alt = true;
		home.valid_hpos = true;
		setHomePosValid();

	} else {
		if (!home.valid_hpos || !home.valid_alt) {
			setHomePosition(false);
			return;
		}

		if (_failsafe_flags.local_position_invalid || !lpos.xy_global || !lpos.z_global) {
			return;
		}

		const MapProjection projection(lpos.ref_lat, lpos.ref_lon, hrt_absolute_time());
		projection.project(home.lat, home.lon, home.x, home.y);
		// Local z points down from the origin: with ref_alt 500 m and home at 488 m, z is +12.
		home.z = lpos.ref_alt - home.alt;
		home.roll = NAN;
		home.pitch = NAN;
		home.yaw = NAN;
		home.valid_lpos = true;
	}

	home.timestamp = hrt_absolute_time();
	home.update_count++;
	_home_position_pub.update();
}

bool HomePosition::setManually(double lat, double lon, float alt, float roll, float pitch, float yaw)
{
	const vehicle_local_position_s &lpos = _local_position_sub.get();

	if (!lpos.xy_global || !lpos.z_global) {
		return false;
	}

	home_position_s home{};
	home.lat = lat;
	home.lon = lon;
	home.alt = alt;
	home.valid_alt = true;
	home.valid_hpos = true;
	home.manual_home = true;

	const MapProjection projection(lpos.ref_lat, lpos.ref_lon, hrt_absolute_time());
	projection.project(lat, lon, home.x, home.y);
	home.z = lpos.ref_alt - alt;
	home.valid_lpos = lpos.xy_valid && lpos.z_valid;
	home.roll = roll;
	home.pitch = pitch;
	home.yaw = yaw;
	home.timestamp = hrt_absolute_time();
	home.update_count = _home_position_pub.get().update_count + 1;
	_home_position_pub.update(home);

	setHomePosValid();
	return true;
}

void HomePosition::setHomePosValid()
{
	// Tested before _valid is set, as the tune would never play the other way round.
	if (!_valid) {
		indication::tune_home_set(true);
	}

	_valid = true;
}

void HomePosition::updateHomePositionYaw(float yaw)
{
	home_position_s &home = _home_position_pub.get();
	home.yaw = yaw;
	home.timestamp = hrt_absolute_time();
	_home_position_pub.update();
}

bool HomePosition::hasMovedFromCurrentHomeLocation()
{
	// With no usable comparison the distances stay at -1, below both thresholds, and home counts
	// as not moved.
	float home_dist_xy = -1.f;
	float home_dist_z = -1.f;
	float eph = 0.f;
	float epv = 0.f;

	const home_position_s &home = _home_position_pub.get();
	const vehicle_local_position_s &lpos = _local_position_sub.get();

	if (home.valid_lpos && lpos.xy_valid && lpos.z_valid) {
		mavlink_wpm_distance_to_point_local(home.x, home.y, home.z, lpos.x, lpos.y, lpos.z, &home_dist_xy, &home_dist_z);
		eph = lpos.eph;
		epv = lpos.epv;

	} else if (home.valid_hpos && home.valid_alt) {
		if (_valid) {
			const vehicle_global_position_s &gpos = _global_position_sub.get();
			get_distance_to_point_global_wgs84(home.lat, home.lon, home.alt, gpos.lat, gpos.lon, gpos.alt,
							   &home_dist_xy, &home_dist_z);
			eph = gpos.eph;
			epv = gpos.epv;

		} else if (_gps_position_for_home_valid) {
			get_distance_to_point_global_wgs84(home.lat, home.lon, home.alt, _gps_lat, _gps_lon,
							   static_cast<float>(_gps_alt), &home_dist_xy, &home_dist_z);
			eph = _gps_eph;
			epv = _gps_epv;
		}
	}

	// The thresholds are twice the accuracy estimate, with floors of 1 m and 1.5 m. An eph of 0.8
	// gives 1.6 m, an eph of 0.3 gives the 1 m floor, and a NAN estimate also ends at the floor
	// because fmaxf() returns the other argument.
	return home_dist_xy > fmaxf(2.f * eph, 1.f) || home_dist_z > fmaxf(2.f * epv, 1.5f);
}

void HomePosition::updateBaro()
{
	vehicle_air_data_s air_data;

	if (!_vehicle_air_data_sub.update(&air_data)) {
		return;
	}

	// The first sample seeds the filter; starting from zero it would take several time constants
	// to reach the real altitude.
	if (_last_baro_timestamp == 0) {
		_lpf_baro.reset(air_data.baro_alt_meter);

	} else {
		const float dt = static_cast<float>(air_data.timestamp - _last_baro_timestamp) * 1e-6f;
		_lpf_baro.update(air_data.baro_alt_meter, dt);
	}

	_last_baro_timestamp = air_data.timestamp;
}

void HomePosition::altitudeCorrection(const sensor_gps_s &gps)
{
	const float gps_alt = static_cast<float>(gps.altitude_msl_m);
	const float baro_alt = _lpf_baro.getState();

	// First sample of a run: the velocity integral starts at the GNSS altitude, and the offset
	// shifts the barometer to the same value, so both track height changes from a common start.
	if (!isfinite(_gps_vel_integral)) {
		_gps_vel_integral = gps_alt;
		_baro_gps_static_offset = gps_alt - baro_alt;
	}

	// vel_d_m_s is positive down, hence the minus: climbing at 2 m/s (-2) for 200000 us adds 0.4
	// m.
	_gps_vel_integral -= gps.vel_d_m_s * static_cast<float>(gps.timestamp - _last_gps_timestamp) * 1e-6f;

	// Trust the barometer's relative altitude when it agrees better with the integrated GNSS
	// velocity than the GNSS altitude does: then the GNSS altitude at takeoff was off.
	const float integral = _gps_vel_integral;
	const float baro = baro_alt + _baro_gps_static_offset;
	const float applied = _home_altitude_offset_applied;

	if (fabsf(baro - integral) < fabsf(baro - (gps_alt + applied))
	    && fabsf(baro - integral) < fabsf(integral - (gps_alt + applied))
	    && fabsf(baro - gps_alt - applied) > 1.f) {
		// Example: both references start at 105 m and show 115 m after a 10 m climb, while GNSS
		// now says 110 m. The offset is 5, so home.alt drops by 5 m and home.z, pointing down,
		// grows by 5 m. The applied offset becomes 5, and the next GNSS altitude plus 5 is again
		// 115, so the same error is not corrected twice.
		const float offset = baro - gps_alt - applied;
		home_position_s &home = _home_position_pub.get();
		home.alt -= offset;
		home.z += offset;
		home.manual_home = false;
		home.update_count++;
		home.timestamp = hrt_absolute_time();
		_home_position_pub.update();
		_home_altitude_offset_applied = baro - gps_alt;
	}
}

void HomePosition::updateGps()
{
	sensor_gps_s gps;

	if (!_vehicle_gps_position_sub.update(&gps)) {
		return;
	}

	_gps_lat = gps.latitude_deg;
	_gps_lon = gps.longitude_deg;
	_gps_alt = gps.altitude_msl_m;
	_gps_eph = gps.eph;
	_gps_epv = gps.epv;

	const hrt_abstime now = hrt_absolute_time();
	_gps_position_for_home_valid = now < gps.timestamp + 1'000'000 && gps.fix_type >= 2 && gps.eph < 5.f
				       && gps.epv < 10.f && gps.s_variance_m_s < 1.f;

	if (_param_com_home_en.get() && _gps_position_for_home_valid && _last_gps_timestamp != 0
	    && _last_baro_timestamp != 0 && _takeoff_time != 0 && now < _takeoff_time + kAltitudeCorrectionWindow_us) {
		altitudeCorrection(gps);

	} else {
		// NAN makes the next eligible sample start a new run with fresh references.
		_gps_vel_integral = NAN;
	}

	// Set last, since altitudeCorrection() integrates over the time since the previous sample.
	_last_gps_timestamp = gps.timestamp;
}

void HomePosition::update(bool set_automatically, bool check_if_changed)
{
	_global_position_sub.update();
	_local_position_sub.update();
	_attitude_sub.update();

	updateBaro();
	updateGps();

	const vehicle_local_position_s &lpos = _local_position_sub.get();

	if (lpos.heading_reset_counter != _heading_reset_counter) {
		if (_valid && set_automatically) {
			// Not wrapped: the heading follows the estimator's step as it was made.
			updateHomePositionYaw(_home_position_pub.get().yaw + lpos.delta_heading);
		}

		_heading_reset_counter = lpos.heading_reset_counter;
	}

	if (!check_if_changed || !set_automatically) {
		return;
	}

	const home_position_s &home = _home_position_pub.get();
	const bool lpos_first_time = !home.valid_lpos && !_failsafe_flags.local_position_invalid;

	if (!home.valid_hpos || !home.valid_alt) {
		const bool global_ok = !_failsafe_flags.global_position_invalid || _gps_position_for_home_valid;
		const bool alt_first_time = !home.valid_alt && lpos.z_global;

		if (lpos_first_time || global_ok || alt_first_time) {
			setHomePosition(false);
			return;
		}

	} else if (lpos_first_time) {
		setHomePosition(false);
		return;
	}

	// A manual home also gets here, but the unforced call leaves it in place.
	if (hasMovedFromCurrentHomeLocation()) {
		setHomePosition(false);
	}
}
