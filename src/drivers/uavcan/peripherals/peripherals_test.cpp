// The node's peripheral senders, heard by a library node on the bus: arming status and safety
// state from actuator_armed records, beeps from tune requests (and none with the buzzer's circuit
// breaker engaged), the status light's colours and the arming-driven lights.
#include "../listener_test_support.hpp"
#include "rgbled.hpp"

#include <ardupilot/indication/SafetyState.hpp>
#include <lib/circuit_breaker/circuit_breaker.h>
#include <lib/tunes/tunes.h>
#include <lib/uavcan/codec/scalar.hpp>
#include <uavcan/equipment/indication/BeepCommand.hpp>
#include <uavcan/equipment/indication/LightsCommand.hpp>
#include <uavcan/equipment/safety/ArmingStatus.hpp>
#include <vEDO/Publication.hpp>
#include <vEDO/topics/actuator_armed.h>
#include <vEDO/topics/led_control.h>
#include <vEDO/topics/tune_control.h>

#include <support/platform_environment.h>

VYR_TEST_PLATFORM_ENVIRONMENT(1'000'000, true);

namespace
{

using namespace uavcan_node_test;
using ardupilot::indication::SafetyState;
using uavcan::equipment::indication::BeepCommand;
using uavcan::equipment::indication::LightsCommand;
using uavcan::equipment::indication::RGB565;
using uavcan::equipment::safety::ArmingStatus;

// The field order matters: the tests fill this with bare braces, so {false, true, false, false}
// means prearmed only.
struct Armed {
	bool armed;
	bool prearmed;
	bool lockdown;
	bool kill;
};

class UavcanPeripheralsTest : public NodeFixture
{
protected:
	void TearDown() override
	{
		// Leaves a disarmed record as the last one published, so that an armed or killed state
		// from a test body does not stay behind on the topic.
		publish_armed({false, false, false, false});
		NodeFixture::TearDown();
	}

	void publish_armed(const Armed &a)
	{
		actuator_armed_s record{};
		record.timestamp = hrt_absolute_time();
		record.armed = a.armed;
		record.prearmed = a.prearmed;
		record.lockdown = a.lockdown;
		record.kill = a.kill;
		_armed_pub.publish(record);
	}

	vEDO::Publication<actuator_armed_s> _armed_pub{ORB_ID(actuator_armed)};
	vEDO::Publication<tune_control_s> _tune_pub{ORB_ID(tune_control)};
	vEDO::Publication<led_control_s> _led_pub{ORB_ID(led_control)};
};

TEST_F(UavcanPeripheralsTest, ArmingStatusAndSafetyStateFollowEachNewArmedRecord)
{
	struct Row {
		const char *name;
		Armed armed;
		uint8_t arming_status;
		uint8_t safety_state;
	};
	// Lockdown and kill change the arming status alone. The safety state looks only at armed or
	// prearmed, so it stays at 255 in those rows and drops to 0 in the last one.
	const Row rows[] = {
		{"armed", {true, false, false, false}, 255, 255},
		{"armed in lockdown", {true, false, true, false}, 0, 255},
		{"armed and killed", {true, false, false, true}, 0, 255},
		{"prearmed only", {false, true, false, false}, 0, 255},
		{"disarmed", {false, false, false, false}, 0, 0},
	};

	Peer &listener = add_peer(60);
	Recorder<ArmingStatus> arming(listener.node);
	Recorder<SafetyState> safety(listener.node);
	// Arming status is sent only with this parameter set, and it has to be set before the node
	// starts. The safety state needs no parameter, as the next test shows.
	set_int("UAVCAN_PUB_ARM", 1);
	start_node(5);
	step(200000);

	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		arming.got.clear();
		safety.got.clear();
		publish_armed(row.armed);
		// 150 ms holds at least one 100 ms check of the topic. A second check inside the window
		// finds no new record, so exactly one message of each type is expected.
		step(150000);
		ASSERT_EQ(arming.got.size(), 1U);
		ASSERT_EQ(safety.got.size(), 1U);
		EXPECT_EQ(arming.got[0].msg.status, row.arming_status);
		EXPECT_EQ(safety.got[0].msg.status, row.safety_state);
	}

	// No new record: nothing. Records every 10 ms: at most one message per 100 ms.
	arming.got.clear();
	safety.got.clear();
	step(500000);
	EXPECT_TRUE(arming.got.empty());
	EXPECT_TRUE(safety.got.empty());

	// 100 records 10 ms apart last 1 s, which is ten 100 ms periods. The bounds of 9 and 11 leave
	// room for where the timer's phase falls against the loop.
	for (int i = 0; i < 100; i++) {
		publish_armed({i % 2 == 0, false, false, false});
		step(10000);
	}

	EXPECT_LE(arming.got.size(), 11U);
	EXPECT_GE(arming.got.size(), 9U);
	EXPECT_EQ(safety.got.size(), arming.got.size());
}

TEST_F(UavcanPeripheralsTest, ArmingStatusOnlyWhenAskedFor)
{
	Peer &listener = add_peer(60);
	Recorder<ArmingStatus> arming(listener.node);
	Recorder<SafetyState> safety(listener.node);
	// Published before the node exists: the sender's first check must still find this record,
	// which accounts for the single safety message expected below.
	publish_armed({true, false, false, false});
	start_node(5);
	step(300000);
	EXPECT_TRUE(arming.got.empty());
	EXPECT_EQ(safety.got.size(), 1U);
}

// A duration or frequency as the 16-bit float on the wire gives it back.
float as_half(float value)
{
	return uavcan::halfToFloat(uavcan::floatToHalf(value, true));
}

TEST_F(UavcanPeripheralsTest, TuneNotesBecomeBeepsWithTheirSilences)
{
	Peer &listener = add_peer(60);
	Recorder<BeepCommand> beeps(listener.node);
	start_node(5);
	step(50000);

	// A custom tone: one beep.
	tune_control_s tone{};
	tone.timestamp = hrt_absolute_time();
	tone.tune_id = tune_control_s::TUNE_ID_STOP;
	tone.frequency = 2000;
	tone.duration = 100000;
	tone.silence = 50000;
	tone.volume = tune_control_s::VOLUME_LEVEL_DEFAULT;
	_tune_pub.publish(tone);
	// 400 ms is well past the 100 ms tone and its 50 ms silence, so a tone that wrongly repeated
	// would show up as a second beep.
	step(400000);
	ASSERT_EQ(beeps.got.size(), 1U);
	// 2000 fits a 16-bit float exactly and is compared as it is, while 0.1 does not and has to be
	// rounded the same way first.
	EXPECT_EQ(beeps.got[0].msg.frequency, 2000.f);
	EXPECT_EQ(beeps.got[0].msg.duration, as_half(0.1f));

	// A built-in tune: the notes Tunes gives, each after the previous note and its silence.
	beeps.got.clear();
	tune_control_s tune{};
	tune.timestamp = hrt_absolute_time();
	tune.tune_id = tune_control_s::TUNE_ID_NOTIFY_POSITIVE;
	tune.volume = tune_control_s::VOLUME_LEVEL_DEFAULT;
	tune.tune_override = true;
	_tune_pub.publish(tune);

	// A second player, built with the same arguments as the beep controller's own and given the
	// same request, supplies the expected notes. The test therefore does not depend on the tune's
	// contents, only on it having at least two notes.
	Tunes reference(4, Tunes::NoteMode::NORMAL, 4, 120);
	ASSERT_EQ(reference.set_control(tune), Tunes::ControlResult::Success);
	struct Note {
		unsigned frequency, duration, silence;
	};
	std::vector<Note> notes;
	Note n{};

	while (reference.get_next_note(n.frequency, n.duration, n.silence) == Tunes::Status::Continue) {
		notes.push_back(n);
	}

	ASSERT_GE(notes.size(), 2U);
	step(2000000);
	ASSERT_EQ(beeps.got.size(), notes.size());

	for (size_t i = 0; i < notes.size(); i++) {
		SCOPED_TRACE(i);
		EXPECT_EQ(beeps.got[i].msg.frequency, as_half(float(notes[i].frequency)));
		EXPECT_EQ(beeps.got[i].msg.duration, as_half(float(notes[i].duration) * 1e-6f));

		if (i > 0) {
			// The note and its silence are two separate waits, and each ends on a 10 ms tick
			// strictly after its time. A 100 ms note with 50 ms of silence can thus take 110 + 60
			// = 170 ms, 20 ms over the 150 ms due and inside the 25 ms allowed.
			const uint64_t gap = beeps.got[i].at_us - beeps.got[i - 1].at_us;
			const uint64_t due = notes[i - 1].duration + notes[i - 1].silence;
			EXPECT_GE(gap, due);
			EXPECT_LE(gap, due + 25000) << "within a few 10 ms periods of being due";
		}
	}
}

TEST_F(UavcanPeripheralsTest, NoBeepsWithTheBuzzerCircuitBreakerEngaged)
{
	// The beep controller reads the breaker once, in init(), so the parameter has to be in place
	// before the node starts.
	set_int("CBRK_BUZZER", CBRK_BUZZER_KEY);
	Peer &listener = add_peer(60);
	Recorder<BeepCommand> beeps(listener.node);
	start_node(5);

	tune_control_s tune{};
	tune.timestamp = hrt_absolute_time();
	tune.tune_id = tune_control_s::TUNE_ID_STARTUP;
	tune.volume = tune_control_s::VOLUME_LEVEL_DEFAULT;
	tune.tune_override = true;
	_tune_pub.publish(tune);
	step(1500000);
	EXPECT_TRUE(beeps.got.empty());
}

RGB565 rgb(uint8_t r, uint8_t g, uint8_t b)
{
	RGB565 c;
	c.red = r;
	c.green = g;
	c.blue = b;
	return c;
}

::testing::AssertionResult same_color(const RGB565 &a, const RGB565 &b)
{
	if (a.red == b.red && a.green == b.green && a.blue == b.blue) {
		return ::testing::AssertionSuccess();
	}

	return ::testing::AssertionFailure() << "(" << int(a.red) << ", " << int(a.green) << ", " << int(a.blue) << ") != ("
	       << int(b.red) << ", " << int(b.green) << ", " << int(b.blue) << ")";
}

TEST(UavcanLightColours, LedColoursAndBrightnessInFiveSixFiveBits)
{
	struct Row {
		uint8_t color;
		uint8_t brightness;
		RGB565 expected;
	};
	// Full scale is 31 for red and blue and 63 for green. Colours mixed from two channels get
	// about half of that in each, and white about a third: 31 / 3 gives 10 and 63 / 3 gives 21.
	// The bare 42 must come out dark, like COLOR_OFF.
	const Row rows[] = {
		{led_control_s::COLOR_RED, 255, rgb(31, 0, 0)},
		{led_control_s::COLOR_GREEN, 255, rgb(0, 63, 0)},
		{led_control_s::COLOR_BLUE, 128, rgb(0, 0, 16)},
		{led_control_s::COLOR_YELLOW, 255, rgb(15, 31, 0)},
		{led_control_s::COLOR_AMBER, 255, rgb(15, 31, 0)},
		{led_control_s::COLOR_PURPLE, 255, rgb(15, 0, 15)},
		{led_control_s::COLOR_CYAN, 255, rgb(0, 31, 15)},
		{led_control_s::COLOR_WHITE, 255, rgb(10, 21, 10)},
		{led_control_s::COLOR_WHITE, 0, rgb(0, 0, 0)},
		{led_control_s::COLOR_OFF, 255, rgb(0, 0, 0)},
		{42, 255, rgb(0, 0, 0)},
	};

	for (const Row &row : rows) {
		SCOPED_TRACE(::testing::Message() << "colour " << int(row.color) << " at " << int(row.brightness));
		EXPECT_TRUE(same_color(UavcanRGBController::led_color_to_rgb565(row.color, row.brightness), row.expected));
	}

	// Here green peaks at 62, twice the other channels, not at 63. At 128 the red share is 31 x
	// 128 / 255 = 15.56 and 15 is expected, whereas the LED table above expects 16 for blue at the
	// same brightness.
	EXPECT_TRUE(same_color(UavcanRGBController::brightness_to_rgb565(255), rgb(31, 62, 31)));
	EXPECT_TRUE(same_color(UavcanRGBController::brightness_to_rgb565(128), rgb(15, 31, 15)));
	EXPECT_TRUE(same_color(UavcanRGBController::brightness_to_rgb565(0), rgb(0, 0, 0)));
}

TEST_F(UavcanPeripheralsTest, LightsFollowTheStatusLedAndTheArmingState)
{
	Peer &listener = add_peer(60);
	Recorder<LightsCommand> lights(listener.node);
	start_node(5);
	step(200000);

	// The status LED white at full brightness: light 0 alone.
	lights.got.clear();
	led_control_s led{};
	led.timestamp = hrt_absolute_time();
	led.led_mask = 0xFF;
	led.color = led_control_s::COLOR_WHITE;
	led.mode = led_control_s::MODE_ON;
	led.priority = led_control_s::MAX_PRIORITY;
	_led_pub.publish(led);
	step(100000);
	ASSERT_EQ(lights.got.size(), 1U);
	ASSERT_EQ(lights.got[0].msg.commands.size(), 1U);
	EXPECT_EQ(lights.got[0].msg.commands[0].light_id, 0);
	EXPECT_TRUE(same_color(lights.got[0].msg.commands[0].color, rgb(10, 21, 10)));
	EXPECT_EQ(lights.got[0].priority, uavcan::TransferPriority::Lowest.get());

	// Modes at their defaults: anti-collision 2, strobe 1, navigation 3, landing 0.
	const RGB565 on = rgb(31, 62, 31);
	const RGB565 off = rgb(0, 0, 0);
	struct Row {
		const char *name;
		Armed armed;
		RGB565 anti_collision, strobe, navigation, landing;
	};
	// The rows spell out the modes: 0 is never on, 1 only when armed, 2 when prearmed or armed,
	// and 3 in every state. The first row also shows that a new disarmed record brings a message.
	const Row rows[] = {
		{"disarmed", {false, false, false, false}, off, off, on, off},
		{"prearmed", {false, true, false, false}, on, off, on, off},
		{"armed", {true, false, false, false}, on, on, on, off},
	};

	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		lights.got.clear();
		publish_armed(row.armed);
		step(100000);
		ASSERT_EQ(lights.got.size(), 1U);
		// This refers into the recorder's vector, so it is valid only until the clear() at the top
		// of the next pass.
		const auto &cmds = lights.got[0].msg.commands;
		ASSERT_EQ(cmds.size(), 4U);
		// The commands come in the order anti-collision, strobe, navigation, landing, which is not
		// the numeric order of the ids. The colours below must be listed in the same order.
		const uint8_t ids[] = {246, 248, 247, 254};
		const RGB565 colors[] = {row.anti_collision, row.strobe, row.navigation, row.landing};

		for (unsigned i = 0; i < 4; i++) {
			SCOPED_TRACE(i);
			EXPECT_EQ(cmds[i].light_id, ids[i]);
			EXPECT_TRUE(same_color(cmds[i].color, colors[i]));
		}
	}

	// Nothing new: nothing sent.
	lights.got.clear();
	step(500000);
	EXPECT_TRUE(lights.got.empty());
}

TEST_F(UavcanPeripheralsTest, LightModesComeFromTheirParameters)
{
	// Each light gets a mode different from its default, and the four together cover all modes
	// from 0 to 3. They are set before the node starts.
	set_int("UAVCAN_LGT_ANTCL", 0);
	set_int("UAVCAN_LGT_STROB", 3);
	set_int("UAVCAN_LGT_NAV", 1);
	set_int("UAVCAN_LGT_LAND", 2);
	Peer &listener = add_peer(60);
	Recorder<LightsCommand> lights(listener.node);
	start_node(5);
	step(200000);

	lights.got.clear();
	publish_armed({false, true, false, false});
	step(100000);
	ASSERT_EQ(lights.got.size(), 1U);
	const auto &cmds = lights.got[0].msg.commands;
	// Stops the test here if the count is wrong, because the loop below indexes four entries.
	ASSERT_EQ(cmds.size(), 4U);
	// Prearmed (state 2): on for modes 2 and 3.
	const uint8_t brightness_red[] = {0, 31, 0, 31};

	// Red alone is enough to tell on from off, since full brightness gives 31 there and zero
	// brightness gives 0. Strobe (mode 3) and landing (mode 2) are lit; navigation (mode 1) would
	// need the vehicle armed.
	for (unsigned i = 0; i < 4; i++) {
		EXPECT_EQ(cmds[i].color.red, brightness_red[i]) << i;
	}
}

} // namespace
