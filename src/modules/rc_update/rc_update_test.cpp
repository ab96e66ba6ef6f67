// The channel mapper on the test clock. Most tests drive an instance of their own, never started,
// one cycle per frame in the test's thread (frames 10 ms apart, as an SBUS receiver sends them);
// the command-line test starts the module on its work queue.

#include "rc_update.hpp"

#include <support/command.h>
#include <support/platform_environment.h>
#include <support/test_clock_driver.h>
#include <support/topic_watch.h>
#include <support/wait_for.h>
#include <vEDO/Publication.hpp>
#include <vEDO/Subscription.hpp>
#include <vEDO/topics/input_rc.h>
#include <vEDO/topics/manual_control_setpoint.h>
#include <vEDO/topics/manual_control_switches.h>
#include <vEDO/topics/rc_channels.h>
#include <vEDO/topics/rc_parameter_map.h>
#include <vyr/clock.h>
#include <vyr_common/log.h>
#include <vyr_common/workqueue/WorkQueueManager.hpp>

#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

// Checks the mapper end to end through its topics: a test sets parameters, builds a mapper that
// reads them, publishes raw frames and compares the records that come out. The fixture holds the
// mapper, one input publication and three output subscriptions; send() publishes a frame, runs one
// cycle and then moves the clock, so timings are exact. Reading a topic through the helpers also
// empties it, so each check covers just what was published since the last one. Parameters must be
// set before make(), or the clock moved on a second for a running mapper to see them. The last
// test uses the module's command and its work queue instead.
extern "C" int rc_update_main(int argc, char *argv[]);

VYR_TEST_PLATFORM_ENVIRONMENT(1'000'000, true);

namespace
{

using rc_update::RCUpdate;

// Twelve such frames span more than the 100 ms a good signal needs, and the spacing is far below
// the 333 ms beyond which frames no longer count as regular.
constexpr uint64_t kFrameUs = 10000;
using Switches = manual_control_switches_s;

// The literal at the call picks the overload, and param_set gets only a pointer, so the literal's
// type must be the parameter's: 5 for a channel number, 1500.f for a calibration value. ASSERT_EQ
// leaves just this helper on failure; the test itself goes on.
void set_rc_param(const char *name, int32_t value)
{
	ASSERT_EQ(param_set(param_find(name), &value), 0) << name;
}

void set_rc_param(const char *name, float value)
{
	ASSERT_EQ(param_set(param_find(name), &value), 0) << name;
}

int32_t rc_int_param(const char *name)
{
	// An unlikely start value, so that a read which stores nothing also fails the caller's
	// comparison instead of passing as 0.
	int32_t value = -12345;
	EXPECT_EQ(param_get(param_find(name), &value), 0) << name;
	return value;
}

float float_param(const char *name)
{
	float value = -12345.f;
	EXPECT_EQ(param_get(param_find(name), &value), 0) << name;
	return value;
}

// An SBUS-like frame of 8 channels, all centred unless given.
struct Frame {
	std::vector<uint16_t> values{1500, 1500, 1500, 1500, 1500, 1500, 1500, 1500};
	uint8_t source{input_rc_s::RC_INPUT_SOURCE_VYRFMU_SBUS};
	bool lost{false};
	bool failsafe{false};

	// Channels count from 1 here, as in the RC_MAP parameters, while the records count from 0. A
	// channel beyond the frame's length throws, so resize the values first. The returned reference
	// allows chaining on a temporary, which lives until the end of the full expression.
	Frame &with(unsigned channel, uint16_t us)
	{
		values.at(channel - 1) = us;
		return *this;
	}
};

class RcUpdateTest : public ::testing::Test
{
protected:
	static void SetUpTestSuite()
	{
		static bool started = false; // once per program, whatever the repetitions

		if (!started) {
			// Set before the assertion, so a failed start is not tried again by a later
			// repetition.
			started = true;
			vyr_log_initialize();
			ASSERT_EQ(vyr::WorkQueueManagerStart(), 0);
		}
	}

	void SetUp() override
	{
		vyr_test_clock_advance(1000000); // frames never start right at the timer's start
		// Parameters outlive a test, so each one begins from the defaults and sets only what it
		// needs.
		param_reset_all();
		drain();
	}

	// A fresh mapper with the parameters as they are now, driven by the test, after 12 centred
	// frames: the signal counts as good and regular data has begun. Drops what that published
	// (the log stays).
	void make()
	{
		// The new mapper is constructed before reset() destroys the old one. It takes up the
		// parameters at that point, which is why tests set them first and call make() again for
		// another set.
		_rc.reset(new RCUpdate());
		_rc->Deinit(); // off its queue: only the test runs its cycles
		// The mapper starts with the signal counted as lost. The twelfth frame comes 110 ms after
		// the first, just past the 100 ms of good frames that end the loss.
		send(Frame(), 12);
		drain();
	}

	// Drops records published so far.
	void drain()
	{
		rc_channels_s c;
		manual_control_setpoint_s m;
		Switches s;

		while (_channels_sub.update(&c)) {}

		while (_input_sub.update(&m)) {}

		while (_switches_sub.update(&s)) {}
	}

	// The receiver's frame arrives now; the clock then moves on by one frame period.
	void send(const Frame &frame)
	{
		input_rc_s rc{};
		// The clock moves only after the cycle, so once send() has returned, the frame's time is
		// hrt_absolute_time() - kFrameUs; several checks rely on this.
		rc.timestamp = rc.timestamp_last_signal = hrt_absolute_time();
		rc.channel_count = static_cast<uint8_t>(frame.values.size());

		// The second bound keeps a longer frame from writing past the 18 entries; channel_count
		// above still tells the full length.
		for (size_t i = 0; i < frame.values.size() && i < 18; i++) {
			rc.values[i] = frame.values[i];
		}

		rc.input_source = frame.source;
		rc.rc_lost = frame.lost;
		rc.rc_failsafe = frame.failsafe;
		rc.rssi = 255;
		_input_rc_pub.publish(rc);
		// Run() is called directly in the test's thread, so whatever the frame causes is already
		// published when send() returns.
		_rc->Run();
		vyr_test_clock_advance(kFrameUs);
	}

	void send(const Frame &frame, int count)
	{
		for (int i = 0; i < count; i++) {
			send(frame);
		}
	}

	// Gives the newest record and drops the older ones. With none published since the last read,
	// the test fails and a zeroed record comes back.
	rc_channels_s channels()
	{
		rc_channels_s c{};
		EXPECT_TRUE(_channels_sub.update(&c));

		while (_channels_sub.update(&c)) {}

		return c;
	}

	// Counts and consumes the records. The caller's record gets the newest one and stays as it was
	// when the count is 0, so check the count before using it.
	int sticks_published(manual_control_setpoint_s *last = nullptr)
	{
		int n = 0;
		manual_control_setpoint_s m;

		while (_input_sub.update(&m)) {
			n++;

			if (last != nullptr) {
				*last = m;
			}
		}

		return n;
	}

	// Oldest first, so back() is the current state; a second call without new frames gives an
	// empty vector.
	std::vector<Switches> switches_published()
	{
		std::vector<Switches> out;
		Switches s;

		while (_switches_sub.update(&s)) {
			out.push_back(s);
		}

		return out;
	}

	std::unique_ptr<RCUpdate> _rc;
	vEDO::Publication<input_rc_s> _input_rc_pub{ORB_ID(input_rc)};
	vEDO::Subscription _channels_sub{ORB_ID(rc_channels)};
	vEDO::Subscription _input_sub{ORB_ID(manual_control_input)};
	vEDO::Subscription _switches_sub{ORB_ID(manual_control_switches)};
	vyr_test::LogLines _log;
};

// With the default 1000/1500/2000, a value below the trim is scaled by the lower segment and one
// above by the upper: 1100 gives (1100 - 1500) / 500 = -0.8, 1750 gives 250 / 500 = 0.5. Values
// outside the range are limited to -1 or 1, and reversing changes the sign.
TEST_F(RcUpdateTest, ChannelsAreCalibratedPiecewiseThroughMinTrimAndMax)
{
	struct Case {
		uint16_t raw;
		bool reversed;
		float expected;
	} cases[] = {
		{900, false, -1.f}, {1000, false, -1.f}, {1100, false, -0.8f}, {1250, false, -0.5f}, {1500, false, 0.f},
		{1750, false, 0.5f}, {2000, false, 1.f}, {2100, false, 1.f}, {1750, true, -0.5f}, {1100, true, 0.8f},
	};

	// Only channel 2 is reversed, so one mapper serves both kinds of case: the loop sends reversed
	// cases on channel 2 and the others on channel 1.
	set_rc_param("RC2_REV", -1.f);
	make();

	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << c.raw << (c.reversed ? " reversed" : ""));
		send(Frame().with(c.reversed ? 2 : 1, c.raw));
		EXPECT_NEAR(channels().channels[c.reversed ? 1 : 0], c.expected, 1e-6f);
	}

	// A degenerate calibration gives the segment's ends, never a NaN.
	set_rc_param("RC3_MIN", 1500.f);
	// With the trim at its default of 1500 as well, both segments have zero width, and a plain
	// division would be 0 / 0 at 1500.
	set_rc_param("RC3_MAX", 1500.f);
	make();

	for (uint16_t raw : {1400, 1500, 1600}) {
		send(Frame().with(3, raw));
		const float v = channels().channels[2];
		// NaN equals nothing, itself included, so these comparisons fail on it.
		EXPECT_TRUE(v == -1.f || v == 0.f || v == 1.f) << raw << " gave " << v;
	}
}

TEST_F(RcUpdateTest, TheRecordsCarryTheFrameAndTheFunctionMap)
{
	set_rc_param("RC_MAP_ROLL", 1);
	set_rc_param("RC_MAP_THROTTLE", 3);
	// Channel 18 is the highest that can be mapped, index 17 in the function map, but the frames
	// here have 8 channels: the mapping stands while its value reads 0.
	set_rc_param("RC_MAP_AUX2", 18);
	set_rc_param("RC_MAP_PITCH", 19);   // above 18: not mapped
	set_rc_param("RC_MAP_YAW", -2);     // below 1: not mapped
	set_rc_param("RC_MAP_FLTM_BTN", 0b1000000000110); // channels 2, 3 and 13
	set_rc_param("RC_CHAN_CNT", 8);
	make();

	const Frame frame = Frame().with(1, 1750).with(2, 1250).with(3, 1000);
	send(frame);
	const rc_channels_s c = channels();
	EXPECT_EQ(c.channel_count, 8);
	EXPECT_EQ(c.rssi, 255);
	EXPECT_EQ(c.timestamp, hrt_absolute_time() - kFrameUs);
	EXPECT_EQ(c.timestamp_last_valid, 0u);
	EXPECT_EQ(c.function[rc_channels_s::FUNCTION_ROLL], 0);
	EXPECT_EQ(c.function[rc_channels_s::FUNCTION_THROTTLE], 2);
	EXPECT_EQ(c.function[rc_channels_s::FUNCTION_AUX_2], 17);
	EXPECT_EQ(c.function[rc_channels_s::FUNCTION_PITCH], -1);
	EXPECT_EQ(c.function[rc_channels_s::FUNCTION_YAW], -1);
	// Slots are numbered by the order of the set bits, not by channel: bits 1, 2 and 12 become
	// slots 1, 2 and 3, and the slots left over are -1.
	EXPECT_EQ(c.function[rc_channels_s::FUNCTION_FLTBTN_SLOT_1], 1);
	EXPECT_EQ(c.function[rc_channels_s::FUNCTION_FLTBTN_SLOT_2], 2);
	EXPECT_EQ(c.function[rc_channels_s::FUNCTION_FLTBTN_SLOT_3], 12);
	EXPECT_EQ(c.function[rc_channels_s::FUNCTION_FLTBTN_SLOT_4], -1);

	manual_control_setpoint_s m{};
	ASSERT_GE(sticks_published(&m), 1);
	EXPECT_TRUE(m.valid);
	EXPECT_EQ(m.data_source, manual_control_setpoint_s::SOURCE_RC);
	EXPECT_FLOAT_EQ(m.roll, 0.5f);
	EXPECT_EQ(m.pitch, 0.f) << "channel 19 does not exist";
	EXPECT_EQ(m.yaw, 0.f);
	EXPECT_FLOAT_EQ(m.throttle, -1.f);
	EXPECT_EQ(m.aux2, 0.f) << "channel 18 is not in an 8-channel frame";
	EXPECT_EQ(m.timestamp_sample, hrt_absolute_time() - kFrameUs);
	EXPECT_EQ(m.timestamp, hrt_absolute_time() - kFrameUs);

	// Entries beyond a shorter frame keep their values.
	send(Frame().with(1, 2000), 1);
	// Five channels, so index 5 is the first entry the frame does not refresh. It reads 0 after
	// centred frames, and later keeps the 1 that a full frame gave it, while channel 1 follows the
	// short frame to -1.
	Frame shorter;
	shorter.values.resize(5);
	send(shorter);
	EXPECT_FLOAT_EQ(channels().channels[5], 0.f);
	send(Frame().with(6, 2000));
	shorter.values[0] = 1000;
	send(shorter);
	const rc_channels_s after = channels();
	EXPECT_FLOAT_EQ(after.channels[0], -1.f);
	EXPECT_FLOAT_EQ(after.channels[5], 1.f);

	// Without a channel count the sticks are not valid.
	set_rc_param("RC_CHAN_CNT", 0);
	make();
	send(frame, 3);
	ASSERT_GE(sticks_published(&m), 1);
	EXPECT_FALSE(m.valid);
}

// A throttle trim at the stick's bottom end would leave one segment without width and put
// mid-stick at (1500 - 1000) / 1000 = 0.5. Taking 1500 as the trim gives -1, 0 and 1 at bottom,
// middle and top. For a reversed channel the bottom is the maximum, hence the trim of 2000.
TEST_F(RcUpdateTest, AThrottleTrimAtItsBottomIsTakenAsTheMiddle)
{
	struct Case {
		float rev;
		float trim;
		uint16_t raw;
		float expected;
	} cases[] = {
		{1.f, 1000.f, 1000, -1.f}, {1.f, 1000.f, 1500, 0.f}, {1.f, 1000.f, 2000, 1.f},
		{-1.f, 2000.f, 2000, -1.f}, {-1.f, 2000.f, 1500, 0.f}, {-1.f, 2000.f, 1000, 1.f},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << "rev " << c.rev << " trim " << c.trim << " raw " << c.raw);
		set_rc_param("RC_MAP_THROTTLE", 3);
		set_rc_param("RC_CHAN_CNT", 8);
		set_rc_param("RC3_TRIM", c.trim);
		set_rc_param("RC3_REV", c.rev);
		make();
		// 35 frames last 350 ms. The cases with raw 1500 need them: make() has sent the same
		// value, so only the periodic repetition publishes it.
		send(Frame().with(3, c.raw), 35); // published within 300 ms even when unchanged
		manual_control_setpoint_s m{};
		ASSERT_GE(sticks_published(&m), 1);
		EXPECT_FLOAT_EQ(m.throttle, c.expected);
		// The middle is used only in the mapper's working values; writing it back would alter the
		// user's calibration.
		EXPECT_EQ(float_param("RC3_TRIM"), c.trim) << "the parameter stays";
	}

	// Another channel with its trim at the minimum keeps it.
	set_rc_param("RC3_REV", 1.f);
	set_rc_param("RC1_TRIM", 1000.f);
	set_rc_param("RC_MAP_ROLL", 1);
	make();
	send(Frame().with(1, 1500));
	// The same trim on the roll channel is used as given: (1500 - 1000) / (2000 - 1000) = 0.5.
	EXPECT_FLOAT_EQ(channels().channels[0], 0.5f);
}

// The PPM variants each depart from the recognised failsafe frame in one respect, to pin what it
// needs: a PPM source, at least 16 channels, values no higher than 1004 where it has about 1000,
// and zeros from channel 13 on.
TEST_F(RcUpdateTest, SignalLoss)
{
	Frame ppm_failsafe;
	ppm_failsafe.values = {1000, 1004, 0, 1002, 1000, 1000, 1001, 1000, 1003, 1000, 1000, 1000, 0, 0, 0, 0};
	ppm_failsafe.source = input_rc_s::RC_INPUT_SOURCE_VYRFMU_PPM;
	Frame ppm_io = ppm_failsafe;
	ppm_io.source = input_rc_s::RC_INPUT_SOURCE_VYRIO_PPM;
	Frame sbus_same = ppm_failsafe;
	sbus_same.source = input_rc_s::RC_INPUT_SOURCE_VYRFMU_SBUS;
	Frame ppm_1005 = ppm_failsafe;
	ppm_1005.values[3] = 1005;
	Frame ppm_ch13 = ppm_failsafe;
	ppm_ch13.values[12] = 1000;
	Frame ppm_15 = ppm_failsafe;
	ppm_15.values.resize(15);
	Frame three;
	three.values.resize(3);
	Frame four;
	four.values.resize(4);
	Frame lost;
	lost.lost = true;
	Frame failsafe;
	failsafe.failsafe = true;

	struct Case {
		const char *name;
		Frame frame;
		bool lost;
	} cases[] = {
		{"good", Frame(), false},
		{"receiver lost", lost, true},
		{"receiver failsafe", failsafe, true},
		{"3 channels", three, true},
		{"4 channels", four, false},
		{"PPM failsafe frame", ppm_failsafe, true},
		{"PPM failsafe frame of an I/O board", ppm_io, true},
		{"the same values over SBUS", sbus_same, false},
		{"PPM with 1005", ppm_1005, false},
		{"PPM with channel 13 set", ppm_ch13, false},
		{"PPM with 15 channels", ppm_15, false},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// A new mapper for each case, so neither a loss nor a channel count carries over from the
		// one before.
		make();
		send(c.frame, 12); // 120 ms: a good signal would count again
		EXPECT_EQ(channels().signal_lost, c.lost);
	}
}

// A threshold below the channel's minimum means lost when the raw value is under it (900 < 950);
// one above the maximum means lost when the value is over it (2100 > 2050). Zero, or a threshold
// inside the calibrated range, switches the check off, since normal stick travel would cross it.
TEST_F(RcUpdateTest, TheFailsafeThresholdOnTheThrottleOrItsOwnChannel)
{
	// Failsafe channel 0 means the throttle channel is watched. Channel 19 does not fall back to
	// it: the last case has the throttle at 900 and still counts as good.
	struct Case {
		const char *name;
		int32_t threshold;
		int32_t failsafe_channel;
		uint16_t throttle_raw;
		uint16_t channel5_raw;
		bool lost;
	} cases[] = {
		{"throttle below the threshold", 950, 0, 900, 1500, true},
		{"throttle above the threshold", 950, 0, 960, 1500, false},
		{"no threshold", 0, 0, 900, 1500, false},
		{"a threshold within the range does nothing", 1100, 0, 1050, 1500, false},
		{"above a threshold over the maximum", 2050, 0, 2100, 1500, true},
		{"below a threshold over the maximum", 2050, 0, 2000, 1500, false},
		{"its own channel", 950, 5, 1500, 900, true},
		{"its own channel, throttle low", 950, 5, 900, 1500, false},
		{"a channel above 18 is not mapped", 950, 19, 900, 900, false},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		set_rc_param("RC_MAP_THROTTLE", 3);
		set_rc_param("RC_FAILS_THR", c.threshold);
		set_rc_param("RC_MAP_FAILSAFE", c.failsafe_channel);
		make();
		send(Frame().with(3, c.throttle_raw).with(5, c.channel5_raw), 12);
		EXPECT_EQ(channels().signal_lost, c.lost);
	}
}

// Losing the signal takes one frame, regaining it takes 100 ms, so a flickering link does not hand
// control back and forth.
TEST_F(RcUpdateTest, AfterALossSticksAndSwitchesComeBackAfter100MsOfGoodRegularFrames)
{
	set_rc_param("RC_MAP_THROTTLE", 3);
	set_rc_param("RC_MAP_KILL_SW", 5);
	set_rc_param("RC_CHAN_CNT", 8);
	make();

	send(Frame().with(3, 1600), 2);
	EXPECT_FALSE(channels().signal_lost);
	EXPECT_GE(sticks_published(), 1);
	EXPECT_FALSE(switches_published().empty());

	Frame failsafe;
	failsafe.failsafe = true;
	send(failsafe);
	EXPECT_TRUE(channels().signal_lost) << "lost at once";
	// These frames run past 300 ms after the last stick record, so the zero count also shows that
	// the periodic repetition stops during a loss.
	send(failsafe, 30);
	EXPECT_EQ(sticks_published(), 0);
	EXPECT_TRUE(switches_published().empty());

	// Good frames: lost for 100 ms more, then the records flow again.
	const hrt_abstime good_from = hrt_absolute_time();

	// Ten frames, at 0 to 90 ms, still report the loss; the one sent after the loop, at exactly
	// 100 ms, is the first good one.
	while (hrt_absolute_time() < good_from + 100000) {
		send(Frame());
		EXPECT_TRUE(channels().signal_lost);
	}

	EXPECT_EQ(sticks_published(), 0);
	send(Frame());
	EXPECT_FALSE(channels().signal_lost);
	send(Frame());
	// One record over the two frames since the signal came back; the test does not fix which of
	// them brings it.
	EXPECT_EQ(sticks_published(), 1);
	send(Frame());
	const std::vector<Switches> s = switches_published();
	ASSERT_EQ(s.size(), 1u) << "published again: the last publication was forgotten with the loss";
	EXPECT_EQ(s[0].kill_switch, Switches::SWITCH_POS_OFF);

	// Frames further apart than 333 ms count for nothing (only the one after the gap is taken as
	// the start of regular data again).
	vyr_test_clock_advance(400000);
	// This frame comes 410 ms after the one before. The stick has moved, yet nothing is published;
	// the next frame, 10 ms later, is regular again.
	send(Frame().with(3, 1800));
	EXPECT_EQ(sticks_published(), 0);
	send(Frame().with(3, 1900));
	EXPECT_EQ(sticks_published(), 1);
}

TEST_F(RcUpdateTest, StillSticksAreRepublishedEvery300MsAndAMovedStickAtOnce)
{
	set_rc_param("RC_MAP_ROLL", 1);
	set_rc_param("RC_CHAN_CNT", 8);
	make();
	// Differs from the 1500 of make(), so it is published at once and its timestamp starts the 300
	// ms.
	send(Frame().with(1, 1400));
	manual_control_setpoint_s m{};
	ASSERT_EQ(sticks_published(&m), 1);
	const hrt_abstime last = m.timestamp;

	// Still: nothing until 300 ms have passed, then one record.
	while (hrt_absolute_time() <= last + 300000) {
		send(Frame().with(1, 1400));
		ASSERT_EQ(sticks_published(), 0) << "at " << hrt_absolute_time() - last;
	}

	send(Frame().with(1, 1400));
	EXPECT_EQ(sticks_published(&m), 1);
	EXPECT_EQ(m.timestamp, last + 310000);

	// A moved stick, then still again.
	send(Frame().with(1, 1600));
	EXPECT_EQ(sticks_published(&m), 1);
	EXPECT_NEAR(m.roll, 0.2f, 1e-6f);
	send(Frame().with(1, 1600));
	EXPECT_EQ(sticks_published(), 0);
}

TEST_F(RcUpdateTest, TheModeSlotFromTheFlightModeChannel)
{
	// The channel's values are -1, -0.6, -0.4, 0, 0.4 and 1, one in each of the six slots. Each
	// case differs from the slot before it, so each brings a new record.
	struct Case {
		uint16_t raw;
		uint8_t slot;
	} cases[] = {{1000, 1}, {1200, 2}, {1300, 3}, {1500, 4}, {1700, 5}, {2000, 6}};

	set_rc_param("RC_MAP_FLTMODE", 6);
	make();

	for (const Case &c : cases) {
		SCOPED_TRACE(c.raw);
		// Two frames, because a switch state is published only when two in a row agree.
		send(Frame().with(6, c.raw), 2);
		const std::vector<Switches> s = switches_published();
		ASSERT_FALSE(s.empty());
		EXPECT_EQ(s.back().mode_slot, c.slot);
	}

	// Sweeps the range for gaps between slots. The added-up float steps may miss 1 itself; the raw
	// value 2000 above covers that end.
	for (float v = -1.f; v <= 1.f; v += 0.01f) {
		const uint8_t slot = RCUpdate::mode_slot_of(v);
		EXPECT_TRUE(slot >= 1 && slot <= 6) << v;
	}

	// NaN fails every ordered comparison, so it must not end up in whichever slot is left over and
	// select a flight mode.
	EXPECT_EQ(RCUpdate::mode_slot_of(NAN), Switches::MODE_SLOT_NONE);
}

TEST_F(RcUpdateTest, AModeButtonHeldFor50MsSelectsItsSlot)
{
	// Bit 0 stands for channel 1, so bits 3, 4 and 5 are channels 4, 5 and 6.
	set_rc_param("RC_MAP_FLTM_BTN", 0b111000); // channels 4, 5 and 6 are slots 1, 2 and 3
	make();
	send(Frame(), 3);
	ASSERT_FALSE(switches_published().empty());

	// Channel 6 pressed: slot 3 once the press has held 50 ms (two frames agreeing first).
	const hrt_abstime pressed = hrt_absolute_time();
	uint8_t slot = 0;
	hrt_abstime seen = 0;

	// At most 100 ms of pressing. The inner check keeps the first record with a slot, and the
	// outer loop ends on it.
	for (int i = 0; i < 10 && slot == 0; i++) {
		send(Frame().with(6, 2000));

		for (const Switches &s : switches_published()) {
			if (s.mode_slot != 0 && slot == 0) {
				slot = s.mode_slot;
				// The sample time is that of the first of the two agreeing frames, so it tells
				// when the press was accepted, not when the record went out.
				seen = s.timestamp_sample;
			}
		}
	}

	EXPECT_EQ(slot, 3);
	EXPECT_GE(seen, pressed + 50000) << "not before the button has been held 50 ms";
	EXPECT_LE(seen, pressed + 70000);

	// Released: slot 0 again.
	send(Frame(), 2);
	// Letting go has no 50 ms hold: two frames are enough to return to no slot.
	const std::vector<Switches> s = switches_published();
	ASSERT_FALSE(s.empty());
	EXPECT_EQ(s.back().mode_slot, Switches::MODE_SLOT_NONE);
}

TEST_F(RcUpdateTest, SwitchesNeedTwoAgreeingFramesAndAreRepeatedEverySecond)
{
	set_rc_param("RC_MAP_KILL_SW", 5);
	set_rc_param("RC_MAP_TERM_SW", 7);
	make();
	send(Frame(), 2);
	std::vector<Switches> s = switches_published();
	// Exactly one record shows that make() ended before the switches were first published: an
	// earlier one would have been drained and its repetition due only a second later.
	ASSERT_EQ(s.size(), 1u);
	EXPECT_EQ(s[0].kill_switch, Switches::SWITCH_POS_OFF);
	EXPECT_EQ(s[0].termination_switch, Switches::SWITCH_POS_OFF);
	EXPECT_EQ(s[0].arm_switch, Switches::SWITCH_POS_NONE);
	EXPECT_EQ(s[0].photo_switch, 0);
	// Kept as a base, because the test relies on how far the counter moves and not on where it
	// starts.
	const uint32_t changes = s[0].switch_changes;

	// A one-frame flicker of the kill switch is never published.
	send(Frame().with(5, 2000));
	send(Frame());
	EXPECT_TRUE(switches_published().empty());

	// A real change: published with the second frame, one more change, the first frame's time.
	const hrt_abstime first = hrt_absolute_time();
	send(Frame().with(7, 2000));
	EXPECT_TRUE(switches_published().empty());
	send(Frame().with(7, 2000));
	s = switches_published();
	ASSERT_EQ(s.size(), 1u);
	EXPECT_EQ(s[0].termination_switch, Switches::SWITCH_POS_ON);
	EXPECT_EQ(s[0].kill_switch, Switches::SWITCH_POS_OFF);
	EXPECT_EQ(s[0].switch_changes, changes + 1);
	// The record carries the time the switch moved, one frame before it could be confirmed and
	// published.
	EXPECT_EQ(s[0].timestamp_sample, first);

	// Unchanged: again after a second, with the same count.
	const hrt_abstime published = s[0].timestamp;

	// Unlike the sticks' 300 ms, the second is met at equality: the loop stops before the frame at
	// exactly 1 s, and that frame publishes.
	while (hrt_absolute_time() < published + 1000000) {
		send(Frame().with(7, 2000));
		ASSERT_TRUE(switches_published().empty());
	}

	send(Frame().with(7, 2000));
	s = switches_published();
	ASSERT_EQ(s.size(), 1u);
	EXPECT_EQ(s[0].switch_changes, changes + 1);
	EXPECT_EQ(s[0].timestamp, published + 1000000);
}

// The raw values 1100, 1500 and 1900 give u = 0.1, 0.5 and 0.9. A negative threshold reverses the
// direction, and there the two kinds differ at the centre: the on/off switch is ON, as 0.5 is
// below 0.75, while the three-way switch stays MIDDLE.
TEST_F(RcUpdateTest, SwitchThresholds)
{
	struct Case {
		const char *name;
		float on_th;
		float mid_th;
		uint16_t raw;  // u = 0.5 x channel + 0.5
		uint8_t on_off;
		uint8_t three_way;
	} cases[] = {
		{"low", 0.75f, 0.25f, 1100, Switches::SWITCH_POS_OFF, Switches::SWITCH_POS_OFF},
		{"middle", 0.75f, 0.25f, 1500, Switches::SWITCH_POS_OFF, Switches::SWITCH_POS_MIDDLE},
		{"high", 0.75f, 0.25f, 1900, Switches::SWITCH_POS_ON, Switches::SWITCH_POS_ON},
		{"negated low", -0.75f, -0.25f, 1100, Switches::SWITCH_POS_ON, Switches::SWITCH_POS_ON},
		{"negated middle", -0.75f, -0.25f, 1500, Switches::SWITCH_POS_ON, Switches::SWITCH_POS_MIDDLE},
		{"negated high", -0.75f, -0.25f, 1900, Switches::SWITCH_POS_OFF, Switches::SWITCH_POS_OFF},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// Both switches read channel 5 with the same upper threshold, so one frame tests the two
		// kinds side by side.
		set_rc_param("RC_MAP_GEAR_SW", 5);
		set_rc_param("RC_GEAR_TH", c.on_th);
		set_rc_param("RC_MAP_PAY_SW", 5);
		set_rc_param("RC_PAYLOAD_TH", c.on_th);
		set_rc_param("RC_PAYLOAD_MIDTH", c.mid_th);
		make();
		send(Frame().with(5, c.raw), 2);
		const std::vector<Switches> s = switches_published();
		ASSERT_EQ(s.size(), 1u);
		EXPECT_EQ(s[0].gear_switch, c.on_off);
		EXPECT_EQ(s[0].payload_power_switch, c.three_way);
	}
}

TEST_F(RcUpdateTest, AReceiverOrChannelCountChangeStopsAndThenRestartsPublication)
{
	set_rc_param("RC_MAP_KILL_SW", 5);
	set_rc_param("RC_MAP_ROLL", 1);
	set_rc_param("RC_CHAN_CNT", 8);
	make();
	send(Frame());
	ASSERT_FALSE(switches_published().empty());

	Frame other;
	// The two added channels are centred, so the changed length is the only difference from the
	// frame before.
	other.values.resize(10, 1500);
	send(other);
	EXPECT_EQ(sticks_published(), 0);
	EXPECT_TRUE(switches_published().empty());
	EXPECT_TRUE(_log.contains("channel count changed 8 -> 10")) << _log.text();

	// The second frame of the new length is accepted. The moved roll accounts for the stick
	// record, but the switches have not moved: they come out because the change made the mapper
	// forget its last publication.
	send(Frame(other).with(1, 1600));
	EXPECT_EQ(sticks_published(), 1);
	EXPECT_EQ(switches_published().size(), 1u) << "the unchanged switches are published again at once";

	Frame crsf = other;
	crsf.source = input_rc_s::RC_INPUT_SOURCE_VYRFMU_CRSF;
	send(crsf);
	// The numbers in the log line are the values of the two input source constants, SBUS before
	// and CRSF now.
	EXPECT_TRUE(_log.contains("input source changed 9 -> 14")) << _log.text();
}

TEST_F(RcUpdateTest, TheDeprecatedModeSwitchParameterIsReset)
{
	set_rc_param("RC_MAP_MODE_SW", 5);
	make();
	EXPECT_TRUE(_log.contains("RC_MAP_MODE_SW deprecated")) << _log.text();
	EXPECT_EQ(rc_int_param("RC_MAP_MODE_SW"), 0);

	// And in a running mapper, at its next parameter refresh.
	_log.clear();
	// Sets the value again after the log was cleared, so the message found below can only come
	// from the refresh. The second added next is needed because parameter updates are read at most
	// once a second.
	set_rc_param("RC_MAP_MODE_SW", 5);
	vyr_test_clock_advance(1000000);
	send(Frame());
	EXPECT_TRUE(_log.contains("RC_MAP_MODE_SW deprecated")) << _log.text();
	EXPECT_EQ(rc_int_param("RC_MAP_MODE_SW"), 0);
}

// A driven parameter becomes value0 + scale x channel, limited to value_min and value_max. With
// the channel at 0.5 the first gives 1 + 0.5 x 0.5 = 1.25 and the second 900 + 100 x 0.5 = 950.
TEST_F(RcUpdateTest, ParametersFollowTheirChannelsAtMostOnceASecond)
{
	set_rc_param("RC_MAP_PARAM1", 6);
	set_rc_param("RC_MAP_PARAM2", 7);
	set_rc_param("RC_MAP_PARAM3", 8);
	set_rc_param("RC_FAILS_THR", 0);

	rc_parameter_map_s map{};
	map.valid[0] = map.valid[1] = true;
	// The third entry is off although RC_MAP_PARAM3 names a channel, and channel 8 is deflected
	// below: a mapped channel alone must not drive anything.
	map.valid[2] = false;
	// An index of -1 leaves the name to identify the parameter. Names sit in one array, 17
	// characters apart, and strncpy fills the rest of each place with zeros.
	map.param_index[0] = map.param_index[1] = -1;
	strncpy(&map.param_id[0], "COM_RC_LOSS_T", 17);
	strncpy(&map.param_id[17], "RC_FAILS_THR", 17); // an integer parameter
	map.scale[0] = 0.5f;
	map.value0[0] = 1.f;
	map.value_min[0] = 0.6f;
	map.value_max[0] = 2.f;
	map.scale[1] = 100.f;
	map.value0[1] = 900.f;
	map.value_min[1] = 0.f;
	map.value_max[1] = 1000.f;
	map.timestamp = hrt_absolute_time();
	vEDO::Publication<rc_parameter_map_s> map_pub{ORB_ID(rc_parameter_map)};
	map_pub.publish(map);

	make();
	// The value is still the default 0.5 and not value0, which is 1: a parameter is written only
	// once its channel moves.
	EXPECT_FLOAT_EQ(float_param("COM_RC_LOSS_T"), 0.5f) << "centred channels leave the parameters";
	vyr_test_clock_advance(1000000);
	// Three frames, since the added second is also a gap in the data and the first frame after it
	// does not count as regular.
	send(Frame().with(6, 1750).with(7, 1750).with(8, 2000), 3);
	EXPECT_FLOAT_EQ(float_param("COM_RC_LOSS_T"), 1.25f);
	EXPECT_EQ(rc_int_param("RC_FAILS_THR"), 950) << "the nearest whole number";

	// Moved: not before a second has passed since the last change; limited to the range.
	send(Frame().with(6, 1000).with(7, 2000).with(8, 2000), 3);
	EXPECT_FLOAT_EQ(float_param("COM_RC_LOSS_T"), 1.25f);
	vyr_test_clock_advance(1000000);
	send(Frame().with(6, 1000).with(7, 2000).with(8, 2000), 2);
	// Channel 6 at -1 gives 1 - 0.5 = 0.5, which value_min lifts to 0.6; channel 7 at 1 gives 900
	// + 100 = 1000, exactly value_max.
	EXPECT_FLOAT_EQ(float_param("COM_RC_LOSS_T"), 0.6f);
	EXPECT_EQ(rc_int_param("RC_FAILS_THR"), 1000);

	// The map is a ground station's: a value the parameter's definition does not allow (40 s is
	// beyond COM_RC_LOSS_T's 35 s, a NaN scale no number) leaves the parameter as it is.
	map.value0[0] = 40.f;
	// A zero scale makes the result 40 wherever the stick is. With value_max raised to 100 the
	// map's own limit lets it through, so only the parameter's definition can refuse it.
	map.scale[0] = 0.f;
	map.value_max[0] = 100.f;
	map.scale[1] = NAN;
	map.timestamp = hrt_absolute_time();
	map_pub.publish(map);
	vyr_test_clock_advance(1000000);
	// Back to the centre, so both channels have moved and a write is attempted for each.
	send(Frame().with(6, 1500).with(7, 1500).with(8, 2000), 3);
	EXPECT_FLOAT_EQ(float_param("COM_RC_LOSS_T"), 0.6f);
	EXPECT_EQ(rc_int_param("RC_FAILS_THR"), 1000);
}

// Stops the module; stopping waits in sleeps of the platform clock, which another thread moves on.
int stop_rc_update()
{
	// Made before the command and destroyed after it returns, so the clock keeps moving for the
	// whole stop.
	vyr_test::TestClockDriver clock;
	return vyr_test::run_entry(rc_update_main, "rc_update", "stop").status;
}

TEST_F(RcUpdateTest, TheCommandStartsTheMapperOnItsQueueAndShowsTheCalibration)
{
	set_rc_param("RC2_REV", -1.f);
	set_rc_param("RC3_MIN", 1100.f);
	ASSERT_EQ(vyr_test::run_entry(rc_update_main, "rc_update", "start").status, 0);

	vyr_test::CommandResult status = vyr_test::run_entry(rc_update_main, "rc_update", "status");
	EXPECT_NE(status.out.find("Running"), std::string::npos) << status.out;
	// The calibration table covers the channels received so far, so before the first frame not
	// even its heading is printed.
	EXPECT_EQ(status.out.find(" #  MIN"), std::string::npos) << "no channel seen yet";

	// Woken by each frame.
	RCUpdate *running = RCUpdate::get_instance();
	ASSERT_NE(running, nullptr);
	input_rc_s rc{};
	rc.timestamp = rc.timestamp_last_signal = hrt_absolute_time();
	rc.channel_count = 4;
	rc.values[0] = rc.values[1] = rc.values[2] = rc.values[3] = 1500;
	// No Run() here: the publication alone must wake the module on its queue, whose thread is not
	// the test's, hence the wait for the result.
	_input_rc_pub.publish(rc);
	rc_channels_s c{};
	ASSERT_TRUE(vyr_test::wait_for([&] { return _channels_sub.update(&c) && c.channel_count == 4; }));

	status = vyr_test::run_entry(rc_update_main, "rc_update", "status");
	// Rows count from 0, so RC2_REV shows in row 1 and RC3_MIN in row 2. Four channels were
	// received, so the table ends with row 3.
	EXPECT_NE(status.out.find(" #  MIN  MAX TRIM REV\n"
				  " 0 1000 2000 1500   0\n"
				  " 1 1000 2000 1500   1\n"
				  " 2 1100 2000 1500   0\n"
				  " 3 1000 2000 1500   0\n"), std::string::npos) << status.out;
	EXPECT_EQ(status.out.find(" 4 1000"), std::string::npos) << status.out;
	EXPECT_NE(status.out.find("rc_update: cycle"), std::string::npos) << status.out;
	EXPECT_NE(status.out.find("rc_update: valid data interval"), std::string::npos) << status.out;

	EXPECT_NE(vyr_test::run_entry(rc_update_main, "rc_update", "start").status, 0) << "already running";
	// The module has to be gone before another test runs: left on its queue, it would answer that
	// test's frames too and add its own records to the same topics.
	EXPECT_EQ(stop_rc_update(), 0);
	EXPECT_EQ(RCUpdate::get_instance(), nullptr);
}

} // namespace
