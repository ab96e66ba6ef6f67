/*
 * Reaches into the attitude filter for its tests and benchmark: set the sensor vectors, run one
 * filter step or one intake routine, read the estimate and the correction it would apply.
 */
#pragma once

#include "attitude_estimator_q.hpp"

class AttitudeEstimatorQPeer
{
public:
	explicit AttitudeEstimatorQPeer(AttitudeEstimatorQ &filter) : _f(filter) {}

	void set_sample(const matrix::Vector3f &gyro, const matrix::Vector3f &accel, const matrix::Vector3f &mag)
	{
		_f._gyro = gyro;
		_f._accel = accel;
		_f._mag = mag;
	}

	/* One step as the cycle runs it (a sample has arrived). */
	bool step(float dt)
	{
		_f._data_good = true;
		return _f.update(dt);
	}

	/* The heading and tilt correction at the gyro's current spin. */
	matrix::Vector3f correction() const { return _f.correction(_f._gyro.norm()); }

	void refresh_parameters() { _f.update_parameters(true); }
	void take_magnetometer() { _f.update_magnetometer(); }
	void take_visual_odometry() { _f.update_visual_odometry(); }
	void set_declination(float rad) { _f.update_mag_declination(rad); }

	matrix::Quatf &q() { return _f._q; }
	const matrix::Vector3f &mag() const { return _f._mag; }
	const matrix::Vector3f &gyro_bias() const { return _f._gyro_bias; }
	bool initialized() const { return _f._initialized; }

private:
	AttitudeEstimatorQ &_f;
};
