/*
 * A one-state extended Kalman filter of the normalised collective thrust at which a multicopter
 * hovers, with an adaptive measurement noise.
 *
 * The model: a vertical thrust T (normalised, positive up) gives an acceleration g T / h - g,
 * with h the hover thrust. predict() lets the state variance grow; fuseAccZ() compares the
 * measured vertical acceleration (positive up) with the model and, when the innovation passes
 * its gate, corrects h within its limits. A measurement that fails the gate changes no state but
 * still teaches the noise; a lasting one-sided rejection inflates the variance so that the filter
 * can follow a real change. No allocation; plain arithmetic.
 */
#pragma once

class ZeroOrderHoverThrustEkf
{
public:
	ZeroOrderHoverThrustEkf() = default;
	~ZeroOrderHoverThrustEkf() = default;

	/* The variance grows by the process noise over dt seconds. */
	void predict(float dt);

	/* One measurement: acc_z the vertical acceleration (m/s^2, up), thrust the vertical thrust
	 * (normalised, up). */
	void fuseAccZ(float acc_z, float thrust);

	void setHoverThrust(float hover_thrust);
	void setHoverThrustStdDev(float hover_thrust_noise) { _state_var = hover_thrust_noise * hover_thrust_noise; }
	void setProcessNoiseStdDev(float process_noise) { _process_var = process_noise * process_noise; }
	void setMeasurementNoiseScale(float scale) { _acc_var_scale = scale * scale; }
	void setAccelInnovGate(float gate_size) { _gate_size = gate_size; }
	void setMinHoverThrust(float hover_thrust_min) { _hover_thr_min = hover_thrust_min; }
	void setMaxHoverThrust(float hover_thrust_max) { _hover_thr_max = hover_thrust_max; }
	void resetAccelNoise() { _acc_var = kAccVarInit; }

	float getHoverThrustEstimate() const { return _hover_thr; }
	float getHoverThrustEstimateVar() const { return _state_var; }
	float getInnovation() const { return _innov; }
	float getInnovationVar() const { return _innov_var; }
	float getInnovationTestRatio() const { return _innov_test_ratio; }
	float getAccelNoiseVar() const { return _acc_var; }
	float getAccelNoiseScale() const { return _acc_var_scale; }
	float getMinHoverThrust() const { return _hover_thr_min; }
	float getMaxHoverThrust() const { return _hover_thr_max; }

private:
	static constexpr float kAccVarInit = 5.f;
	static constexpr float kNoiseLearningTimeConstant = 2.f;   // s
	static constexpr float kLpfTimeConstant = 1.f;             // s
	static constexpr float kOneG = 9.80665f;

	float _hover_thr{0.5f};
	float _hover_thr_min{0.1f};
	float _hover_thr_max{0.9f};
	float _gate_size{3.f};
	float _state_var{0.01f};
	float _process_var{12.5e-6f};
	float _acc_var{kAccVarInit};
	float _acc_var_scale{1.f};
	float _dt{0.02f};

	float _innov{0.f};
	float _innov_var{0.f};
	float _innov_test_ratio{0.f};

	float _residual_lpf{0.f};
	float _signed_innov_test_ratio_lpf{0.f};
};
