/*
 * Takeoff state machine and climb ramp (see takeoff_handling.hpp).
 */
#include "takeoff_handling.hpp"

#include <lib/geo/geo.h>
#include <math.h>

void TakeoffHandling::setSpoolupTime(float seconds)
{
	// Only the switch to true is delayed, in microseconds: 1.5 s gives 1500000.
	_spoolup_time_hysteresis.set_hysteresis_time_from(false, static_cast<uint64_t>(seconds * 1e6f));
}

void TakeoffHandling::generateInitialRampValue(float velocity_p_gain)
{
	// A gain of 4 gives about -2.45 m/s; the floor prevents division by zero.
	_takeoff_ramp_vz_init = -CONSTANTS_STANDARD_GRAVITY / fmaxf(velocity_p_gain, 0.01f);
}

void TakeoffHandling::updateTakeoffState(bool armed, bool landed, bool want_takeoff, bool skip_takeoff,
		uint64_t now_us)
{
	_spoolup_time_hysteresis.set_state_and_update(armed, now_us);

	// Each state falls through to the next check within the same call.
	switch (_takeoff_state) {
	case TakeoffState::disarmed:
		if (!armed) {
			break;
		}

		_takeoff_state = TakeoffState::spoolup;

	// fallthrough
	case TakeoffState::spoolup:
		if (!_spoolup_time_hysteresis.get_state()) {
			break;
		}

		_takeoff_state = TakeoffState::ready_for_takeoff;

	// fallthrough
	case TakeoffState::ready_for_takeoff:
		if (!want_takeoff) {
			break;
		}

		_takeoff_state = TakeoffState::rampup;
		// A finished earlier ramp leaves 1 or more here, which would pass the rampup check below
		// at once.
		_takeoff_ramp_progress = 0.f;

	// fallthrough
	case TakeoffState::rampup:
		if (_takeoff_ramp_progress < 1.f) {
			break;
		}

		_takeoff_state = TakeoffState::flight;

	// fallthrough
	case TakeoffState::flight:
		// Landed is checked only here, so it cannot interrupt a ramp.
		if (landed) {
			_takeoff_state = TakeoffState::ready_for_takeoff;
		}

		break;
	}

	// Runs after the switch to override its result; disarming wins over skip_takeoff, which
	// bypasses spoolup and ramp.
	if (!armed) {
		_takeoff_state = TakeoffState::disarmed;

	} else if (skip_takeoff) {
		_takeoff_state = TakeoffState::flight;
	}
}

float TakeoffHandling::updateRamp(float dt, float takeoff_desired_vz)
{
	float upwards_velocity_limit = takeoff_desired_vz;

	// Relies on the numeric order of the enum.
	if (_takeoff_state < TakeoffState::rampup) {
		upwards_velocity_limit = _takeoff_ramp_vz_init;
	}

	if (_takeoff_state == TakeoffState::rampup) {
		// A ramp time of zero or within one dt completes immediately, without dividing by it.
		if (_takeoff_ramp_time > dt) {
			_takeoff_ramp_progress += dt / _takeoff_ramp_time;

		} else {
			_takeoff_ramp_progress = 1.f;
		}

		if (_takeoff_ramp_progress < 1.f) {
			// Linear blend: from -2.45 to 1.5, progress 0.5 gives -0.475.
			upwards_velocity_limit = _takeoff_ramp_vz_init + _takeoff_ramp_progress * (takeoff_desired_vz - _takeoff_ramp_vz_init);
		}
	}

	return upwards_velocity_limit;
}
