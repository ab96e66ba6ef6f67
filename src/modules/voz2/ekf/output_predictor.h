/*
 * OutputPredictor: carries the filter's estimate from its delayed time horizon to the present.
 *
 * Every raw IMU sample advances its own copy of attitude, velocity and position
 * (calculateOutputStates). After every filter step one output record per step is stored in a
 * ring covering the delay; the oldest record (at the filter's delayed time) is compared with the
 * filter state and the whole history is pulled towards it (correctOutputStates): a proportional
 * rate correction on attitude, proportional plus integral corrections on velocity and position,
 * and a separate, tighter vertical channel. Positions are north-east-down metres relative to a
 * reference point (`_global_ref`) that follows the filter's position.
 *
 * The rings are sized by the filter interface at its initialisation (allocate), never in a loop.
 * One owner thread; no locks.
 */
#pragma once

#include <cstdint>

#include <lib/geo/LatLonAlt.hpp>
#include <matrix/math.hpp>

#include "RingBuffer.h"
#include "common.h"

namespace estimator
{

class OutputPredictor
{
public:
	struct outputSample {
		uint64_t time_us{0};
		Quatf quat_nominal{1.f, 0.f, 0.f, 0.f}; // body to earth
		Vector3f vel{};                         // NED, m/s
		Vector3f pos{};                         // NED, m, relative to the reference point
	};

	struct outputVert {
		uint64_t time_us{0};
		float vert_vel{0.f};                    // down, m/s
		float vert_vel_integ{0.f};              // down, m
		float dt{0.f};                          // integration time since the previous record, s
	};

	static constexpr uint8_t kBufferLengthDefault = 12;

	OutputPredictor();

	/* Sizes both rings (at least 2 records); false when a ring could not be allocated. */
	bool allocate(uint8_t length);

	/* Outputs, rings, accumulators and integrators to zero (attitudes to identity). The settings
	 * (IMU offset and time constants) are kept. */
	void reset();

	void set_imu_offset(const Vector3f &offset) { _imu_pos_body = offset; }
	void set_pos_correction_tc(const float tau) { _pos_tau = tau; }
	void set_vel_correction_tc(const float tau) { _vel_tau = tau; }

	/* One raw IMU step. */
	void calculateOutputStates(uint64_t time_us, const Vector3f &delta_angle, float delta_angle_dt,
				   const Vector3f &delta_velocity, float delta_velocity_dt);

	/* Pulls the outputs towards the filter state at its delayed time (after each filter step). */
	void correctOutputStates(uint64_t time_delayed_us, const Quatf &quat_state, const Vector3f &vel_state,
				 const LatLonAlt &gpos_state, const Vector3f &gyro_bias, const Vector3f &accel_bias);

	/* Moves the whole history onto the filter state (when the filter aligns). */
	void alignOutputFilter(const Quatf &quat_state, const Vector3f &vel_state, const LatLonAlt &gpos_state);

	// Follow-ups of filter state resets.
	void resetQuaternion(const Quatf &quat_change);
	void resetHorizontalVelocityTo(const Vector2f &delta_horz_vel);
	void resetVerticalVelocityTo(float delta_vert_vel);
	void resetLatLonTo(double new_latitude, double new_longitude);
	void resetAltitudeTo(float new_altitude, float vert_pos_change);

	/* Position of the body reference point (not the IMU). */
	LatLonAlt getLatLonAlt() const;

	/* Mean earth-frame acceleration (gravity removed) since the last reset of the accumulation. */
	Vector3f getVelocityDerivative() const;
	void resetVelocityDerivativeAccumulation();

	/* Mean body rate since the last read; the read starts a new accumulation. */
	Vector3f getAngularVelocityAndResetAccumulator();

	const Quatf &getQuaternion() const { return _output_new.quat_nominal; }
	const Dcmf &getRotationMatrix() const { return _R_to_earth_now; }
	const Vector3f &getVelocity() const { return _output_new.vel; }
	const Vector3f &getPosition() const { return _output_new.pos; }
	uint64_t getTime() const { return _output_new.time_us; }
	float getVerticalVelocity() const { return _output_vert_new.vert_vel; }
	float getVerticalPositionIntegral() const { return _output_vert_new.vert_vel_integ; }
	const Vector3f &getVelImuRelBodyNed() const { return _vel_imu_rel_body_ned; }
	float getUnaidedYaw() const { return _unaided_yaw; }
	const Vector3f &getOutputTrackingError() const { return _output_tracking_error; }
	const LatLonAlt &getGlobalReference() const { return _global_ref; }
	uint8_t getOutputBufferLength() const { return _output_buffer.get_length(); }
	uint8_t getOutputVertBufferLength() const { return _output_vert_buffer.get_length(); }

	// Filtered intervals of the IMU steps and of the corrections (s).
	float getUpdateIntervalAverage() const { return _dt_update_states_avg; }
	float getCorrectionIntervalAverage() const { return _dt_correct_states_avg; }

	const RingBuffer<outputSample> &outputBuffer() const { return _output_buffer; }
	const RingBuffer<outputVert> &outputVertBuffer() const { return _output_vert_buffer; }

private:
	void applyCorrectionToVerticalOutputBuffer(float vert_vel_correction, float pos_ref_change);
	void applyCorrectionToOutputBuffer(const Vector3f &vel_correction, const Vector3f &pos_correction);

	LatLonAlt _global_ref{};
	RingBuffer<outputSample> _output_buffer{kBufferLengthDefault};
	RingBuffer<outputVert> _output_vert_buffer{kBufferLengthDefault};

	Vector3f _accel_bias{};
	Vector3f _gyro_bias{};

	float _dt_update_states_avg{0.f};
	float _dt_correct_states_avg{0.f};
	uint64_t _time_last_update_states_us{0};
	uint64_t _time_last_correct_states_us{0};

	outputSample _output_new{};
	outputVert _output_vert_new{};
	Dcmf _R_to_earth_now{};

	Vector3f _vel_imu_rel_body_ned{};

	Vector3f _delta_vel_sum{};
	float _delta_vel_dt{0.f};

	Vector3f _delta_angle_corr{};

	Vector3f _vel_err_integ{};
	Vector3f _pos_err_integ{};

	Vector3f _output_tracking_error{};

	Vector3f _imu_pos_body{};

	Quatf _delta_angle_sum{1.f, 0.f, 0.f, 0.f};
	float _delta_angle_sum_dt{0.f};

	float _unaided_yaw{0.f};

	float _vel_tau{0.25f};
	float _pos_tau{0.25f};
};

} // namespace estimator
