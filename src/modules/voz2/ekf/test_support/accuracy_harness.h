/*
 * Accuracy harness of the navigation filter: a flight's truth (flight_truth.h) sampled by seeded
 * sensor models (IMU at 100 Hz with biases, noise, the earth's rotation, Coriolis and transport
 * terms; GNSS at 5 Hz stamped its delay late; barometer at 25 Hz with an offset and a slow
 * drift; magnetometer at 50 Hz with the world model's field, hard iron and noise; when asked, a
 * range finder, optical flow, vision odometry and airspeed), handed to an
 * Ekf directly on the test clock, thread-free. Each filter step is compared with the truth: the
 * output predictor's solution at the IMU time, the filter state and its covariance at the
 * delayed time. The settings are the parameters' compiled defaults; a scenario changes what it
 * needs before the run.
 */
#pragma once

#include <cstdint>
#include <functional>
#include <random>
#include <vector>

#include <lib/geo/LatLonAlt.hpp>

#include "../ekf_test_access.h"
#include "flight_truth.h"

namespace estimator
{
namespace accuracy
{

struct SensorConfig {
	double latitude_deg{47.4};
	double longitude_deg{8.5};
	float altitude{488.f};                     // m above mean sea level at take-off

	matrix::Vector3f gyro_bias{0.006f, -0.005f, 0.0062f};  // rad/s (0.01 in length)
	matrix::Vector3f accel_bias{0.05f, -0.05f, 0.07f};    // m/s^2 (0.1 in length)
	float gyro_noise{0.005f};                  // rad/s, per 100 Hz sample
	float accel_noise{0.05f};                  // m/s^2, per 100 Hz sample

	// White position noise in motion. At rest the receiver holds its position (as receivers
	// with a static hold do): the error drawn when the vehicle stopped stays, with a jitter of a
	// tenth of the noise; without that, white noise of this size fails the drift checks at rest.
	float gnss_h_noise{0.5f};                  // m
	float gnss_v_noise{1.f};                   // m
	bool gnss_static_hold{true};
	float gnss_vel_noise{0.15f};               // m/s
	double gnss_outage_start{-1.0};            // s; samples missing in [start, end)
	double gnss_outage_end{-1.0};
	double gnss_jump_start{-1.0};              // s; from then on the positions are offset
	matrix::Vector2f gnss_jump_ne{};           // m

	bool gnss{true};

	bool baro{true};
	float baro_noise{0.5f};                    // m
	float baro_offset{2.f};                    // m
	float baro_drift{0.004f};                  // m/s

	bool mag{true};
	// Hard iron (0.05 gauss in length); its horizontal part cannot be told from the earth field
	// before the vehicle turns, so it sets the heading error at rest.
	matrix::Vector3f hard_iron{0.02f, -0.015f, 0.043f};  // gauss
	float mag_noise{0.01f};                    // gauss
	float mag_heading_error{0.f};              // rad: the sensor's field turned about body z
	double mag_heading_error_from{0.0};        // s: the turn applies from then on

	// Downward range finder at 20 Hz over flat ground with a step: north of `ground_step_north`
	// the ground is `ground_step_height` higher.
	bool range{false};
	float range_noise{0.03f};                  // m
	float ground_step_north{15.f};             // m
	float ground_step_height{0.5f};            // m

	// Optical flow at 25 Hz, in the flow convention (rates negated), with the sensor's own
	// rotation from its gyro over the same interval, quality 200.
	bool flow{false};
	float flow_noise{0.05f};                   // rad/s
	float flow_gyro_noise{0.005f};             // rad/s
	float flow_max_rate{2.5f};                 // rad/s
	float flow_min_distance{0.1f};             // m
	float flow_max_distance{10.f};             // m

	// Vision odometry in the north-east-down frame at 50 Hz.
	bool vision{false};
	float vision_pos_noise{0.02f};             // m
	float vision_vel_noise{0.05f};             // m/s
	float vision_att_noise{0.005f};            // rad

	// True airspeed at 20 Hz through the plan's wind.
	bool airspeed{false};
	float airspeed_noise{0.3f};                // m/s
};

/* What the harness saw at one filter step. */
struct StepRecord {
	double t{0.0};                             // IMU time, s since the start
	double t_delayed{0.0};                     // the filter's delayed time, s
	// output predictor at the IMU time
	matrix::Vector3f pos_error{};              // NED, m
	matrix::Vector3f vel_error{};              // NED, m/s
	float tilt_error{0.f};                     // rad
	float yaw_error{0.f};                      // rad
	// filter state at the delayed time
	matrix::Vector3f state_pos_error{};
	matrix::Vector3f state_vel_error{};
	matrix::Vector3f state_att_error{};        // earth-frame rotation vector, rad
	float nees_pos{0.f};
	float nees_vel{0.f};
	float nees_att{0.f};
	bool beyond_5_sigma{false};                // a component of the three blocks
	matrix::Vector3f gyro_bias_error{};        // rad/s
	matrix::Vector3f accel_bias_error{};       // m/s^2
	uint64_t control_status{0};
	Ekf::StateResetCounts reset_counts{};
	matrix::Vector2f pos_reset_step{};         // m, of this step's horizontal reset
	// the output predictor's local position (north, east around the filter's own origin) and
	// the true one around the take-off point, for sources without a global position
	matrix::Vector2f local_pos{};              // m
	matrix::Vector2f true_local_pos{};         // m
	float hagl_error{0.f};                     // filter state at the delayed time, m
	matrix::Vector2f wind_error{};             // filter state at the delayed time, m/s
	float true_speed{0.f};                     // horizontal, m/s
};

class AccuracyRun
{
public:
	AccuracyRun(const FlightPlan &plan, const SensorConfig &sensors, unsigned seed);

	/* The settings, for a scenario to change before run(). */
	parameters &params() { return *_ekf.getParamHandle(); }
	const Ekf &ekf() const { return _ekf; }
	/* The filter's internals, for benchmarks of its steps in a running flight. */
	TestEkf &testEkf() { return _ekf; }
	const FlightTruth &truth() const { return _truth; }

	/* Flies the plan to its end (or until `until_s`); `on_step` sees every filter step. */
	void run(double until_s = -1.0, const std::function<void(const StepRecord &)> &on_step = nullptr);

	const std::vector<StepRecord> &records() const { return _records; }

private:
	imuSample imuSampleAt(double t_end);
	void pushSensors(double t);
	void pushSecondarySensors(double t);
	/* Height of the ground above the take-off point at north `north` (m). */
	float groundHeight(double north) const;
	StepRecord compare(double t);
	LatLonAlt globalOf(const matrix::Vector3<double> &ned) const;
	matrix::Vector3f earthRate(const LatLonAlt &at) const;

	FlightTruth _truth;
	SensorConfig _sensors;
	std::mt19937 _rng;
	std::normal_distribution<float> _unit{0.f, 1.f};
	TestEkf _ekf;
	LatLonAlt _origin;

	double _t{0.0};
	double _next_gnss{0.0};
	double _next_baro{0.0};
	double _next_mag{0.0};
	double _next_flags{0.0};
	double _next_range{0.0};
	double _next_flow{0.0};
	double _next_vision{0.0};
	double _next_airspeed{0.0};

	// GNSS samples made at their measurement time, handed over once their stamp is reached
	std::vector<gnssSample> _gnss_pending;
	matrix::Vector3f _gnss_held_error{};       // NED, m, while at rest
	bool _gnss_holding{false};

	std::vector<StepRecord> _records;
};

/* The run's clock (us) at `t` s since the start of the flight. */
uint64_t harnessTimeUs(double t);

/* Parameters' compiled defaults written into a filter's settings. */
void applyCompiledDefaults(parameters &p);

// Statistics over the records of a time window [from, to) (IMU time, s).
struct ErrorStats {
	float rms{0.f};
	float max{0.f};
	unsigned count{0};
};

ErrorStats statsOf(const std::vector<StepRecord> &records, double from, double to,
		   const std::function<float(const StepRecord &)> &value);

} // namespace accuracy
} // namespace estimator
