/*
 * sensors::Integrator and sensors::IntegratorConing: integrate a rate (acceleration, angular
 * rate) sampled at irregular times into a delta (delta velocity, delta angle) by the trapezoid
 * rule, joined seamlessly from one integral to the next.
 *
 * An integral is ready once it holds the configured number of samples or spans the configured
 * time, whichever comes first; taking it restarts the sum. The coning form adds the second-order
 * correction for rotation about a moving axis. Plain data, no allocation, one caller at a time.
 */
#pragma once

#include <matrix/math.hpp>

#include <math.h>
#include <stdint.h>

namespace sensors
{

class Integrator
{
public:
	/* Time steps at or below this restart the integral (bad or missing previous sample). */
	static constexpr float DT_MIN = 1e-6f;
	/* The longest integral: its time must fit the 32-bit microsecond fields. */
	static constexpr float DT_MAX = static_cast<float>(UINT32_MAX) * 1e-6f;

	/* Adds a sample taken dt seconds after the previous one. A step at or below DT_MIN, or one
	 * that would carry the integral past DT_MAX, restarts the integral at this sample. */
	void put(const matrix::Vector3f &val, float dt)
	{
		if (step_ok(dt)) {
			_alpha += integrate(val, dt);

		} else {
			restart(val);
		}
	}

	/* The trapezoid of this sample with the previous one; counts the sample and its time. */
	matrix::Vector3f integrate(const matrix::Vector3f &val, float dt)
	{
		const matrix::Vector3f delta = (val + _last_val) * (dt * 0.5f);
		_last_val = val;
		_integral_dt += dt;
		_integrated_samples++;
		return delta;
	}

	/* Enough samples or enough time for one integral. */
	bool integral_ready() const
	{
		return (_integrated_samples >= _reset_samples_min) || (_integral_dt >= _reset_interval_min);
	}

	/* Takes a ready integral (its time in whole microseconds) and starts the next; false, with
	 * nothing taken, when it is not ready. The last sample stays for the next trapezoid. */
	bool reset(matrix::Vector3f &integral, uint32_t &integral_dt)
	{
		if (!integral_ready()) {
			return false;
		}

		integral = _alpha;
		integral_dt = take_dt();
		_alpha.setZero();
		return true;
	}

	void set_reset_interval(float reset_interval_s) { _reset_interval_min = reset_interval_s; }
	void set_reset_samples(uint8_t reset_samples) { _reset_samples_min = reset_samples; }

	float reset_interval() const { return _reset_interval_min; }
	uint8_t reset_samples() const { return _reset_samples_min; }
	uint8_t integrated_samples() const { return _integrated_samples; }
	float integral_dt() const { return _integral_dt; }

protected:
	bool step_ok(float dt) const { return (dt > DT_MIN) && (_integral_dt + dt < DT_MAX); }

	void restart(const matrix::Vector3f &val)
	{
		_alpha.setZero();
		_integral_dt = 0.f;
		_integrated_samples = 0;
		_last_val = val;
	}

	uint32_t take_dt()
	{
		const uint32_t dt_us = static_cast<uint32_t>(roundf(_integral_dt * 1e6f));
		_integral_dt = 0.f;
		_integrated_samples = 0;
		return dt_us;
	}

	matrix::Vector3f _alpha{};      // running integral
	matrix::Vector3f _last_val{};   // previous sample
	float _integral_dt{0.f};        // s
	float _reset_interval_min{0.001f};
	uint8_t _reset_samples_min{1};
	uint8_t _integrated_samples{0};
};

class IntegratorConing : public Integrator
{
public:
	/* Adds a sample as Integrator::put() does and accumulates the coning correction. */
	void put(const matrix::Vector3f &val, float dt)
	{
		if (step_ok(dt)) {
			const matrix::Vector3f delta_alpha = integrate(val, dt);
			// Second-order term of the rotation vector: half the cross product of the integral
			// up to the previous sample (plus a sixth of the previous step) with this step.
			_beta += (_last_alpha + _last_delta_alpha * (1.f / 6.f)).cross(delta_alpha) * 0.5f;
			_alpha += delta_alpha;
			_last_alpha = _alpha;
			_last_delta_alpha = delta_alpha;

		} else {
			restart(val);
			_beta.setZero();
			_last_alpha.setZero();
		}
	}

	/* The coning correction of the integral so far. */
	const matrix::Vector3f &accumulated_coning() const { return _beta; }

	/* Takes a ready integral including its coning correction; see Integrator::reset(). */
	bool reset(matrix::Vector3f &integral, uint32_t &integral_dt)
	{
		if (!integral_ready()) {
			return false;
		}

		integral = _alpha + _beta;
		integral_dt = take_dt();
		_alpha.setZero();
		_beta.setZero();
		_last_alpha.setZero();
		return true;
	}

	/* Drops the integral so far. */
	void reset()
	{
		_alpha.setZero();
		_integral_dt = 0.f;
		_integrated_samples = 0;
		_beta.setZero();
		_last_alpha.setZero();
	}

private:
	matrix::Vector3f _beta{};              // accumulated coning correction
	matrix::Vector3f _last_delta_alpha{};
	matrix::Vector3f _last_alpha{};        // the integral up to the previous sample
};

} // namespace sensors
