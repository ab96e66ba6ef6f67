// Stream scheduling on a link's loop, the stream catalogue, the modes' default lists and stream
// configuration, on a link object that runs no task (the test clock stands still).
#include "mavlink_main.h"
#include "mavlink_messages.h"
#include "mavlink_mode_defaults.h"

#include <support/platform_environment.h>

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

namespace
{

// Judges stream timing by handing update() made-up times instead of waiting: the fixture takes t0
// from the clock, and a pass is t0 plus an offset. The catalogue tests hold streams_list() against
// a table written out here and build streams by name through create_mavlink_stream(). The
// configuration tests change a link with configure_stream() or configure_streams_to_default() and
// read the outcome back from link.streams(), by way of names() and interval_of(). The last test
// checks how a data rate turns into a loop period.
VYR_TEST_PLATFORM_ENVIRONMENT(1'000'000, true);

// A stream that counts its sends; it has data whenever has_data is set.
class CountingStream : public MavlinkStream
{
public:
	// The interval is in microseconds, so 20000 means 50 Hz; the tests also pass 0 for a disabled
	// stream and -1 for an unlimited one.
	explicit CountingStream(Mavlink *mavlink, int interval, bool constant = false) :
		MavlinkStream(mavlink), _constant(constant)
	{
		set_interval(interval);
	}

	const char *get_name() const override { return "COUNTING"; }
	uint16_t get_id() override { return 9999; }
	bool const_rate() override { return _constant; }
	unsigned get_size() override { return 20; }

	// The value of now at the moment of each successful send, in order, so the tests can measure
	// gaps as well as count.
	std::vector<hrt_abstime> sends;
	bool has_data{true};
	// send() gets no time argument, so the caller sets this to the pass's time before update();
	// otherwise the recorded time would be that of an earlier pass.
	hrt_abstime now{0};

private:
	// The return value tells the base class whether something went out. With false the stream
	// stays due and first_message_sent() stays false, which the no-data test relies on.
	bool send() override
	{
		if (has_data) {
			sends.push_back(now);
		}

		return has_data;
	}

	bool _constant;
};

// Runs the stream on loop passes every period_us (plus the given jitter pattern) for a while.
void run_passes(CountingStream &stream, hrt_abstime start, hrt_abstime end, hrt_abstime period_us,
		const std::vector<int> &jitter_us = {0})
{
	size_t k = 0;

	// The end is exclusive: from t0 + 10000 to t0 + 10000 + 1000000 in steps of 10000 gives
	// exactly 100 passes.
	for (hrt_abstime t = start; t < end; t += period_us, k++) {
		// Jitter is added to the pass's nominal time and does not build up, so the average pass
		// rate stays exact. With a 10000 us period and {0, 2500, 700} the passes come at 10000,
		// 22500 and 30700. The pattern repeats by modulo and must therefore hold at least one
		// entry.
		stream.now = t + jitter_us[k % jitter_us.size()];
		stream.update(stream.now);
	}
}

class StreamTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		// A 10 ms loop: data rate 1000 B/s.
		link.set_data_rate(1000);
		// The thresholds and pass counts in the tests below are worked out for this loop period,
		// so a different one stops the test here.
		ASSERT_EQ(link.get_main_loop_delay(), 10000u);
		// Since the clock stands still, a stream built later in the test body starts counting from
		// this same instant, and offsets from t0 are its exact dt.
		t0 = hrt_absolute_time();
	}

	// Streams keep a pointer to the link. As a fixture member it outlives the streams declared in
	// the test bodies.
	Mavlink link;
	hrt_abstime t0{0};
};

TEST_F(StreamTest, FiftyHertzOnATenMillisecondLoopGoesOutEverySecondPassAndKeepsItsAverage)
{
	CountingStream stream(&link, 20000);
	// A jittery loop: passes come 0 to 2.5 ms late.
	run_passes(stream, t0 + 10000, t0 + 10000 + 100 * 1000000, 10000, {0, 2500, 700, 1900, 0, 300});
	// Also guards front() and back() below, which need a list that is not empty.
	ASSERT_GT(stream.sends.size(), 100u);
	const double seconds = static_cast<double>(stream.sends.back() - stream.sends.front()) / 1e6;
	// n sends enclose n - 1 gaps, hence the minus one. Over 100 s a deadline that drifted with the
	// jitter would show up as a rate off 50 Hz.
	EXPECT_NEAR((stream.sends.size() - 1) / seconds, 50.0, 0.1);

	// Every second pass: the gaps are one or three passes only when jitter moved a deadline.
	int two_pass_gaps = 0;

	for (size_t i = 1; i < stream.sends.size(); i++) {
		const hrt_abstime gap = stream.sends[i] - stream.sends[i - 1];
		// Jitter shifts a gap by at most 2500 us, so a one-pass gap lies in 7500 to 12500 and a
		// three-pass gap in 27500 to 32500. The two bounds admit one to three passes and nothing
		// else.
		EXPECT_GT(gap, 7000u);
		EXPECT_LT(gap, 33000u);
		// Two passes with jitter span 17500 to 22500 us, so this window counts the two-pass gaps
		// and no others.
		two_pass_gaps += gap > 17000 && gap < 23000;
	}

	EXPECT_GT(two_pass_gaps, static_cast<int>(stream.sends.size() * 8 / 10));
}

// Probes both sides of the threshold with one stream: the refused pass must leave its timing
// untouched, and one microsecond more is enough because the comparison is strict.
TEST_F(StreamTest, TheFirstSendWaitsOneIntervalLessTheAllowance)
{
	CountingStream stream(&link, 20000);
	stream.now = t0 + 17000; // dt = 17000: not above the threshold of 20000 - 3000
	stream.update(stream.now);
	EXPECT_TRUE(stream.sends.empty());
	stream.now = t0 + 17001;
	stream.update(stream.now);
	EXPECT_EQ(stream.sends.size(), 1u);
	EXPECT_TRUE(stream.first_message_sent());
}

TEST_F(StreamTest, AStreamFasterThanTheLoopGoesOutAtEveryPass)
{
	CountingStream stream(&link, 100); // 10000 Hz: the threshold is negative
	run_passes(stream, t0 + 10000, t0 + 10000 + 1000000, 10000);
	EXPECT_EQ(stream.sends.size(), 100u);

	CountingStream unlimited(&link, -1);
	run_passes(unlimited, t0 + 10000, t0 + 10000 + 1000000, 10000);
	EXPECT_EQ(unlimited.sends.size(), 100u);
}

// The 5 s gap covers 250 intervals of the fast stream and 5 of the slow one. If a late send moved
// the deadline on by a single interval, the stream would still be overdue, and the second update()
// at the same instant would send again.
TEST_F(StreamTest, AfterAStallEachStreamSendsOnceAndThenKeepsItsRate)
{
	CountingStream fast(&link, 20000);
	CountingStream slow(&link, 1000000);
	run_passes(fast, t0 + 10000, t0 + 2000000, 10000);
	run_passes(slow, t0 + 10000, t0 + 2000000, 10000);
	const size_t fast_before = fast.sends.size();
	const size_t slow_before = slow.sends.size();

	// The loop stalls for 5 s; the first pass after it sends each stream once, not a burst.
	const hrt_abstime resume = t0 + 7000000;
	fast.now = slow.now = resume;
	fast.update(resume);
	fast.update(resume);
	slow.update(resume);
	slow.update(resume);
	EXPECT_EQ(fast.sends.size(), fast_before + 1);
	EXPECT_EQ(slow.sends.size(), slow_before + 1);

	// Then the rate resumes from there.
	run_passes(fast, resume + 10000, resume + 1000000 + 5000, 10000);
	// The minus one takes out the send at resume. The range holds 100 passes of 10 ms, of which a
	// 50 Hz stream uses about 50.
	EXPECT_NEAR(static_cast<double>(fast.sends.size() - fast_before - 1), 50.0, 1.0);
}

// Nineteen passes go by without data although the stream is long due; the first pass with data
// then sends once and makes up for none of the missed intervals.
TEST_F(StreamTest, NoDataMeansNoAdvanceAndDisabledMeansNoSend)
{
	CountingStream stream(&link, 20000);
	stream.has_data = false;
	run_passes(stream, t0 + 10000, t0 + 200000, 10000);
	EXPECT_TRUE(stream.sends.empty());
	EXPECT_FALSE(stream.first_message_sent());
	stream.has_data = true;
	stream.now = t0 + 210000;
	stream.update(stream.now);
	EXPECT_EQ(stream.sends.size(), 1u) << "a stream without data is tried again at the next pass";

	CountingStream disabled(&link, 0);
	run_passes(disabled, t0 + 10000, t0 + 1000000, 10000);
	EXPECT_TRUE(disabled.sends.empty());
	// A request goes straight to send(), whatever the interval.
	EXPECT_TRUE(disabled.request_message());
	EXPECT_EQ(disabled.sends.size(), 1u) << "a disabled stream still answers a request";
}

TEST(StreamCatalogue, EveryRowHasItsNameAndMessageIdInTheFixedOrder)
{
	struct Row {
		const char *name;
		uint16_t id;
	};
	// The order is part of the contract: SERVO_OUTPUT_RAW_0 and SERVO_OUTPUT_RAW_1 share id 36,
	// and a lookup by id returns the earlier row. A stream added to the catalogue needs its row at
	// the same place here, and the count below has to follow.
	static const Row expected[] = {
		{"HEARTBEAT", 0}, {"STATUSTEXT", 253}, {"COMMAND_LONG", 76}, {"SYS_STATUS", 1}, {"BATTERY_STATUS", 147},
		{"BATTERY_INFO", 372}, {"HIGHRES_IMU", 105}, {"SCALED_IMU", 26}, {"SCALED_IMU2", 116}, {"SCALED_IMU3", 129},
		{"SCALED_PRESSURE", 29}, {"SCALED_PRESSURE2", 137}, {"SCALED_PRESSURE3", 143}, {"ACTUATOR_OUTPUT_STATUS", 375},
		{"ATTITUDE", 30}, {"ATTITUDE_QUATERNION", 31}, {"VFR_HUD", 74}, {"GPS_GLOBAL_ORIGIN", 49}, {"GPS_RAW_INT", 24},
		{"GPS2_RAW", 124}, {"SYSTEM_TIME", 2}, {"TIME_ESTIMATE_TO_TARGET", 380}, {"TIMESYNC", 111},
		{"GLOBAL_POSITION_INT", 33}, {"LANDING_TARGET", 149}, {"LOCAL_POSITION_NED", 32}, {"MAG_CAL_REPORT", 192},
		{"ODOMETRY", 331}, {"ESTIMATOR_STATUS", 230}, {"VIBRATION", 241}, {"AUTOPILOT_STATE_FOR_GIMBAL_DEVICE", 286},
		{"GIMBAL_DEVICE_ATTITUDE_STATUS", 285}, {"GIMBAL_MANAGER_INFORMATION", 280}, {"GIMBAL_DEVICE_INFORMATION", 283},
		{"GIMBAL_MANAGER_STATUS", 281}, {"GIMBAL_DEVICE_SET_ATTITUDE", 284}, {"HOME_POSITION", 242},
		{"HYGROMETER_SENSOR", 12920}, {"SERVO_OUTPUT_RAW_0", 36}, {"SERVO_OUTPUT_RAW_1", 36},
		{"HIL_ACTUATOR_CONTROLS", 93}, {"POSITION_TARGET_GLOBAL_INT", 87}, {"POSITION_TARGET_LOCAL_NED", 85},
		{"ATTITUDE_TARGET", 83}, {"RC_CHANNELS", 65}, {"MANUAL_CONTROL", 69}, {"OPTICAL_FLOW_RAD", 106},
		{"NAMED_VALUE_FLOAT", 251}, {"DEBUG", 254}, {"DEBUG_VECT", 250}, {"DEBUG_FLOAT_ARRAY", 350},
		{"NAV_CONTROLLER_OUTPUT", 62}, {"CAMERA_TRIGGER", 112}, {"CAMERA_IMAGE_CAPTURED", 263},
		{"DISTANCE_SENSOR", 132}, {"EXTENDED_SYS_STATE", 245}, {"ALTITUDE", 141}, {"ADSB_VEHICLE", 246},
		{"WIND_COV", 231}, {"MOUNT_ORIENTATION", 265}, {"HIGH_LATENCY2", 235}, {"HIL_STATE_QUATERNION", 115},
		{"PING", 4}, {"ORBIT_EXECUTION_STATUS", 360}, {"OBSTACLE_DISTANCE", 330}, {"OPEN_DRONE_ID_BASIC_ID", 12900},
		{"OPEN_DRONE_ID_LOCATION", 12901}, {"OPEN_DRONE_ID_SYSTEM", 12904}, {"OPEN_DRONE_ID_ARM_STATUS", 12918},
		{"ESC_INFO", 290}, {"ESC_STATUS", 291}, {"AUTOPILOT_VERSION", 148}, {"PROTOCOL_VERSION", 300},
		{"FLIGHT_INFORMATION", 264}, {"FUEL_STATUS", 371}, {"GPS_STATUS", 25}, {"LINK_NODE_STATUS", 8},
		{"STORAGE_INFORMATION", 261}, {"COMPONENT_INFORMATION", 395}, {"COMPONENT_METADATA", 397}, {"RAW_RPM", 339},
		{"EFI_STATUS", 225}, {"GPS_RTCM_DATA", 233}, {"UAVIONIX_ADSB_OUT_CFG", 10001}, {"UAVIONIX_ADSB_OUT_DYNAMIC", 10002},
		{"AVAILABLE_MODES", 435}, {"CURRENT_MODE", 436},
	};
	size_t count = 0;
	const StreamListItem *list = streams_list(&count);
	// Fatal on purpose, as the loop indexes both lists with the same i.
	ASSERT_EQ(count, sizeof(expected) / sizeof(expected[0]));
	ASSERT_EQ(count, 87u);

	Mavlink link;

	for (size_t i = 0; i < count; i++) {
		SCOPED_TRACE(expected[i].name);
		EXPECT_STREQ(list[i].name, expected[i].name);
		EXPECT_EQ(list[i].id, expected[i].id);

		// Every row makes a stream with the row's own name and id.
		MavlinkStream *stream = create_mavlink_stream(list[i].name, &link);
		ASSERT_NE(stream, nullptr);
		EXPECT_STREQ(stream->get_name(), list[i].name);
		EXPECT_EQ(stream->get_id(), list[i].id);
		// The caller owns what create_mavlink_stream() returns. The checks before this are
		// non-fatal once the pointer is known, so the delete is reached even when a name or id
		// differs.
		delete stream;
	}

	EXPECT_EQ(create_mavlink_stream("GLOBAL_POSITION", &link), nullptr) << "not in the catalogue";
	EXPECT_EQ(create_mavlink_stream(nullptr, &link), nullptr);
	EXPECT_STREQ(get_stream_name(36), "SERVO_OUTPUT_RAW_0") << "the first row of a shared id";
	EXPECT_STREQ(get_stream_name(111), "TIMESYNC");
	EXPECT_EQ(get_stream_name(12345), nullptr);
}

// A size is the payload plus the 12 bytes of MAVLink 2 framing: 9 + 12 = 21 for HEARTBEAT, 14 + 12
// = 26 for PING.
TEST(StreamCatalogue, StreamSizesAreTheWireSizesOfTheirMessages)
{
	struct Case {
		const char *name;
		unsigned size;
	};
	// Streams whose size does not depend on data being there.
	const Case cases[] = {
		{"HEARTBEAT", 21}, {"STATUSTEXT", 66}, {"SYS_STATUS", 55}, {"ATTITUDE", 40}, {"ATTITUDE_QUATERNION", 60},
		{"HIL_ACTUATOR_CONTROLS", 93}, {"PING", 26}, {"TIMESYNC", 30}, {"SYSTEM_TIME", 24}, {"LINK_NODE_STATUS", 48},
		{"STORAGE_INFORMATION", 73}, {"AUTOPILOT_VERSION", 90}, {"PROTOCOL_VERSION", 34}, {"EXTENDED_SYS_STATE", 14},
		{"CURRENT_MODE", 21}, {"ESTIMATOR_STATUS", 54}, {"FLIGHT_INFORMATION", 44}, {"COMMAND_LONG", 0},
		{"AVAILABLE_MODES", 0}, {"SERVO_OUTPUT_RAW_0", 0}, {"ACTUATOR_OUTPUT_STATUS", 0},
	};
	Mavlink link;

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		MavlinkStream *stream = create_mavlink_stream(c.name, &link);
		ASSERT_NE(stream, nullptr);
		EXPECT_EQ(stream->get_size(), c.size);
		delete stream;
	}
}

// The stream names of a link's list, in order.
std::vector<std::string> names(Mavlink &link)
{
	std::vector<std::string> out;

	for (MavlinkStream *s : link.streams()) {
		out.push_back(s->get_name());
	}

	return out;
}

int interval_of(Mavlink &link, const char *name)
{
	for (MavlinkStream *s : link.streams()) {
		if (strcmp(s->get_name(), name) == 0) {
			return s->get_interval();
		}
	}

	// A value that no configured interval in these tests takes; 0 and -1 would not do, since they
	// mean disabled and unlimited.
	return -1000;
}

TEST(StreamConfiguration, RatesBecomeIntervalsAndRateZeroRemovesOrAddsDisabled)
{
	Mavlink link;
	EXPECT_EQ(link.configure_stream("ATTITUDE", 15.0f), 0);
	EXPECT_EQ(interval_of(link, "ATTITUDE"), 66666) << "1000000 / 15, truncated";
	EXPECT_EQ(link.configure_stream("ATTITUDE", -1.0f), 0);
	EXPECT_EQ(interval_of(link, "ATTITUDE"), -1) << "unlimited";
	EXPECT_EQ(link.configure_stream("PING", 0.3f), 0);
	EXPECT_EQ(interval_of(link, "PING"), 3333333);

	EXPECT_EQ(link.configure_stream("NO_SUCH_STREAM", 5.0f), 0) << "an unknown name changes nothing";
	// Comparing the whole list checks the order too: new streams go to the end.
	EXPECT_EQ(names(link), (std::vector<std::string> {"ATTITUDE", "PING"}));

	EXPECT_EQ(link.configure_stream("ATTITUDE", 0.0f), 0);
	EXPECT_EQ(names(link), (std::vector<std::string> {"PING"})) << "rate 0 removes a stream in the list";
	EXPECT_EQ(link.configure_stream("TIMESYNC", 0.0f), 0);
	EXPECT_EQ(names(link), (std::vector<std::string> {"PING", "TIMESYNC"})) << "and adds one that is not";
	// The added stream sits in the list with interval 0, so it sends nothing by itself but can
	// still answer a request.
	EXPECT_EQ(interval_of(link, "TIMESYNC"), 0);
}

TEST(StreamConfiguration, ModeDefaultsFollowTheModesListsInOrder)
{
	struct Case {
		int mode;
		size_t listed;     // entries of the mode's list
		size_t catalogued; // of them in the catalogue (GLOBAL_POSITION and GNSS_INTEGRITY are not)
	};
	const Case cases[] = {
		{0, 53, 51}, {1, 0, 0}, {2, 58, 57}, {3, 18, 18}, {4, 0, 0}, {5, 62, 61}, {6, 1, 1}, {7, 11, 11}, {8, 43, 43},
		{9, 42, 42}, {10, 2, 2}, {11, 53, 51}, {12, 2, 2}, {13, 42, 41}, {14, 5, 5},
	};
	size_t catalogue_count = 0;
	const StreamListItem *catalogue = streams_list(&catalogue_count);

	for (const Case &c : cases) {
		SCOPED_TRACE(c.mode);
		// A mode's defaults come in two parts, so one mode can put entries of its own ahead of
		// another mode's list. Mode 8 is such a case: one entry plus 42 makes its 43.
		ModeDefaults d;
		ASSERT_TRUE(mode_stream_defaults(c.mode, &d));
		EXPECT_EQ(d.first_count + d.second_count, c.listed);
		size_t catalogued = 0;

		for (size_t part = 0; part < 2; part++) {
			const StreamDefault *list = part == 0 ? d.first : d.second;
			const size_t n = part == 0 ? d.first_count : d.second_count;

			for (size_t i = 0; i < n; i++) {
				for (size_t k = 0; k < catalogue_count; k++) {
					if (strcmp(list[i].name, catalogue[k].name) == 0) {
						catalogued++;
						break;
					}
				}
			}
		}

		// configure_stream() returns 0 for an unknown name, so a misspelt default would vanish
		// without an error; here it lowers the count.
		EXPECT_EQ(catalogued, c.catalogued);
	}

	ModeDefaults d;
	// Modes run from 0 to 14; the values just outside on both sides are refused.
	EXPECT_FALSE(mode_stream_defaults(15, &d));
	EXPECT_FALSE(mode_stream_defaults(-1, &d));
	// EXTVISION is HIGHRES_IMU unlimited and then the EXTVISIONMIN list.
	ASSERT_TRUE(mode_stream_defaults(8, &d));
	EXPECT_STREQ(d.first[0].name, "HIGHRES_IMU");
	EXPECT_EQ(d.first[0].rate, kUnlimited);
	EXPECT_STREQ(d.second[0].name, "TIMESYNC");
}

TEST(StreamConfiguration, DefaultsOfOneStreamRestoreOrRemoveIt)
{
	Mavlink link;
	// Without a name the whole list of the link's mode is applied. The 51 names expected below
	// agree with the 51 catalogued entries of mode 0 above.
	ASSERT_EQ(link.configure_streams_to_default(), 0); // NORMAL
	const std::vector<std::string> normal = names(link);
	// The NORMAL list in its order, less the names the catalogue does not hold (GLOBAL_POSITION,
	// GNSS_INTEGRITY).
	EXPECT_EQ(normal, (std::vector<std::string> {"ADSB_VEHICLE", "ALTITUDE", "ATTITUDE", "ATTITUDE_QUATERNION",
			"ATTITUDE_TARGET", "AVAILABLE_MODES", "BATTERY_STATUS", "CAMERA_IMAGE_CAPTURED", "CURRENT_MODE",
			"DISTANCE_SENSOR", "EFI_STATUS", "ESC_INFO", "ESC_STATUS", "ESTIMATOR_STATUS", "EXTENDED_SYS_STATE",
			"GIMBAL_DEVICE_ATTITUDE_STATUS", "GIMBAL_DEVICE_SET_ATTITUDE", "GIMBAL_MANAGER_STATUS",
			"GLOBAL_POSITION_INT", "GPS2_RAW", "GPS_GLOBAL_ORIGIN", "GPS_RAW_INT", "GPS_STATUS", "HOME_POSITION",
			"HYGROMETER_SENSOR", "LOCAL_POSITION_NED", "MOUNT_ORIENTATION", "NAV_CONTROLLER_OUTPUT",
			"OBSTACLE_DISTANCE", "OPEN_DRONE_ID_LOCATION", "OPEN_DRONE_ID_SYSTEM", "OPEN_DRONE_ID_ARM_STATUS",
			"ORBIT_EXECUTION_STATUS", "PING", "POSITION_TARGET_GLOBAL_INT", "POSITION_TARGET_LOCAL_NED", "RAW_RPM",
			"RC_CHANNELS", "SCALED_PRESSURE", "SERVO_OUTPUT_RAW_0", "SYS_STATUS", "TIME_ESTIMATE_TO_TARGET",
			"VFR_HUD", "VIBRATION", "WIND_COV", "DEBUG", "DEBUG_FLOAT_ARRAY", "DEBUG_VECT", "NAMED_VALUE_FLOAT",
			"LINK_NODE_STATUS", "FUEL_STATUS"
						      }));

	link.configure_stream("ATTITUDE", 50.0f);
	EXPECT_EQ(interval_of(link, "ATTITUDE"), 20000);
	EXPECT_EQ(link.configure_streams_to_default("ATTITUDE"), 0);
	EXPECT_EQ(interval_of(link, "ATTITUDE"), 66666) << "back to the mode's 15 Hz";

	link.configure_stream("TIMESYNC", 10.0f);
	EXPECT_EQ(link.configure_streams_to_default("TIMESYNC"), 0);
	EXPECT_EQ(interval_of(link, "TIMESYNC"), -1000) << "not a default of NORMAL: removed";

	link.configure_stream("HEARTBEAT", 2.0f);
	EXPECT_EQ(link.configure_streams_to_default("HEARTBEAT"), 0);
	// HEARTBEAT is not in the NORMAL list either, but it keeps the 2 Hz just set instead of being
	// dropped like TIMESYNC.
	EXPECT_EQ(interval_of(link, "HEARTBEAT"), 500000) << "HEARTBEAT is never removed";
}

TEST(LinkRates, LoopPeriodFollowsTheDataRate)
{
	struct Case {
		int datarate;
		unsigned delay_us;
	};
	// The values fit 10000000 / data rate, held between 1500 and 10000 us: 1200 gives 8333, 2880
	// gives 3472, and 500 would give 20000 but is capped. A rate of 0 yields the lower bound and
	// must not be divided by.
	const Case cases[] = {
		{100000, 1500}, {57600 / 20, 3472}, {1200, 8333}, {500, 10000}, {0, 1500}, {10000000, 1500},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.datarate);
		EXPECT_EQ(Mavlink::main_loop_delay_for(c.datarate), c.delay_us);
	}
}

} // namespace
