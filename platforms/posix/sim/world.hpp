/*
 * The physical world the host board senses: one state that every chip model reads.
 *
 * Body quantities are in the vehicle's FRD frame (x forward, y right, z down): angular rate
 * (rad/s), specific force (m/s^2; at rest and level (0, 0, -9.80665)) and the earth's magnetic
 * field (gauss). The field is the site's field (from the position) rotated into the body by the
 * attitude, unless a test or `hostsim set field` overrides it until the next attitude is set.
 * Static pressure follows the altitude (standard atmosphere, 101325 Pa at sea level) until it is
 * set directly; the next position set makes it follow again.
 *
 * Air data: the body moves through the air at its velocity minus the wind; airspeed, angle of
 * attack and sideslip are those of that motion in body axes (aerodynamics.hpp), the air's density
 * that of the static pressure and temperature. A pitot along the body's x axis feels the
 * differential pressure 0.5 rho u |u| of the air's speed u along that axis (negative with the air
 * from behind), until the differential pressure is set directly; the next velocity or wind set
 * makes it follow again.
 *
 * Noise: chip models add seeded noise at a level typical of each chip while noise is on (the
 * default). Noise-free data repeat exactly, which the sensor pipeline judges stale: switching
 * noise off is an explicit test choice. The seed makes runs repeatable: the same seed and the
 * same reads give the same samples.
 *
 * Vibration: a sine of the given frequency and amplitude (rad/s) added to the gyroscope's three
 * axes, evaluated at each sample's time.
 *
 * Ground seen by range and flow sensors: flat, 0.10 m below them at reset (the vehicle stands on
 * the dynamics' ground, its sensors that high above it); set_range() moves it under the vehicle, set_position() moves the vehicle above it. A downward-facing
 * sensor measures the height over cos(roll) cos(pitch) and sees no return beyond 70 degrees of
 * tilt. Optical flow about body x and y is (w_x - v_y / d, w_y + v_x / d) from the body rate w,
 * the velocity v in body axes and that distance d (a pure rotation shows the rate itself), unless
 * set_flow() gave it, which holds until the next rate, velocity, attitude or range. The ground's
 * texture (a flow sensor's surface quality, 0..255) and light (lux) are the world's too.
 *
 * Time is the platform clock (vyr/clock.h): with the test clock, chip FIFOs fill at the chips'
 * rates in test time. The world's UTC (what satellite receivers tell) runs with the platform
 * clock from the host's time of day at reset, unless a test sets it.
 *
 * Satellite navigation: the fix type, satellites, eph and epv are the world's, and so is an
 * offset of the reported position from the truth (a glitch); a receiver with a fix reports a speed accuracy of 0.2 m/s and an ellipsoid height 48.0 m above the altitude
 * (the geoid separation at the site).
 *
 * Motion: the world is scripted (its state is what was last set) or dynamic (the rigid body of
 * vehicle_dynamics.hpp, moved by the motors; see world_motion.hpp, the one owner of every motion).
 * Either way the state below is what every chip model senses. Position is also kept NED in metres
 * from the start point (the position at reset; north and east on a plane tangent there), and the
 * ground is the start point's altitude.
 *
 * Locking: the world is guarded by the bus-model lock (vyr/bus_model.h), so a chip model reading
 * it during a transfer never sees half a change. Every method takes the lock itself.
 */
#pragma once

#include <matrix/math.hpp>

#include <stdint.h>

namespace vyr
{
namespace sim
{

struct WorldState {
	matrix::Vector3f rate_rad_s;           // body rate, FRD
	matrix::Vector3f specific_force_m_s2;  // FRD
	matrix::Vector3f field_gauss;          // earth field in the body, FRD
	matrix::Vector3f attitude_deg;         // roll, pitch, yaw (3-2-1) of the attitude
	matrix::Quatf attitude;                // the same, FRD -> NED
	bool field_overridden;                 // field set directly since the last attitude

	float static_pressure_pa;
	bool pressure_overridden;              // pressure set directly since the last position
	float temperature_degc;
	float diff_pressure_pa;
	bool diff_pressure_overridden;         // set directly since the last velocity or wind
	float airspeed_m_s;                    // the body's motion through the air
	float angle_of_attack_deg;
	float sideslip_deg;
	float air_density_kg_m3;

	double latitude_deg;
	double longitude_deg;
	float altitude_m;                      // above mean sea level
	matrix::Vector3f velocity_ned_m_s;
	matrix::Vector3d position_ned_m;       // from the start point (double: kilometres out a float is too coarse)
	double origin_latitude_deg;            // the start point
	double origin_longitude_deg;
	float origin_altitude_m;
	matrix::Vector3f wind_ned_m_s;

	bool dynamic;                          // the motors move the body
	uint8_t motor_count;                   // motors of the airframe the dynamics run
	float motor_rad_s[12];

	float battery_v;
	float battery_a;

	uint8_t gnss_fix_type;                 // 0/1 none, 2 2D, 3 3D, 4 differential, 5 RTK float, 6 RTK fixed
	uint8_t gnss_satellites;
	float gnss_eph_m;
	float gnss_epv_m;
	matrix::Vector3f gnss_offset_ned_m;    // where receivers put the vehicle, from the truth (a glitch)
	int64_t utc_offset_us;                 // UTC (us since 1970) minus the platform clock

	float ground_altitude_m;               // above mean sea level
	bool flow_overridden;                  // flow set directly since the last rate/velocity/attitude/range
	matrix::Vector2f flow_set_rad_s;
	uint8_t surface_quality;               // texture, 0..255
	float surface_lux;                     // light on the ground

	float vibration_hz;
	float vibration_rad_s;                 // amplitude; 0 = off

	bool noise;
	uint32_t seed;
	uint32_t seed_generation;              // changes at every seed, so models restart their noise
};

class World
{
public:
	static constexpr float kGravity_m_s2 = 9.80665f;
	static constexpr float kSeaLevelPressure_pa = 101325.f;

	static constexpr float kGeoidSeparation_m = 48.f;
	static constexpr float kGnssSpeedAccuracy_m_s = 0.2f;

	static constexpr float kGroundClearance_m = 0.10f;
	static constexpr float kMaxRangeTilt_deg = 70.f;
	static constexpr uint8_t kDefaultSurfaceQuality = 150;
	static constexpr float kDefaultSurfaceLux = 1000.f;

	/* Back to the defaults: at rest, level, heading north at 46.5 N 6.6 E, 400 m, pressure of
	 * that altitude, 25 degC, no differential pressure, 16.0 V 0 A, 3D fix with 16 satellites,
	 * eph 0.8 m, epv 1.2 m, UTC the host's time of day, no vibration, noise on with seed 1. */
	void reset();

	/* A consistent copy of the whole state. */
	WorldState state() const;

	void set_rate(const matrix::Vector3f &rate_rad_s);
	void set_specific_force(const matrix::Vector3f &force_m_s2);
	/* At rest with this attitude (degrees, 3-2-1): specific force and field follow, rate 0. */
	void set_attitude(float roll_deg, float pitch_deg, float yaw_deg);
	void set_field(const matrix::Vector3f &field_gauss);
	void set_static_pressure(float pressure_pa);
	void set_temperature(float temperature_degc);
	/* Overrides the pitot's differential pressure (see Air data above). */
	void set_diff_pressure(float pressure_pa);
	/* Moves the vehicle: the pressure follows the altitude again. */
	void set_position(double latitude_deg, double longitude_deg, float altitude_m);
	void set_velocity(const matrix::Vector3f &velocity_ned_m_s);
	void set_wind(const matrix::Vector3f &wind_ned_m_s);

	/* Scripted turning: the attitude and the body rate; at rest otherwise (specific force and
	 * field follow the attitude). */
	void set_rotation(const matrix::Quatf &attitude, const matrix::Vector3f &rate_rad_s);

	/* The dynamics' body, written at once: rate, specific force, attitude, NED position (with
	 * latitude, longitude, altitude and pressure unless overridden), velocity, field (unless
	 * overridden) and the motors' speeds. */
	void set_body(const matrix::Vector3d &position_ned_m, const matrix::Vector3f &velocity_ned_m_s,
		      const matrix::Quatf &attitude, const matrix::Vector3f &rate_rad_s,
		      const matrix::Vector3f &specific_force_m_s2, const float *motor_rad_s, int motor_count);

	/* Marks the mode (what world_motion decides; status shows it). */
	void set_dynamic(bool dynamic);

	/* NED metres from the start point of a position, and back, from a state copy. */
	static matrix::Vector3d ned_from_position(const WorldState &state, double latitude_deg, double longitude_deg,
			float altitude_m);
	static void position_from_ned(const WorldState &state, const matrix::Vector3d &ned_m, double *latitude_deg,
				      double *longitude_deg, float *altitude_m);
	void set_battery(float volts, float amps);
	void set_gnss(uint8_t fix_type, uint8_t satellites, float eph_m, float epv_m);
	/* Receivers report the position this far (NED, m) from the truth, as a multipath glitch
	 * moves a solution; the velocity stays true. (0, 0, 0) at reset. */
	void set_gnss_offset(const matrix::Vector3f &offset_ned_m);
	/* The world's UTC is utc_us (microseconds since 1970) at platform-clock time clock_us. */
	void set_utc(int64_t utc_us, uint64_t clock_us);
	/* UTC at a platform-clock time, from a state copy. */
	static int64_t utc_at(const WorldState &state, uint64_t clock_us);
	/* Puts the ground range_m below the vehicle (the altitude stays). */
	void set_range(float range_m);
	/* Flow rate about body x and y (rad/s), until the next rate, velocity, attitude or range. */
	void set_flow(float x_rad_s, float y_rad_s);
	void set_surface(uint8_t quality, float lux);

	/* Distance a downward-facing sensor measures to the ground; negative when it sees no return
	 * (tilted beyond 70 degrees, or the ground not below it). */
	static float range_down(const WorldState &state);
	/* Optical flow rate about body x and y (rad/s); zero without a ground distance. */
	static matrix::Vector2f flow_rate(const WorldState &state);

	void set_vibration(float frequency_hz, float amplitude_rad_s);
	void set_noise(bool on);
	void set_seed(uint32_t seed);

	/* Gyroscope truth at a time: body rate plus the vibration sine, from a state copy. */
	static matrix::Vector3f rate_at(const WorldState &state, uint64_t time_us);

	/* Pressure of the standard atmosphere at an altitude above mean sea level. */
	static float pressure_at_altitude(float altitude_m);

private:
	void update_attitude_quantities();
	void update_field();
	void update_air_data();
	void set_position_locked(double latitude_deg, double longitude_deg, float altitude_m);

	WorldState _s{};
};

/* The one world of the process (at its defaults before anything changes it). */
World &world();

} // namespace sim
} // namespace vyr
