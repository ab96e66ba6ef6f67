/*
 * The firmware's parameters a hardware-in-the-loop world needs (the airframe and the output
 * channels), read one by one over the link with PARAM_REQUEST_READ and kept from the PARAM_VALUE
 * answers.
 *
 * Wanted: CA_ROTOR_COUNT, MPC_THR_HOVER, PWM_MAIN_FUNCn for the 12 main outputs (which motor each
 * drives; the ESCs have a calibration of their own, motor_commands.hpp), and once the rotor count is known CA_ROTORi_PX/PY/PZ/AX/AY/AZ/KM/CT of each
 * rotor. At most kMaxOutstanding requests wait for an answer at a time; a request unanswered for
 * kRetryUs is sent again, and a name unanswered kMaxTries times is given up (the world uses its
 * default for it, as the firmware's own world does for a missing parameter).
 *
 * Integer parameters travel as their bytes in the float field (MAV_PARAM_TYPE_INT32); value()
 * gives them as numbers. Not thread-safe.
 */
#pragma once

#include <lib/mavlink/mavlink.h>
#include <sim/motor_commands.hpp>
#include <sim/vehicle_dynamics.hpp>

#include <stdint.h>

namespace vyr
{
namespace sim
{

class HilParams : public ParamValues
{
public:
	static constexpr int kOutputChannels = MotorCommands::kMaxChannels;
	static constexpr int kRotorFields = 8;
	static constexpr int kMaxNames = 2 + kOutputChannels + kRotorFields * Airframe::kMaxRotors;
	static constexpr int kMaxOutstanding = 8;
	static constexpr uint64_t kRetryUs = 500000;
	static constexpr int kMaxTries = 6;

	HilParams();

	/* Names to ask for at now_us (never asked, or unanswered for kRetryUs), at most max of them
	 * and no more than the free outstanding places; each counts as asked at now_us. */
	int due(uint64_t now_us, const char **names, int max);

	/* An answer: kept when its name is wanted (a wanted name that changes is kept again). True
	 * when it was one of the wanted names. */
	bool on_value(const mavlink_param_value_t &value);

	/* Every wanted name answered or given up. */
	bool complete() const;

	/* Names given up so far. */
	int given_up() const;

	bool value(const char *name, float *value) const override;

private:
	struct Entry {
		char name[17];
		float value;
		bool known;
		int tries;
		uint64_t asked_us;
	};

	void add(const char *name);
	Entry *find(const char *name);
	const Entry *find(const char *name) const;
	bool given_up(const Entry &e) const { return !e.known && e.tries >= kMaxTries; }

	Entry _entries[kMaxNames] {};
	int _count{0};
	bool _rotors_added{false};
};

} // namespace sim
} // namespace vyr
