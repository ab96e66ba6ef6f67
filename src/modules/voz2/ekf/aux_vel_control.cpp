/*
 * Auxiliary horizontal velocity (for example from a landing-target tracker): fused only while
 * another horizontal aiding source is active; it never starts aiding on its own.
 */
#include "ekf.h"

#include <cmath>

namespace estimator
{

void Ekf::controlAuxVelFusion(const imuSample &imu_delayed)
{
	if (_auxvel_buffer == nullptr) {
		return;
	}

	auxVelSample sample;

	if (!_auxvel_buffer->pop_first_older_than(imu_delayed.time_us, &sample)) {
		return;
	}

	const Vector2f innovation(_state.vel(0) - sample.vel(0), _state.vel(1) - sample.vel(1));
	const Vector2f innovation_var(P(State::vel.idx, State::vel.idx) + sample.velVar(0),
				      P(State::vel.idx + 1, State::vel.idx + 1) + sample.velVar(1));

	updateAidSourceStatus(_aid_src_aux_vel, sample.time_us, sample.vel, sample.velVar, innovation, innovation_var,
			      fmaxf(_params.auxvel_gate, 1.f));

	if (isHorizontalAidingActive()) {
		fuseHorizontalVelocity(_aid_src_aux_vel);
	}
}

} // namespace estimator
