/*
 * BiasEstimator: a scalar Kalman filter that learns the slowly changing offset between a
 * sensor and the navigation filter (sensor minus filter), e.g. of a height source that is not
 * the height reference. HeightBiasEstimator and PositionBiasEstimator run it only while their
 * sensor is fused and is not itself the reference.
 *
 * The process noise is inflated a thousandfold while the innovations keep one sign for more than
 * 10 s or their filtered signed test ratio exceeds 0.2, so that a real offset change is followed
 * quickly. No allocation; used on the filter's thread only.
 */
#pragma once

#include <cmath>

#include <lib/mathlib/math/filter/AlphaFilter.hpp>

#include "common.h"

namespace estimator
{

class BiasEstimator
{
public:
	struct status {
		float bias{0.f};
		float bias_var{0.f};
		float innov{0.f};
		float innov_var{0.f};
		float innov_test_ratio{INFINITY};
	};

	BiasEstimator();
	virtual ~BiasEstimator() = default;

	/* One step of dt seconds: the variance grows by the process noise, within its limits. */
	virtual void predict(float dt);

	/* Fuses a measurement of the bias; refused (state kept) beyond the 3-sigma gate. */
	virtual void fuseBias(float measurement, float measurement_var);

	void setBias(float bias) { _state = bias; }
	void setProcessNoiseSpectralDensity(float nsd) { _process_psd = nsd * nsd; }
	void setMaxStateNoise(float sd) { _state_var_max = fmaxf(sd * sd, 1e-4f); }

	/* Bias, variance, filtered ratio and persistence timers back to zero. */
	void reset();

	float getBias() const { return _state; }
	float getBiasVar() const { return _state_var; }
	const status &getStatus() const { return _status; }

private:
	static constexpr float _innov_sequence_monitnoring_time_constant = 10.f; // s
	static constexpr float _process_var_boost_gain = 1000.f;

	bool isOffsetDetected() const;

	float _state{0.f};
	float _dt{0.01f};
	float _gate_size{3.f};
	float _state_var{0.f};
	float _process_psd{1.25e-6f};
	float _state_var_max{2.f};

	AlphaFilter<float> _signed_innov_test_ratio_lpf{};
	float _time_since_last_negative_innov{0.f};
	float _time_since_last_positive_innov{0.f};

	status _status{};
};

/* The bias of one height source against the filter's altitude. */
class HeightBiasEstimator : public BiasEstimator
{
public:
	HeightBiasEstimator(HeightSensor sensor, const HeightSensor &sensor_ref) : _sensor(sensor), _sensor_ref(sensor_ref) {}

	void predict(float dt) override
	{
		if (isActive()) {
			BiasEstimator::predict(dt);
		}
	}

	void fuseBias(float measurement, float measurement_var) override
	{
		if (isActive()) {
			BiasEstimator::fuseBias(measurement, measurement_var);
		}
	}

	void setFusionActive() { _is_sensor_fusion_active = true; }
	void setFusionInactive() { _is_sensor_fusion_active = false; }
	bool fusionActive() const { return _is_sensor_fusion_active; }

private:
	bool isActive() const { return (_sensor != _sensor_ref) && _is_sensor_fusion_active; }

	const HeightSensor _sensor;
	const HeightSensor &_sensor_ref;
	bool _is_sensor_fusion_active{false};
};

/* The north and east bias of one horizontal position source against the filter's position. */
class PositionBiasEstimator
{
public:
	PositionBiasEstimator(PositionSensor sensor, const PositionSensor &sensor_ref) : _sensor(sensor), _sensor_ref(sensor_ref) {}
	virtual ~PositionBiasEstimator() = default;

	void predict(float dt)
	{
		if (isActive()) {
			_bias[0].predict(dt);
			_bias[1].predict(dt);
		}
	}

	void fuse(const Vector2f &measurement, const Vector2f &measurement_var)
	{
		if (isActive()) {
			_bias[0].fuseBias(measurement(0), measurement_var(0));
			_bias[1].fuseBias(measurement(1), measurement_var(1));
		}
	}

	void setBias(const Vector2f &bias)
	{
		_bias[0].setBias(bias(0));
		_bias[1].setBias(bias(1));
	}

	void setProcessNoiseSpectralDensity(float nsd)
	{
		_bias[0].setProcessNoiseSpectralDensity(nsd);
		_bias[1].setProcessNoiseSpectralDensity(nsd);
	}

	void setMaxStateNoise(const Vector2f &sd)
	{
		_bias[0].setMaxStateNoise(sd(0));
		_bias[1].setMaxStateNoise(sd(1));
	}

	void reset()
	{
		_bias[0].reset();
		_bias[1].reset();
	}

	void setFusionActive() { _is_sensor_fusion_active = true; }
	void setFusionInactive() { _is_sensor_fusion_active = false; }
	bool fusionActive() const { return _is_sensor_fusion_active; }

	Vector2f getBias() const { return Vector2f(_bias[0].getBias(), _bias[1].getBias()); }
	Vector2f getBiasVar() const { return Vector2f(_bias[0].getBiasVar(), _bias[1].getBiasVar()); }
	const BiasEstimator::status &getStatus(unsigned axis) const { return _bias[axis].getStatus(); }

private:
	bool isActive() const { return (_sensor != _sensor_ref) && _is_sensor_fusion_active; }

	BiasEstimator _bias[2] {};
	const PositionSensor _sensor;
	const PositionSensor &_sensor_ref;
	bool _is_sensor_fusion_active{false};
};

} // namespace estimator
