/*
 * The world's state and the relations between its quantities.
 */
#include "world.hpp"

#include "aerodynamics.hpp"

#include <vyr/bus_model.h>
#include <vyr/clock.h>

#include <math.h>
#include <time.h>

namespace vyr
{
namespace sim
{
namespace
{

// The earth's field at the default site (declination, inclination, strength). The same field is
// used at every position until the firmware's world magnetic model tables are there to look the
// place up in; a test that moves far sets the field it needs.
constexpr float kSiteDeclination_deg = 2.5f;
constexpr float kSiteInclination_deg = 63.0f;
constexpr float kSiteStrength_gauss = 0.474f;

constexpr float kDegToRad = static_cast<float>(M_PI / 180.0);
constexpr double kEarthRadius_m = 6371000.0;

// Strength splits by inclination into a horizontal and a down part, and the horizontal part by
// declination into north and east. With the site constants that gives about (0.215, 0.009, 0.422)
// gauss.
matrix::Vector3f site_field_ned()
{
	const float dec = kSiteDeclination_deg * kDegToRad;
	const float inc = kSiteInclination_deg * kDegToRad;
	const float horizontal = kSiteStrength_gauss * cosf(inc);
	return matrix::Vector3f(horizontal * cosf(dec), horizontal * sinf(dec), kSiteStrength_gauss * sinf(inc));
}

} // namespace

// Before C++17 a static constexpr member bound to a reference or otherwise used by address needs
// this definition outside the class as well.
constexpr float World::kGravity_m_s2;
constexpr float World::kSeaLevelPressure_pa;
constexpr float World::kGeoidSeparation_m;
constexpr float World::kGnssSpeedAccuracy_m_s;
constexpr float World::kGroundClearance_m;
constexpr float World::kMaxRangeTilt_deg;
constexpr uint8_t World::kDefaultSurfaceQuality;
constexpr float World::kDefaultSurfaceLux;

// Built on the first call, and the language makes that construction happen once even with several
// threads. The lambda runs reset() first, so callers get the defaults and not a zeroed state.
World &world()
{
	static World the_world = [] {
		World w;
		w.reset();
		return w;
	}();
	return the_world;
}

// At 400 m the base is 0.99098 and the result about 96611 Pa. The base reaches zero near 44.3 km,
// so altitudes must stay below that for powf to give a number.
float World::pressure_at_altitude(float altitude_m)
{
	// Troposphere: 288.15 K at sea level, -6.5 K/km.
	return kSeaLevelPressure_pa * powf(1.f - 2.25577e-5f * altitude_m, 5.25588f);
}

void World::reset()
{
	BusModelLock lock;
	// The generation is carried over the wipe below and raised by one, so a reset shows as a new
	// generation even though the seed is 1 again.
	const uint32_t generation = _s.seed_generation;
	// Value initialisation also clears the override flags, velocity, wind, motor speeds and NED
	// position, so only non-zero defaults need setting after it.
	_s = WorldState{};
	_s.latitude_deg = 46.5;
	_s.longitude_deg = 6.6;
	_s.altitude_m = 400.f;
	_s.origin_latitude_deg = _s.latitude_deg;
	_s.origin_longitude_deg = _s.longitude_deg;
	_s.origin_altitude_m = _s.altitude_m;
	_s.static_pressure_pa = pressure_at_altitude(_s.altitude_m);
	_s.ground_altitude_m = _s.altitude_m - kGroundClearance_m;
	_s.surface_quality = kDefaultSurfaceQuality;
	_s.surface_lux = kDefaultSurfaceLux;
	_s.temperature_degc = 25.f;
	_s.battery_v = 16.f;
	_s.battery_a = 0.f;
	_s.gnss_fix_type = 3;
	_s.gnss_satellites = 16;
	_s.gnss_eph_m = 0.8f;
	_s.gnss_epv_m = 1.2f;
	timespec host{};
	clock_gettime(CLOCK_REALTIME, &host);
	// Only the difference between the two clocks is stored; utc_at() adds a clock time back.
	// Widening tv_sec first keeps the multiplication in 64 bits.
	_s.utc_offset_us = static_cast<int64_t>(host.tv_sec) * 1000000 + host.tv_nsec / 1000
			   - static_cast<int64_t>(vyr_clock_us());
	_s.noise = true;
	_s.seed = 1;
	_s.seed_generation = generation + 1;
	// Comes last because it derives attitude, specific force, field and air data from the
	// pressure, temperature and angles set above.
	update_attitude_quantities();
}

WorldState World::state() const
{
	BusModelLock lock;
	return _s;
}

// Runs with the lock already held by the caller. The quaternion is computed first, since the
// specific force, field and air data are all rotated with it.
void World::update_attitude_quantities()
{
	const matrix::Vector3f a = _s.attitude_deg * kDegToRad;
	_s.attitude = matrix::Quatf(matrix::Eulerf(a(0), a(1), a(2)));
	_s.rate_rad_s.setZero();
	// At rest the accelerometer feels the ground's push: up, against gravity.
	_s.specific_force_m_s2 = _s.attitude.rotateVectorInverse(matrix::Vector3f(0.f, 0.f, -kGravity_m_s2));
	// Must be cleared before update_field(), which leaves the field alone while the flag is set.
	_s.field_overridden = false;
	_s.flow_overridden = false;
	update_field();
	update_air_data();
}

// Expects the lock held, and the attitude, velocity, wind, pressure and temperature already
// updated; setters that change one of these call it afterwards.
void World::update_air_data()
{
	const matrix::Vector3f air = _s.attitude.rotateVectorInverse(_s.velocity_ned_m_s - _s.wind_ned_m_s);
	const AirData d = air_data(air);
	_s.airspeed_m_s = d.airspeed_m_s;
	_s.angle_of_attack_deg = d.alpha_rad / kDegToRad;
	_s.sideslip_deg = d.beta_rad / kDegToRad;
	_s.air_density_kg_m3 = air_density(_s.static_pressure_pa, _s.temperature_degc);

	if (!_s.diff_pressure_overridden) {
		// Multiplying by the absolute value keeps the sign that squaring would lose: at 1.2
		// kg/m^3, u = -10 m/s gives -60 Pa.
		_s.diff_pressure_pa = 0.5f * _s.air_density_kg_m3 * air(0) * fabsf(air(0));
	}
}

void World::update_field()
{
	if (!_s.field_overridden) {
		_s.field_gauss = _s.attitude.rotateVectorInverse(site_field_ned());
	}
}

void World::set_rate(const matrix::Vector3f &rate_rad_s)
{
	BusModelLock lock;
	_s.rate_rad_s = rate_rad_s;
	_s.flow_overridden = false;
}

// Holds until a reset, set_attitude(), set_rotation() or set_body() writes the force again.
void World::set_specific_force(const matrix::Vector3f &force_m_s2)
{
	BusModelLock lock;
	_s.specific_force_m_s2 = force_m_s2;
}

void World::set_attitude(float roll_deg, float pitch_deg, float yaw_deg)
{
	BusModelLock lock;
	_s.attitude_deg = matrix::Vector3f(roll_deg, pitch_deg, yaw_deg);
	update_attitude_quantities();
}

void World::set_field(const matrix::Vector3f &field_gauss)
{
	BusModelLock lock;
	_s.field_gauss = field_gauss;
	_s.field_overridden = true;
}

// Altitude is left as it was; only the density, and the differential pressure unless overridden,
// follow the new value.
void World::set_static_pressure(float pressure_pa)
{
	BusModelLock lock;
	_s.static_pressure_pa = pressure_pa;
	_s.pressure_overridden = true;
	update_air_data();
}

void World::set_temperature(float temperature_degc)
{
	BusModelLock lock;
	_s.temperature_degc = temperature_degc;
	update_air_data();
}

void World::set_diff_pressure(float pressure_pa)
{
	BusModelLock lock;
	_s.diff_pressure_pa = pressure_pa;
	_s.diff_pressure_overridden = true;
}

void World::set_position(double latitude_deg, double longitude_deg, float altitude_m)
{
	BusModelLock lock;
	set_position_locked(latitude_deg, longitude_deg, altitude_m);
	// The start point is not moved, so the NED position is still measured from where reset() put
	// it.
	_s.position_ned_m = ned_from_position(_s, latitude_deg, longitude_deg, altitude_m);
}

// For callers that hold the lock. The pressure is written before the air data, whose density
// depends on it.
void World::set_position_locked(double latitude_deg, double longitude_deg, float altitude_m)
{
	_s.latitude_deg = latitude_deg;
	_s.longitude_deg = longitude_deg;
	_s.altitude_m = altitude_m;
	_s.static_pressure_pa = pressure_at_altitude(altitude_m);
	_s.pressure_overridden = false;
	update_air_data();
}

void World::set_velocity(const matrix::Vector3f &velocity_ned_m_s)
{
	BusModelLock lock;
	_s.velocity_ned_m_s = velocity_ned_m_s;
	_s.flow_overridden = false;
	// Cleared before update_air_data() so that the differential pressure is recomputed in this
	// same call.
	_s.diff_pressure_overridden = false;
	update_air_data();
}

void World::set_range(float range_m)
{
	BusModelLock lock;
	// The range is taken vertically: at 400 m, a range of 5 puts the ground at 395 m. Tilted by 60
	// degrees, range_down() then reads 10 m.
	_s.ground_altitude_m = _s.altitude_m - range_m;
	_s.flow_overridden = false;
}

void World::set_flow(float x_rad_s, float y_rad_s)
{
	BusModelLock lock;
	_s.flow_set_rad_s = matrix::Vector2f(x_rad_s, y_rad_s);
	_s.flow_overridden = true;
}

void World::set_surface(uint8_t quality, float lux)
{
	BusModelLock lock;
	_s.surface_quality = quality;
	_s.surface_lux = lux;
}

float World::range_down(const WorldState &s)
{
	const float height = s.altitude_m - s.ground_altitude_m;
	// cos(roll) cos(pitch): the body's z axis against the vertical.
	const float tilt_cos = matrix::Dcmf(s.attitude)(2, 2);

	// Testing the tilt before dividing keeps the divisor at cos(70 deg), about 0.34, or more. An
	// inverted vehicle has a negative cosine and is caught here too.
	if (height <= 0.f || tilt_cos < cosf(kMaxRangeTilt_deg * kDegToRad)) {
		return -1.f;
	}

	return height / tilt_cos;
}

matrix::Vector2f World::flow_rate(const WorldState &s)
{
	// A set flow wins even when there is no ground distance.
	if (s.flow_overridden) {
		return s.flow_set_rad_s;
	}

	const float d = range_down(s);

	if (d <= 0.f) {
		return matrix::Vector2f();
	}

	// Velocity is turned into body axes to match the rate. Flying level at 2 m/s forward, 4 m up
	// and without rotation, the flow is (0, 0.5) rad/s.
	const matrix::Vector3f v = s.attitude.rotateVectorInverse(s.velocity_ned_m_s);
	return matrix::Vector2f(s.rate_rad_s(0) - v(1) / d, s.rate_rad_s(1) + v(0) / d);
}

void World::set_wind(const matrix::Vector3f &wind_ned_m_s)
{
	BusModelLock lock;
	_s.wind_ned_m_s = wind_ned_m_s;
	_s.diff_pressure_overridden = false;
	update_air_data();
}

void World::set_rotation(const matrix::Quatf &attitude, const matrix::Vector3f &rate_rad_s)
{
	BusModelLock lock;
	_s.attitude = attitude;
	const matrix::Eulerf e(attitude);
	// The angles are recovered from the quaternion so that both forms of the attitude agree;
	// dividing by kDegToRad turns radians into degrees.
	_s.attitude_deg = matrix::Vector3f(e.phi(), e.theta(), e.psi()) / kDegToRad;
	_s.rate_rad_s = rate_rad_s;
	_s.specific_force_m_s2 = attitude.rotateVectorInverse(matrix::Vector3f(0.f, 0.f, -kGravity_m_s2));
	update_field();
	update_air_data();
}

// All of the body's state changes under one lock, so a state() copy cannot mix two steps.
// motor_rad_s must hold motor_count entries, of which at most 12 are read; with a count of zero or
// less it is not read.
void World::set_body(const matrix::Vector3d &position_ned_m, const matrix::Vector3f &velocity_ned_m_s,
		     const matrix::Quatf &attitude, const matrix::Vector3f &rate_rad_s,
		     const matrix::Vector3f &specific_force_m_s2, const float *motor_rad_s, int motor_count)
{
	double latitude_deg = 0.0;
	double longitude_deg = 0.0;
	float altitude_m = 0.f;
	BusModelLock lock;
	// Called after taking the lock because it reads the start point from the shared state.
	position_from_ned(_s, position_ned_m, &latitude_deg, &longitude_deg, &altitude_m);
	_s.position_ned_m = position_ned_m;
	_s.latitude_deg = latitude_deg;
	_s.longitude_deg = longitude_deg;
	_s.altitude_m = altitude_m;

	// A directly set pressure survives the body's motion, whereas set_position() ends the
	// override.
	if (!_s.pressure_overridden) {
		_s.static_pressure_pa = pressure_at_altitude(altitude_m);
	}

	_s.velocity_ned_m_s = velocity_ned_m_s;
	_s.attitude = attitude;
	const matrix::Eulerf e(attitude);
	_s.attitude_deg = matrix::Vector3f(e.phi(), e.theta(), e.psi()) / kDegToRad;
	_s.rate_rad_s = rate_rad_s;
	_s.specific_force_m_s2 = specific_force_m_s2;
	update_field();
	update_air_data();
	// Clamped to the array's size before narrowing to uint8_t: -1 becomes 0 and 16 becomes 12.
	const int n = motor_count < 0 ? 0 : (motor_count > 12 ? 12 : motor_count);
	_s.motor_count = static_cast<uint8_t>(n);

	// Entries past the count are zeroed, so speeds from an earlier call with more motors do not
	// linger.
	for (int i = 0; i < 12; i++) {
		_s.motor_rad_s[i] = i < n ? motor_rad_s[i] : 0.f;
	}
}

void World::set_dynamic(bool dynamic)
{
	BusModelLock lock;
	_s.dynamic = dynamic;
}

// East is scaled by the cosine of the start point's latitude, not the current one, which lets
// position_from_ned() invert it. From 46.5 N, 0.001 degrees is about 111 m north but 77 m east; 10
// m of climb gives down = -10.
matrix::Vector3d World::ned_from_position(const WorldState &s, double latitude_deg, double longitude_deg,
		float altitude_m)
{
	const double to_rad = M_PI / 180.0;
	const double north = (latitude_deg - s.origin_latitude_deg) * to_rad * kEarthRadius_m;
	const double east = (longitude_deg - s.origin_longitude_deg) * to_rad * kEarthRadius_m
			    * cos(s.origin_latitude_deg * to_rad);
	return matrix::Vector3d(north, east, static_cast<double>(s.origin_altitude_m) - static_cast<double>(altitude_m));
}

void World::position_from_ned(const WorldState &s, const matrix::Vector3d &ned_m, double *latitude_deg,
			      double *longitude_deg, float *altitude_m)
{
	const double to_deg = 180.0 / M_PI;
	*latitude_deg = s.origin_latitude_deg + ned_m(0) / kEarthRadius_m * to_deg;
	*longitude_deg = s.origin_longitude_deg + ned_m(1) / (kEarthRadius_m * cos(s.origin_latitude_deg / to_deg)) * to_deg;
	*altitude_m = static_cast<float>(static_cast<double>(s.origin_altitude_m) - ned_m(2));
}

void World::set_battery(float volts, float amps)
{
	BusModelLock lock;
	_s.battery_v = volts;
	_s.battery_a = amps;
}

void World::set_gnss_offset(const matrix::Vector3f &offset_ned_m)
{
	BusModelLock lock;
	_s.gnss_offset_ned_m = offset_ned_m;
}

void World::set_gnss(uint8_t fix_type, uint8_t satellites, float eph_m, float epv_m)
{
	BusModelLock lock;
	_s.gnss_fix_type = fix_type;
	_s.gnss_satellites = satellites;
	_s.gnss_eph_m = eph_m;
	_s.gnss_epv_m = epv_m;
}

void World::set_utc(int64_t utc_us, uint64_t clock_us)
{
	BusModelLock lock;
	// Signed, as the offset is negative when the given UTC is smaller than the clock time.
	_s.utc_offset_us = utc_us - static_cast<int64_t>(clock_us);
}

int64_t World::utc_at(const WorldState &state, uint64_t clock_us)
{
	return state.utc_offset_us + static_cast<int64_t>(clock_us);
}

void World::set_vibration(float frequency_hz, float amplitude_rad_s)
{
	BusModelLock lock;
	_s.vibration_hz = frequency_hz;
	_s.vibration_rad_s = amplitude_rad_s;
}

void World::set_noise(bool on)
{
	BusModelLock lock;
	_s.noise = on;
}

void World::set_seed(uint32_t seed)
{
	BusModelLock lock;
	_s.seed = seed;
	// Raised even when the seed is unchanged, so setting the same seed again also restarts the
	// noise.
	_s.seed_generation++;
}

matrix::Vector3f World::rate_at(const WorldState &s, uint64_t time_us)
{
	if (s.vibration_rad_s == 0.f || s.vibration_hz == 0.f) {
		return s.rate_rad_s;
	}

	// Phase from the time in double precision: hours of microseconds stay exact.
	const double phase = 2.0 * M_PI * static_cast<double>(s.vibration_hz) * static_cast<double>(time_us) * 1e-6;
	// The phase is wrapped to one turn before the sine, and only the result is narrowed to float.
	// At 100 Hz and 2500 us the phase is a quarter turn, so the full amplitude is added to each
	// axis.
	const float v = s.vibration_rad_s * static_cast<float>(sin(fmod(phase, 2.0 * M_PI)));
	return s.rate_rad_s + matrix::Vector3f(v, v, v);
}

} // namespace sim
} // namespace vyr
