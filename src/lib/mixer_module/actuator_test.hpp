/*
 * Bench tests of single outputs: actuator_test requests (from the actuator_test command or a
 * ground station) override chosen channels while the vehicle is disarmed. A request names an
 * output function; every channel with that function takes the request's value (motors through
 * the thrust curve and range mapping, servos with their trim). A request older than 100 ms when
 * read is ignored. Test mode ends when no channel is overridden any more, or when the last
 * request's time-out has passed. Runs in the owning output driver's cycle.
 */
#pragma once

#include "output_functions.hpp"

#include <drivers/drv_hrt.h>
#include <vEDO/Subscription.hpp>
#include <vEDO/topics/actuator_motors.h>
#include <vEDO/topics/actuator_servos_trim.h>
#include <vEDO/topics/actuator_test.h>

class ActuatorTest
{
public:
	static constexpr int MAX_OUTPUTS = 16;

	/* function_assignments: the owner's per-channel functions (MAX_OUTPUTS entries). */
	explicit ActuatorTest(const OutputFunction *function_assignments);

	/* Reads the queued requests; thrust_curve is the owner's THR_MDL_FAC, now the cycle's time. */
	void update(int num_outputs, float thrust_curve, hrt_abstime now);

	/* In test mode: outputs[0..n-1] become the test values (NaN for channels not under test). */
	void overrideValues(float outputs[], int num_outputs) const;

	/* Leaves test mode: no time-out, nothing overridden. */
	void reset();

	bool inTestMode() const { return _in_test_mode; }

private:
	void enterTestMode();

	vEDO::Subscription _actuator_test_sub{ORB_ID(actuator_test)};
	vEDO::Subscription _actuator_motors_sub{ORB_ID(actuator_motors)};
	vEDO::Subscription _actuator_servos_trim_sub{ORB_ID(actuator_servos_trim)};

	bool _in_test_mode{false};
	hrt_abstime _next_timeout{0};
	float _current_outputs[MAX_OUTPUTS];
	bool _output_overridden[MAX_OUTPUTS] {};
	const OutputFunction *_function_assignments;
};
