/*
 * FieldSensorBiasEstimator: learns the constant offset (bias) of a sensor of a field that is
 * fixed in the earth frame, from the body rate. Seen from a body turning at rate w, a constant
 * field turns at -w; whatever part of the measurement does not turn that way is bias.
 *
 * One object per sensor; a few dozen floating-point operations per update, no allocation.
 */
#pragma once

#include <matrix/math.hpp>

class FieldSensorBiasEstimator
{
public:
	/* One step: gyro in rad/s (body), field as measured (same unit as the bias), dt in s. */
	void updateEstimate(const matrix::Vector3f &gyro, const matrix::Vector3f &field, float dt)
	{
		const matrix::Vector3f rate{-gyro(0), -gyro(1), -gyro(2)};
		const matrix::Vector3f predicted = _field_prev + rate.cross(_field_prev - _state_bias) * dt;
		const matrix::Vector3f error = field - predicted;
		_state_bias += rate.cross(error) * (_learning_gain * dt);
		_field_prev = field;
	}

	void setBias(const matrix::Vector3f &bias) { _state_bias = bias; }
	void setField(const matrix::Vector3f &field) { _field_prev = field; }
	void setLearningGain(float gain) { _learning_gain = gain; }

	const matrix::Vector3f &getBias() const { return _state_bias; }
	const matrix::Vector3f &getField() const { return _field_prev; }
	float getLearningGain() const { return _learning_gain; }

private:
	matrix::Vector3f _field_prev{};
	matrix::Vector3f _state_bias{};
	float _learning_gain{20.f};
};
