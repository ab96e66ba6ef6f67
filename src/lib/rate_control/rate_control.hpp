/*
 * RateControl: the three-axis body-rate PID with feed-forward of the rate controllers.
 *
 * Axes are roll, pitch, yaw (body x, y, z). The output is a normalised torque:
 *   torque = P (*) (rate_sp - rate) + integral - D (*) angular_accel + FF (*) rate_sp
 * where (*) is the element-wise product. The derivative acts on the measured angular
 * acceleration only, so a setpoint step gives no derivative kick. The integral fades out for
 * large errors (nothing at 400 deg/s and beyond), stops growing in a direction the allocator
 * reports as saturated, is clamped to a symmetric limit per axis and is frozen while landed.
 *
 * Plain class: no allocation, no locks; owned and called by one work item.
 */
#pragma once

#include <matrix/math.hpp>
#include <vEDO/topics/rate_ctrl_status.h>

class RateControl
{
public:
	RateControl() = default;

	void setPidGains(const matrix::Vector3f &P, const matrix::Vector3f &I, const matrix::Vector3f &D);
	void setIntegratorLimit(const matrix::Vector3f &integrator_limit) { _lim_int = integrator_limit; }
	void setFeedForwardGain(const matrix::Vector3f &FF) { _gain_ff = FF; }

	/* Allocator saturation per axis: the allocator cannot deliver more positive (negative)
	 * torque; the integral then does not grow in that direction. */
	void setSaturationStatus(const matrix::Vector<bool, 3> &saturation_positive,
				 const matrix::Vector<bool, 3> &saturation_negative);

	/* One flag; an axis above 2 is ignored. */
	void setPositiveSaturationFlag(size_t axis, bool is_saturated);
	void setNegativeSaturationFlag(size_t axis, bool is_saturated);

	/*
	 * One control step: returns the torque from the integral as it was before this call, then
	 * (unless landed) integrates the rate error over dt seconds. rate and rate_sp in rad/s,
	 * angular_accel in rad/s^2.
	 */
	matrix::Vector3f update(const matrix::Vector3f &rate, const matrix::Vector3f &rate_sp,
				const matrix::Vector3f &angular_accel, float dt, bool landed);

	void resetIntegral() { _rate_int.setZero(); }

	/* One axis only; an axis above 2 is ignored. */
	void resetIntegral(size_t axis)
	{
		if (axis < 3) {
			_rate_int(axis) = 0.f;
		}
	}

	/* Writes the three integral states into the record (its timestamp is the caller's). */
	void getRateControlStatus(rate_ctrl_status_s &rate_ctrl_status) const;

	const matrix::Vector3f &getIntegral() const { return _rate_int; }

private:
	void updateIntegral(const matrix::Vector3f &rate_error, float dt);

	matrix::Vector3f _gain_p;
	matrix::Vector3f _gain_i;
	matrix::Vector3f _gain_d;
	matrix::Vector3f _lim_int;
	matrix::Vector3f _gain_ff;

	matrix::Vector3f _rate_int;

	matrix::Vector<bool, 3> _control_allocator_saturation_negative;
	matrix::Vector<bool, 3> _control_allocator_saturation_positive;
};
