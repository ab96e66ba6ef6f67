/*
 * TakeoffHandling: the multicopter takeoff state machine. After arming it waits for the motors
 * to spool up, then for a takeoff request, then ramps the allowed climb speed up from a value
 * that produces zero thrust through the vertical velocity gain; it returns to
 * ready_for_takeoff when the vehicle is reported landed and to disarmed at any disarm.
 *
 * Owned by the position control module and called once per cycle (updateTakeoffState, then
 * updateRamp). Takes the time as an argument; no allocation.
 */
#pragma once

#include <lib/hysteresis/hysteresis.h>

#include <stdint.h>

enum class TakeoffState : uint32_t {
	disarmed = 1,
	spoolup = 2,
	ready_for_takeoff = 3,
	rampup = 4,
	flight = 5,
};

class TakeoffHandling
{
public:
	TakeoffHandling() = default;

	/* How long the vehicle must be armed before it may take off (s). */
	void setSpoolupTime(float seconds);

	void setTakeoffRampTime(float seconds) { _takeoff_ramp_time = seconds; }

	/* The climb-speed limit at the start of the ramp: the (downward) speed that, through the
	 * vertical velocity P gain, cancels the hover thrust. The gain is floored at 0.01. */
	void generateInitialRampValue(float velocity_p_gain);

	/* Advances the state machine; now_us is the time of the estimate. */
	void updateTakeoffState(bool armed, bool landed, bool want_takeoff, bool skip_takeoff, uint64_t now_us);

	/* The climb-speed limit (m/s, negative up) for this cycle; advances the ramp in rampup. */
	float updateRamp(float dt, float takeoff_desired_vz);

	TakeoffState getTakeoffState() const { return _takeoff_state; }
	float getRampProgress() const { return _takeoff_ramp_progress; }
	float getInitialRampValue() const { return _takeoff_ramp_vz_init; }

private:
	TakeoffState _takeoff_state{TakeoffState::disarmed};
	systemlib::Hysteresis _spoolup_time_hysteresis{false};

	float _takeoff_ramp_time{0.f};
	float _takeoff_ramp_vz_init{0.f};
	float _takeoff_ramp_progress{0.f};
};
