/*
 * Second-order reference model: a mass-spring-damper that follows a sampled state (and optionally
 * its rate) and yields a smooth state, rate and acceleration:
 *
 *   accel = k (state_sample - state) + c (rate_sample - rate),  k = w^2, c = 2 zeta w.
 *
 * T is the sample type: float or a float vector, each element its own model with shared
 * constants. The step is discretised by forward Euler or (default) the bilinear transform, with
 * the samples of the previous step held over the step. No allocation; any calling context.
 */
#pragma once

#include <cfloat>
#include <cmath>

namespace math
{

template<typename T>
class SecondOrderReferenceModel
{
public:
	enum class DiscretizationMethod {
		kForwardEuler = 0,
		kBilinear = 1,
	};

	/*
	 * The update interval may be at most 1/kSampleRateMultiplier of the model's time scale
	 * 1/cutoff (cutoff the -3 dB bandwidth in rad/s): a step longer than that resets the model.
	 */
	static constexpr float kSampleRateMultiplier = 4.f;

	SecondOrderReferenceModel() = default;

	SecondOrderReferenceModel(float natural_freq, float damping_ratio)
	{
		setParameters(natural_freq, damping_ratio);
	}

	/*
	 * natural_freq w in rad/s (> 0), damping_ratio zeta (>= 0). Sets k = w^2, c = 2 zeta w, the
	 * bandwidth and the largest time step. Returns false and changes nothing for a non-finite or
	 * out-of-range argument.
	 */
	bool setParameters(float natural_freq, float damping_ratio)
	{
		if (!std::isfinite(natural_freq) || !std::isfinite(damping_ratio)
		    || (natural_freq <= FLT_EPSILON) || (damping_ratio < 0.f)) {
			return false;
		}

		spring_constant_ = natural_freq * natural_freq;
		damping_coefficient_ = 2.f * damping_ratio * natural_freq;

		// -3 dB bandwidth of w^2 / (s^2 + 2 zeta w s + w^2).
		const float zeta2 = damping_ratio * damping_ratio;
		cutoff_freq_ = natural_freq * std::sqrt(1.f - 2.f * zeta2 + std::sqrt(4.f * zeta2 * zeta2 - 4.f * zeta2 + 2.f));
		max_time_step_ = maxTimeStepFor(cutoff_freq_);
		return true;
	}

	void setDiscretizationMethod(DiscretizationMethod method) { discretization_method_ = method; }

	/* State and rate to the given values, acceleration 0; the held samples become these values. */
	void reset(const T &state, const T &rate = T{})
	{
		filter_state_ = state;
		filter_rate_ = rate;
		filter_accel_ = T{};
		last_state_sample_ = state;
		last_rate_sample_ = rate;
	}

	/*
	 * Advances the model by time_step seconds and takes the new samples. A time step that is
	 * negative, NaN or longer than getMaxTimeStep() resets the model to the samples instead.
	 */
	void update(float time_step, const T &state_sample, const T &rate_sample = T{})
	{
		if (!(time_step >= 0.f) || (time_step > max_time_step_)) {
			reset(state_sample, rate_sample);
			return;
		}

		const float k = spring_constant_;
		const float c = damping_coefficient_;
		const float dt = time_step;
		float phi[2][2];
		float gamma[2][2];

		if (discretization_method_ == DiscretizationMethod::kForwardEuler) {
			phi[0][0] = 1.f;
			phi[0][1] = dt;
			phi[1][0] = -k * dt;
			phi[1][1] = 1.f - c * dt;

			gamma[0][0] = 0.f;
			gamma[0][1] = 0.f;
			gamma[1][0] = k * dt;
			gamma[1][1] = c * dt;

		} else {
			const float k_dt2_4 = k * dt * dt / 4.f;
			const float c_dt_2 = c * dt / 2.f;
			const float d_inv = 1.f / (1.f + k_dt2_4 + c_dt_2);

			phi[0][0] = (1.f - k_dt2_4 + c_dt_2) * d_inv;
			phi[0][1] = dt * d_inv;
			phi[1][0] = -k * dt * d_inv;
			phi[1][1] = (1.f - k_dt2_4 - c_dt_2) * d_inv;

			gamma[0][0] = k * dt * dt / 2.f * d_inv;
			gamma[0][1] = c * dt * dt / 2.f * d_inv;
			gamma[1][0] = k * dt * d_inv;
			gamma[1][1] = c * dt * d_inv;
		}

		// The previous samples are held over the step that just passed.
		transitionStates(phi, gamma, last_state_sample_, last_rate_sample_);

		filter_accel_ = (state_sample - filter_state_) * k + (rate_sample - filter_rate_) * c;

		last_state_sample_ = state_sample;
		last_rate_sample_ = rate_sample;
	}

	const T &getState() const { return filter_state_; }
	const T &getRate() const { return filter_rate_; }
	const T &getAccel() const { return filter_accel_; }
	float getMaxTimeStep() const { return max_time_step_; }

private:
	static float maxTimeStepFor(float cutoff_freq) { return 1.f / (kSampleRateMultiplier * cutoff_freq); }

	void transitionStates(const float phi[2][2], const float gamma[2][2], const T &state_sample, const T &rate_sample)
	{
		const T new_state = filter_state_ * phi[0][0] + filter_rate_ * phi[0][1]
				    + state_sample * gamma[0][0] + rate_sample * gamma[0][1];
		const T new_rate = filter_state_ * phi[1][0] + filter_rate_ * phi[1][1]
				   + state_sample * gamma[1][0] + rate_sample * gamma[1][1];
		filter_state_ = new_state;
		filter_rate_ = new_rate;
	}

	float spring_constant_{FLT_EPSILON};
	float damping_coefficient_{FLT_EPSILON};
	float cutoff_freq_{FLT_EPSILON}; // rad/s
	T filter_state_{};
	T filter_rate_{};
	T filter_accel_{};
	T last_state_sample_{};
	T last_rate_sample_{};
	float max_time_step_{maxTimeStepFor(FLT_EPSILON)};
	DiscretizationMethod discretization_method_{DiscretizationMethod::kBilinear};
};

} // namespace math
