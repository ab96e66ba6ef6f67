// The ThoneFlow-3901U frame parser, and the thoneflow driver reading frames from the far end of a
// serial port held by the test (real clock): records, resynchronisation, the shell command.
#include "thoneflow_parser.h"

#include <drivers/distance_sensor/test_support/serial_test_bench.hpp>
#include <vEDO/topics/sensor_optical_flow.h>

#include <gtest/gtest.h>

#include <math.h>
#include <vector>

// Checks the frame parser on its own, then the running driver behind its shell command. Parser
// keeps the state that thoneflow_parse() needs between bytes, so a test can feed byte lists and
// compare the frames and the end state. ThoneflowTest starts the driver through thoneflow_main,
// sends the same kFrame bytes into the port and polls sensor_optical_flow until a record arrives.
// The driver is stopped before the bench is torn down. vyrflow_main is tried last, for its usage
// text and failing status.
extern "C" int thoneflow_main(int argc, char *argv[]);
extern "C" int vyrflow_main(int argc, char *argv[]);

namespace
{

// Behind the header 0xFE and the length 0x04 come two little-endian 16-bit counts, 0x0010 = 16 and
// 0xFFF0 = -16, which the tests expect as 0.02816 and -0.02816. The checksum 0xFF equals the low
// byte of the sum of the four count bytes: 0x10 + 0x00 + 0xF0 + 0xFF = 0x1FF. Then follow the
// quality, 0x64 = 100, and the footer 0xAA.
const std::vector<uint8_t> kFrame{0xFE, 0x04, 0x10, 0x00, 0xF0, 0xFF, 0xFF, 0x64, 0xAA};

struct Parser {
	uint8_t buf[5] {};
	unsigned index{0};
	THONEFLOW_PARSE_STATE state{THONEFLOW_PARSE_STATE0_UNSYNC};
	std::vector<sensor_optical_flow_s> frames;

	// The members carry the place within a frame from one call to the next, while r starts empty
	// on each call. A frame counts when the parser returns 1.
	void feed(const std::vector<uint8_t> &bytes)
	{
		sensor_optical_flow_s r{};

		for (uint8_t b : bytes) {
			if (thoneflow_parse(b, buf, &index, &state, &r) == 1) {
				frames.push_back(r);
			}
		}
	}
};

TEST(ThoneflowParser, FramesResynchroniseAndFollowBackToBack)
{
	std::vector<uint8_t> bad_checksum = kFrame;
	bad_checksum[6] = 0xFE;
	std::vector<uint8_t> bad_footer = kFrame;
	bad_footer[8] = 0xAB;
	std::vector<uint8_t> bad_length = kFrame;
	bad_length[1] = 0x05;
	std::vector<uint8_t> two = kFrame;
	two.insert(two.end(), kFrame.begin(), kFrame.end());
	std::vector<uint8_t> after_bad = bad_checksum;
	after_bad.insert(after_bad.end(), kFrame.begin(), kFrame.end());

	const struct {
		const char *name;
		std::vector<uint8_t> bytes;
		size_t frames;
		THONEFLOW_PARSE_STATE end_state;
	} cases[] = {
		{"one frame", kFrame, 1, THONEFLOW_PARSE_STATE9_FOOTER},
		{"wrong checksum", bad_checksum, 0, THONEFLOW_PARSE_STATE0_UNSYNC},
		{"wrong footer", bad_footer, 0, THONEFLOW_PARSE_STATE0_UNSYNC},
		{"wrong length", bad_length, 0, THONEFLOW_PARSE_STATE0_UNSYNC},
		{"back to back", two, 2, THONEFLOW_PARSE_STATE9_FOOTER},
		{"a good frame after a bad one", after_bad, 1, THONEFLOW_PARSE_STATE9_FOOTER},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		Parser p;
		p.feed(c.bytes);
		ASSERT_EQ(p.frames.size(), c.frames);
		EXPECT_EQ(p.state, c.end_state);

		for (const sensor_optical_flow_s &r : p.frames) {
			EXPECT_NEAR(r.pixel_flow[0], 0.02816f, 1e-6f);
			EXPECT_NEAR(r.pixel_flow[1], -0.02816f, 1e-6f);
			EXPECT_EQ(r.quality, 100);
		}
	}

	// The second frame's header, arriving in the footer state, leads straight to the length byte.
	Parser p;
	p.feed(kFrame);
	p.feed({0xFE});
	EXPECT_EQ(p.state, THONEFLOW_PARSE_STATE1_HEADER);
}

class ThoneflowTest : public vyr_test::SerialTestBench
{
protected:
	void TearDown() override
	{
		vyr_test::run_entry(thoneflow_main, "thoneflow", "stop");
		SerialTestBench::TearDown();
	}

	vEDO::Subscription _flow_sub{ORB_ID(sensor_optical_flow)};
};

TEST_F(ThoneflowTest, FramesFromThePortArePublishedAndCutFramesCompleteLater)
{
	// Empties the subscription, so that the records gathered below come from this start of the
	// driver.
	take<sensor_optical_flow_s>(_flow_sub);
	const vyr_test::CommandResult r = vyr_test::run_entry(thoneflow_main, "thoneflow", "-d /dev/ttyS2 start");
	ASSERT_EQ(r.status, 0) << r.out;

	vyr_serial_line line{};
	ASSERT_EQ(vyr_serial_port_line(kPort, &line), 0);
	EXPECT_EQ(line.ispeed, 19200u);

	send(kFrame);
	std::vector<sensor_optical_flow_s> got;
	ASSERT_TRUE(vyr_test::wait_for([&] {
		for (const auto &f : take<sensor_optical_flow_s>(_flow_sub)) { got.push_back(f); }
		return !got.empty();
	}));
	const sensor_optical_flow_s &f = got.front();
	EXPECT_NEAR(f.pixel_flow[0], 0.02816f, 1e-6f);
	EXPECT_NEAR(f.pixel_flow[1], -0.02816f, 1e-6f);
	EXPECT_EQ(f.quality, 100);
	EXPECT_EQ(f.integration_timespan_us, 10526u);
	EXPECT_FLOAT_EQ(f.max_flow_rate, 7.4f);
	EXPECT_FLOAT_EQ(f.min_ground_distance, 0.08f);
	// isinf() holds for minus infinity too, so the sign is checked as well.
	EXPECT_TRUE(isinf(f.max_ground_distance) && f.max_ground_distance > 0.f);
	EXPECT_EQ(f.device_id, 0u);
	EXPECT_GE(f.timestamp, f.timestamp_sample);

	// A frame with a wrong checksum publishes nothing; a frame sent in two pieces does, once.
	std::vector<uint8_t> bad = kFrame;
	bad[6] = 0x00;
	send(bad);
	send(std::vector<uint8_t>(kFrame.begin(), kFrame.begin() + 4));
	// Waiting until the port is empty keeps the two pieces apart in the driver's reads: the
	// header, length and first count have to be kept until the last five bytes arrive.
	ASSERT_TRUE(port_drained()) << "the driver took the first piece";
	EXPECT_TRUE(take<sensor_optical_flow_s>(_flow_sub).empty());
	send(std::vector<uint8_t>(kFrame.begin() + 4, kFrame.end()));
	got.clear();
	ASSERT_TRUE(vyr_test::wait_for([&] {
		for (const auto &x : take<sensor_optical_flow_s>(_flow_sub)) { got.push_back(x); }
		return !got.empty();
	}));
	EXPECT_EQ(got.size(), 1u);
	EXPECT_EQ(got.front().quality, 100);
}

TEST_F(ThoneflowTest, TheCommandsTexts)
{
	struct Step {
		const char *words;
		int status;
		const char *text; // in the output or the log
	};
	// The steps run in order and build on each other: the first start with a path succeeds, the
	// same words then return 1, and the stop has to come before the start on ttyS9 can fail for
	// its port.
	const Step steps[] = {
		{"start", -1, "Please specify device path!"},
		{"-x start", -1, "Unknown option!"},
		{"stop", -1, "driver not running"},
		{"status", 0, "driver not running"},
		{"", -1, "unrecognized command"},
		{"-d /dev/ttyS2 start", 0, nullptr},
		{"-d /dev/ttyS2 start", 1, "already started"},
		{"info", 0, "Using port '/dev/ttyS2'"},
		{"status", 0, "thoneflow: com err"},
		{"stop", 0, "driver stopped"},
		{"-d /dev/ttyS9 start", -1, "driver start failed"},
	};

	for (const Step &s : steps) {
		SCOPED_TRACE(s.words);
		const vyr_test::CommandResult r = vyr_test::run_entry(thoneflow_main, "thoneflow", s.words);
		EXPECT_EQ(r.status, s.status);

		if (s.text != nullptr) {
			const std::string all = r.out + take_log();
			EXPECT_NE(all.find(s.text), std::string::npos) << all;
		}
	}

	const vyr_test::CommandResult v = vyr_test::run_entry(vyrflow_main, "vyrflow", "start");
	EXPECT_EQ(v.status, -1);
	EXPECT_NE(v.out.find("vyrflow"), std::string::npos);
	// vyrflow.cpp passes the address as 0x42; the usage shows it in decimal, 4 * 16 + 2 = 66.
	EXPECT_NE(v.out.find("I2C address\n                 default: 66"), std::string::npos) << "0x42\n" << v.out;
}

} // namespace
