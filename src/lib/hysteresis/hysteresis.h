/*
 * systemlib::Hysteresis: a boolean that follows its input only after the input has held a new
 * value for a dwell time, set separately for leaving true and leaving false.
 *
 * The caller passes the time (microseconds of the high-resolution timer) to every call; the
 * object never reads a clock. Not locked: owned by one module.
 */
#pragma once

#include <stdint.h>

namespace systemlib
{

class Hysteresis
{
public:
	explicit Hysteresis(bool init_state) :
		_state(init_state),
		_requested_state(init_state)
	{
	}

	Hysteresis() = delete;

	bool get_state() const { return _state; }

	/* How long the input must differ before the output leaves from_state. */
	void set_hysteresis_time_from(bool from_state, uint64_t new_hysteresis_time_us);

	/* Feeds the input at time now_us: equal to the output it cancels a pending change; a new
	 * differing value starts the dwell time at now_us. Then update(now_us). */
	void set_state_and_update(bool new_state, uint64_t now_us);

	/* Takes the requested value once its dwell time has passed. */
	void update(uint64_t now_us);

private:
	uint64_t _last_time_to_change_state{0}; // when the pending request was made (us)
	uint64_t _time_from_true_us{0};
	uint64_t _time_from_false_us{0};
	bool _state;
	bool _requested_state;
};

} // namespace systemlib
