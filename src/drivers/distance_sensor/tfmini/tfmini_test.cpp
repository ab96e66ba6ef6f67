// The tfmini driver reading frames from the far end of a serial port held by the test (real
// clock): the published record, frames without a distance, frames cut between reads, the shell
// command.
#include <drivers/distance_sensor/test_support/serial_test_bench.hpp>
#include <vEDO/topics/distance_sensor.h>

#include <gtest/gtest.h>

#include <vector>

extern "C" int tfmini_main(int argc, char *argv[]);

namespace
{

std::vector<uint8_t> frame(uint16_t cm)
{
	std::vector<uint8_t> f{0x59, 0x59, static_cast<uint8_t>(cm & 0xff), static_cast<uint8_t>(cm >> 8), 0x2C, 0x01, 0, 7};
	unsigned sum = 0;

	for (uint8_t b : f) {
		sum += b;
	}

	f.push_back(static_cast<uint8_t>(sum));
	return f;
}

class TfminiTest : public vyr_test::SerialTestBench
{
protected:
	void SetUp() override
	{
		SerialTestBench::SetUp();
		take<distance_sensor_s>(_sub);
	}

	void TearDown() override
	{
		vyr_test::run_entry(tfmini_main, "tfmini", "stop");
		SerialTestBench::TearDown();
	}

	// Records until one came (or the deadline).
	std::vector<distance_sensor_s> wait_records()
	{
		std::vector<distance_sensor_s> got;
		vyr_test::wait_for([&] {
			for (const auto &r : take<distance_sensor_s>(_sub)) { got.push_back(r); }
			return !got.empty();
		});
		return got;
	}

	vEDO::Subscription _sub{ORB_ID(distance_sensor)};
};

TEST_F(TfminiTest, FramesArePublishedWithTheModelsLimitsAndBrokenOnesAreNot)
{
	const vyr_test::CommandResult r = vyr_test::run_entry(tfmini_main, "tfmini", "start -d /dev/ttyS2");
	ASSERT_EQ(r.status, 0) << r.out;
	vyr_serial_line line{};
	ASSERT_EQ(vyr_serial_port_line(kPort, &line), 0);
	EXPECT_EQ(line.ispeed, 115200u);
	EXPECT_TRUE(line.raw);

	send(frame(523));
	std::vector<distance_sensor_s> got = wait_records();
	ASSERT_EQ(got.size(), 1u);
	const distance_sensor_s &d = got.front();
	EXPECT_FLOAT_EQ(d.current_distance, 5.23f);
	EXPECT_EQ(d.signal_quality, -1);
	EXPECT_EQ(d.device_id, 5u | (2u << 3) | (0x97u << 16)) << "serial bus 2, type 0x97";
	EXPECT_FLOAT_EQ(d.min_distance, 0.4f);
	EXPECT_FLOAT_EQ(d.max_distance, 12.f);
	EXPECT_FLOAT_EQ(d.h_fov, 0.0401426f);
	EXPECT_FLOAT_EQ(d.v_fov, 0.0401426f);
	EXPECT_EQ(d.orientation, distance_sensor_s::ROTATION_DOWNWARD_FACING);

	// No return (0xFFFF) and a broken checksum publish nothing.
	std::vector<uint8_t> broken = frame(400);
	broken[8] ^= 0x10;
	send(frame(0xFFFF));
	send(broken);
	ASSERT_TRUE(port_drained());
	// The driver may still be between its read and its publication: one more frame marks the end.
	send(frame(77));
	got = wait_records();
	ASSERT_FALSE(got.empty());
	EXPECT_FLOAT_EQ(got.front().current_distance, 0.77f) << "nothing from the two frames before it";

	// A frame cut between reads completes with its second piece.
	const std::vector<uint8_t> f = frame(1000);
	send(std::vector<uint8_t>(f.begin(), f.begin() + 5));
	ASSERT_TRUE(port_drained());
	EXPECT_TRUE(take<distance_sensor_s>(_sub).empty());
	send(std::vector<uint8_t>(f.begin() + 5, f.end()));
	got = wait_records();
	ASSERT_EQ(got.size(), 1u);
	EXPECT_FLOAT_EQ(got.front().current_distance, 10.f);
}

TEST_F(TfminiTest, ModelsSetTheirLimits)
{
	const struct {
		int32_t hw;
		float min_m, max_m, fov;
	} cases[] = {{2, 0.3f, 50.f, 0.f}, {3, 0.3f, 100.f, 0.f}};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.hw);
		set_param("SENS_TFMINI_HW", c.hw);
		ASSERT_EQ(vyr_test::run_entry(tfmini_main, "tfmini", "start -d /dev/ttyS2").status, 0);
		send(frame(3000));
		// The topic still holds the earlier driver's last record, and a subscriber can see it
		// once more when this driver advertises the topic again: the frame's own record counts.
		distance_sensor_s d{};
		ASSERT_TRUE(vyr_test::wait_for([&] {
			for (const auto &r : take<distance_sensor_s>(_sub)) {
				if (r.current_distance == 30.f) { d = r; }
			}

			return d.current_distance == 30.f;
		}));
		EXPECT_FLOAT_EQ(d.min_distance, c.min_m);
		EXPECT_FLOAT_EQ(d.max_distance, c.max_m);
		EXPECT_FLOAT_EQ(d.h_fov, c.fov);
		EXPECT_EQ(vyr_test::run_entry(tfmini_main, "tfmini", "stop").status, 0);
	}

	set_param("SENS_TFMINI_HW", 4);
	EXPECT_EQ(vyr_test::run_entry(tfmini_main, "tfmini", "start -d /dev/ttyS2").status, -1);
	EXPECT_NE(take_log().find("invalid HW model 4."), std::string::npos);
}

TEST_F(TfminiTest, TheCommandsTexts)
{
	struct Step {
		const char *words;
		int status;
		const char *text; // in the output or the log
	};
	const Step steps[] = {
		{"status", -1, "driver not running"},
		{"stop", -1, "driver not running"},
		{"-x start", -1, "Unknown option!"},
		{"", -1, "unrecognized command"},
		{"start -d /dev/ttyS2", 0, nullptr},
		{"start -d /dev/ttyS2", 0, "already started"},
		{"status", 0, "Using port '/dev/ttyS2'"},
		{"status", 0, "tfmini: com_err"},
		{"stop", 0, "stopping driver"},
		{"start -d /dev/ttyS7", -1, "driver start failed"},
	};

	for (const Step &s : steps) {
		SCOPED_TRACE(s.words);
		const vyr_test::CommandResult r = vyr_test::run_entry(tfmini_main, "tfmini", s.words);
		EXPECT_EQ(r.status, s.status);

		if (s.text != nullptr) {
			const std::string all = r.out + take_log();
			EXPECT_NE(all.find(s.text), std::string::npos) << all;
		}
	}
}

} // namespace
