#include "ekf.h"

namespace estimator
{

void ZeroVelocityUpdate::reset()
{
	_time_last_fuse = 0;
}

bool ZeroVelocityUpdate::update(Ekf &ekf, const imuSample &imu_delayed)
{
	const auto &flags = ekf.control_status().flags;

	// at rest for a whole filter step, and not fused lately
	if ((imu_delayed.time_us <= _time_last_fuse + kFusionInterval) || !flags.vehicle_at_rest
	    || !ekf.control_status_prev().flags.vehicle_at_rest) {
		return false;
	}

	// Before the tilt is aligned the velocity is held firmly, which aligns the tilt; after
	// it, a measured velocity is better than this assumption.
	if ((flags.gnss_vel || flags.ev_vel) && flags.tilt_align) {
		return false;
	}

	const float obs_var = flags.tilt_align ? 0.2f * 0.2f : 0.001f * 0.001f;

	for (unsigned i = 0; i < 3; i++) {
		const unsigned n = State::vel.idx + i;
		const float innovation = ekf.state().vel(i);
		ekf.fuseDirectStateMeasurement(innovation, ekf.stateCovariance(n, n) + obs_var, obs_var, n);
	}

	_time_last_fuse = imu_delayed.time_us;
	return true;
}

} // namespace estimator
