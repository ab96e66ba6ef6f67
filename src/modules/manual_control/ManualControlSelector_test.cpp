// The source policies of the manual control selection, as tables of samples arriving one after
// the other (each fresh unless the row lets time pass) and the source chosen after each.

#include "ManualControlSelector.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

// Feeds sequences of samples to a fresh selector for each policy and compares the source chosen
// after every sample with a table row. The test passes the time itself, so timeouts are exact to
// the microsecond and nothing waits. Order matters within a sequence, because most policies
// compare a newcomer with the source chosen before it.
constexpr uint8_t NONE = 0;
constexpr uint8_t RC = manual_control_setpoint_s::SOURCE_RC;
constexpr uint8_t MAV0 = manual_control_setpoint_s::SOURCE_MAVLINK_0;
constexpr uint8_t MAV1 = manual_control_setpoint_s::SOURCE_MAVLINK_1;
constexpr hrt_abstime kTimeoutUs = 500000;

struct Sample {
	uint64_t at_ms;
	uint8_t source;
};

// The source chosen after each sample (NONE: no valid choice).
std::vector<uint8_t> run(int32_t mode, const std::vector<Sample> &samples)
{
	ManualControlSelector selector;
	selector.setRcInMode(mode);
	selector.setTimeout(kTimeoutUs);
	std::vector<uint8_t> chosen;

	for (const Sample &s : samples) {
		// The base of one second keeps the times away from zero; at_ms counts from there.
		const hrt_abstime now = 1000000 + s.at_ms * 1000;
		manual_control_setpoint_s input{};
		input.timestamp_sample = now;
		input.valid = true;
		input.data_source = s.source;
		input.roll = 0.1f * s.source;
		// Deriving the instance from the source lets the checks below detect a choice whose
		// instance and sample do not belong together.
		selector.updateWithNewInputSample(now, input, s.source - 1);

		if (selector.setpoint().valid) {
			if (selector.setpoint().data_source == s.source) {
				EXPECT_EQ(selector.setpoint().timestamp, now) << "taken now";
			}

			EXPECT_EQ(selector.instance(), selector.setpoint().data_source - 1);
			EXPECT_FLOAT_EQ(selector.setpoint().roll, 0.1f * selector.setpoint().data_source) << "the chosen sample's sticks";
			chosen.push_back(selector.setpoint().data_source);

		} else {
			EXPECT_EQ(selector.instance(), -1);
			chosen.push_back(NONE);
		}
	}

	return chosen;
}

struct Policy {
	int32_t mode;
	std::vector<uint8_t> expected;
};

void check(const std::vector<Sample> &samples, const std::vector<Policy> &policies)
{
	for (const Policy &p : policies) {
		SCOPED_TRACE(testing::Message() << "COM_RC_IN_MODE " << p.mode);
		EXPECT_EQ(run(p.mode, samples), p.expected);
	}
}

TEST(ManualControlSelector, RcFirstThenTwoMavlinkSourcesThenRcAgain)
{
	// Samples are 10 ms apart, so no source expires. In mode 8 MAV1 outranks MAV0 and the final RC
	// sample is refused; in mode 6 MAV0 outranks MAV1. Modes 9 and -1 match no policy and accept
	// nothing.
	check({{0, RC}, {10, MAV0}, {20, MAV1}, {30, RC}}, {
		{0, {RC, RC, RC, RC}},
		{1, {NONE, MAV0, MAV0, MAV0}},
		{2, {RC, RC, RC, RC}},
		{3, {RC, RC, RC, RC}},
		{4, {NONE, NONE, NONE, NONE}},
		{5, {RC, RC, RC, RC}},
		{6, {RC, MAV0, MAV0, MAV0}},
		{7, {RC, RC, RC, RC}},
		{8, {RC, MAV0, MAV1, MAV1}},
		{9, {NONE, NONE, NONE, NONE}},
		{-1, {NONE, NONE, NONE, NONE}},
	});
}

TEST(ManualControlSelector, TheSecondMavlinkSourceFirstThenTheFirstThenRc)
{
	check({{0, MAV1}, {10, MAV0}, {20, RC}, {30, MAV1}}, {
		{0, {NONE, NONE, RC, RC}},
		{1, {MAV1, MAV1, MAV1, MAV1}},
		{2, {MAV1, MAV1, MAV1, MAV1}},
		{3, {MAV1, MAV1, MAV1, MAV1}},
		{5, {MAV1, MAV0, RC, RC}},
		{6, {MAV1, MAV0, MAV0, MAV0}},
		{7, {MAV1, MAV1, RC, RC}},
		{8, {MAV1, MAV1, MAV1, MAV1}},
	});
}

// At 499 ms RC still counts; at 500 ms its age equals the timeout and modes 2, 5 and 7 take MAV0
// in that same call. At 600 ms mode 2 stays with MAV0, while 5 and 7 return to RC. Mode 3
// remembers its first source across the loss and so chooses nothing in between.
TEST(ManualControlSelector, ALostSourceIsReplacedOnlyWhereThePolicyFallsBack)
{
	// RC goes silent after its sample at 0; MAVLink samples come before and after its timeout.
	check({{0, RC}, {400, MAV0}, {499, MAV0}, {500, MAV0}, {600, RC}}, {
		{0, {RC, RC, RC, NONE, RC}},
		{2, {RC, RC, RC, MAV0, MAV0}},
		{3, {RC, RC, RC, NONE, RC}},
		{5, {RC, RC, RC, MAV0, RC}},
		{7, {RC, RC, RC, MAV0, RC}},
	});
}

TEST(ManualControlSelector, InvalidOrStaleSamplesAreNeverChosen)
{
	// Each of these modes accepts RC while nothing is chosen, so a refusal can only come from the
	// valid flag or the age.
	for (int32_t mode : {0, 2, 3, 5, 8}) {
		SCOPED_TRACE(mode);
		ManualControlSelector selector;
		selector.setRcInMode(mode);
		selector.setTimeout(kTimeoutUs);

		manual_control_setpoint_s input{};
		input.data_source = RC;
		input.timestamp_sample = 1000000;
		input.valid = false;
		selector.updateWithNewInputSample(1000000, input, 0);
		EXPECT_FALSE(selector.setpoint().valid);

		input.valid = true;
		selector.updateWithNewInputSample(1000000 + kTimeoutUs, input, 0);
		EXPECT_FALSE(selector.setpoint().valid) << "as old as the timeout";

		// Stepping back by one microsecond works because the refused call left no choice and no
		// first source behind.
		selector.updateWithNewInputSample(1000000 + kTimeoutUs - 1, input, 0);
		EXPECT_TRUE(selector.setpoint().valid);

		selector.updateValidityOfChosenInput(1000000 + kTimeoutUs);
		EXPECT_FALSE(selector.setpoint().valid);
		EXPECT_EQ(selector.instance(), -1);
	}
}

} // namespace
