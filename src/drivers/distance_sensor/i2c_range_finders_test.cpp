// The I2C range finders ll40ls, tf02pro, vl53l0x and vl53l1x against their chip models on the
// external I2C bus 1, in test time: identities and limits, what each publishes of the world's
// ground, the readings each drops, and how each recovers or gives up.
#include <drivers/distance_sensor/test_support/range_test_bench.hpp>
#include <sim/chips/lidarlite_model.hpp>
#include <sim/chips/tf02pro_model.hpp>
#include <sim/chips/vl53l0x_model.hpp>
#include <sim/chips/vl53l1x_model.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <math.h>
#include <string>
#include <unistd.h>

namespace
{

using vyr::sim::ChipFault;
using vyr::sim::LidarLiteModel;
using vyr::sim::world;
using vyr_test::perf_value;

// Each test attaches a chip model to bus 1, starts the real shell command and reads back the
// distance records the driver publishes while test time advances. start() returns the first
// record, which is checked for identity and limits; after that a test changes the ground distance
// or the chip's behaviour and lets old measurements drain before it judges new ones. Record rates
// are checked with a margin of one, since a window may begin anywhere within a cycle. Perf
// counters show the drops and resets that leave no record.
class I2CRangeFinders : public vyr_test::RangeTestBench
{
protected:
	void TearDown() override
	{
		// Stops the four drivers whichever one the test used, so a test that ended early leaves
		// none running.
		for (const char *name : {"ll40ls", "tf02pro", "vl53l0x", "vl53l1x"}) {
			command(std::string(name) + " stop");
		}

		RangeTestBench::TearDown();
	}

	void attach(uint8_t address, vyr::I2CDeviceModel *chip)
	{
		// A failed ASSERT leaves only this helper; the calling test goes on.
		ASSERT_EQ(vyr_i2c_model_attach(1, address, chip), 0);
	}

	// Starts the command on the external bus and runs until its first record.
	distance_sensor_s start(const std::string &name)
	{
		// EXPECT is used here because gtest's ASSERT macros cannot be used in a function that
		// returns a value.
		distance_sensor_s r{};
		EXPECT_EQ(start_command(name + " start -X"), 0) << _out << take_log();
		// Throws away what is already queued, so that the record returned is one that arrives
		// after this point, within one second.
		take_records();
		EXPECT_TRUE(next_record(&r, 1000000)) << "no record after the start of " << name;
		return r;
	}

	/* What the driver's work queue prints while run() runs (its stdout is a pipe meanwhile). */
	std::string on_queue_console(const std::function<void()> &run)
	{
		struct Console {
			int pipe[2];
			int saved;
		} console{};

		if (pipe(console.pipe) != 0) {
			ADD_FAILURE() << "no pipe";
			return "";
		}

		// The read loop at the end must stop once the pipe is empty, even if some copy of the
		// write end is still open.
		fcntl(console.pipe[0], F_SETFL, O_NONBLOCK);
		// Runs fn on the driver's queue, because it is the output of that thread that has to be
		// redirected. The item lives on this stack, so wait() must finish before the lambda
		// returns.
		const auto on_queue = [this](void (*fn)(void *), Console * c) {
			vyr::WorkItemSingleShot item(*_wq, fn, c);
			item.ScheduleNow();
			settle();
			item.wait();
		};

		on_queue([](void *arg) {
			Console *c = static_cast<Console *>(arg);
			// The old stdout is duplicated before it is replaced, as it is needed to undo the
			// redirection.
			c->saved = dup(vyr_stdio_fd(VYR_STDOUT));
			const int fds[3] = {-1, c->pipe[1], -1};
			vyr_set_stdio(fds);
		}, &console);
		// Nothing empties the pipe while run() is at work, so the output has to fit into the
		// pipe's buffer.
		run();
		// The queue gets its stdout back before the descriptors are closed below; otherwise it
		// would go on printing into a closed pipe.
		on_queue([](void *arg) {
			const int fds[3] = {-1, static_cast<Console *>(arg)->saved, -1};
			vyr_set_stdio(fds);
		}, &console);
		close(console.saved);
		close(console.pipe[1]);

		std::string text;
		char buf[256];
		ssize_t n;

		while ((n = read(console.pipe[0], buf, sizeof(buf))) > 0) {
			text.append(buf, static_cast<size_t>(n));
		}

		close(console.pipe[0]);
		return text;
	}

	// Takes the device id apart from the low bits up: 3 bits of bus type, 5 of bus number, 8 of
	// address and 8 of device type. An ll40ls at 0x62 on bus 1 has 0x00706209.
	static void expect_device(const distance_sensor_s &r, uint8_t devtype, uint8_t address)
	{
		EXPECT_EQ(r.device_id & 0x7, 1u) << "I2C";
		EXPECT_EQ((r.device_id >> 3) & 0x1f, 1u) << "bus 1";
		EXPECT_EQ((r.device_id >> 8) & 0xff, address);
		EXPECT_EQ((r.device_id >> 16) & 0xff, devtype);
		EXPECT_EQ(r.orientation, distance_sensor_s::ROTATION_DOWNWARD_FACING);
		EXPECT_EQ(r.type, distance_sensor_s::MAV_DISTANCE_SENSOR_LASER);
	}
};

// The same v3 reaches 25 m without a unit id and 35 m with one, so the driver has to read the id
// to set its limit. The 49 lies on the line between peak 135 (quality 0) and peak 234 (quality
// 100): 100 x (184 - 135) / 99, cut to a whole number. The v4 has no quality and reports -1.
TEST_F(I2CRangeFinders, LidarLiteModelsAreToldApartAndSetTheirLimitsAndQuality)
{
	world().set_range(3.2f);

	const struct {
		const char *name;
		LidarLiteModel::Variant variant;
		uint32_t unit_id;
		uint8_t address;
		float max_m;
		int8_t quality; // strength 163, peak 184
	} cases[] = {
		{"v3 without unit id", LidarLiteModel::Variant::v3, 0, 0x62, 25.f, 49},
		{"v3 with unit id", LidarLiteModel::Variant::v3, 0x4711, 0x62, 35.f, 49},
		{"v3 at the other address", LidarLiteModel::Variant::v3, 0, 0x42, 25.f, 49},
		{"v3HP", LidarLiteModel::Variant::v3hp, 0x4711, 0x62, 25.f, 50},
		{"v4", LidarLiteModel::Variant::v4, 0x01020304, 0x62, 10.f, -1},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		LidarLiteModel chip(c.variant, c.unit_id);
		chip.set_strength(163, 184);
		attach(c.address, &chip);
		const distance_sensor_s r = start("ll40ls");
		expect_device(r, 0x70, c.address);
		EXPECT_FLOAT_EQ(r.min_distance, 0.05f);
		EXPECT_FLOAT_EQ(r.max_distance, c.max_m);
		EXPECT_FLOAT_EQ(r.h_fov, 0.008f);
		EXPECT_NEAR(r.current_distance, 3.2f, 1e-4f);
		EXPECT_EQ(r.signal_quality, c.quality);

		// One record per 10 ms cycle: each collects the measurement the one before asked for.
		const size_t n = records_over(200000).size();
		EXPECT_GE(n, 19u);
		EXPECT_LE(n, 21u);
		// The chip model ends with this round, so the driver is stopped and the bus cleared first.
		command("ll40ls stop");
		vyr_bus_models_reset();
	}
}

TEST_F(I2CRangeFinders, LidarLiteGenericQualityFollowsPeakAndStrength)
{
	LidarLiteModel chip;
	attach(LidarLiteModel::kAddress, &chip);
	world().set_range(6.f);
	start("ll40ls");

	// The rows are the edges of the rule. Peaks 135 and 234 give 0 and 100, and peaks of 100 and
	// 255 are held to those limits. A strength of 24 forces 0 however high the peak is, while 25
	// is enough.
	const struct {
		uint8_t strength, peak;
		int8_t quality;
	} cases[] = {
		{100, 135, 0}, {100, 234, 100}, {100, 100, 0}, {24, 234, 0}, {25, 234, 100}, {100, 255, 100},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(std::to_string(c.strength) + "/" + std::to_string(c.peak));
		chip.set_strength(c.strength, c.peak);
		// Three cycles pass and their records are thrown away, so the record checked below was
		// measured with the new strength.
		run_for(30000);
		take_records();
		distance_sensor_s r{};
		ASSERT_TRUE(next_record(&r));
		EXPECT_EQ(r.signal_quality, c.quality);
	}
}

TEST_F(I2CRangeFinders, LidarLiteResetsAfterTwentyZerosInARowWithoutPublishingTheTwentieth)
{
	LidarLiteModel chip;
	attach(LidarLiteModel::kAddress, &chip);
	world().set_range(5.f);
	start("ll40ls");

	// Beyond its reach the chip reads 0 cm. The driver asks for the next measurement as soon as
	// it has collected one, so each change of the ground shows one record late.
	hrt_abstime last_zero = 0;
	// Reads records until it has seen count zeros, skipping other readings, and notes the time of
	// the last zero. The limit of 100 records keeps a driver that never reports zero from hanging
	// the test.
	const auto zeros_until = [&](size_t count) {
		size_t zeros = 0;

		for (int i = 0; i < 100 && zeros < count; i++) {
			distance_sensor_s r{};
			EXPECT_TRUE(next_record(&r));

			if (r.current_distance == 0.f) {
				zeros++;
				last_zero = r.timestamp;
			}
		}

		return zeros;
	};

	// Nineteen zeros, one good reading, nineteen zeros: no reset yet.
	world().set_range(45.f);
	take_records();
	// Stops one short of nineteen: the measurement already under way when the ground comes back to
	// 5 m supplies the last zero.
	EXPECT_EQ(zeros_until(18), 18u);
	world().set_range(5.f);
	distance_sensor_s r{};
	ASSERT_TRUE(next_record(&r));
	EXPECT_EQ(r.current_distance, 0.f) << "the nineteenth";
	ASSERT_TRUE(next_record(&r));
	// This good reading has to restart the driver's count; without that, the nineteen zeros
	// further down would bring on the reset too early.
	EXPECT_NEAR(r.current_distance, 5.f, 1e-4f);
	world().set_range(45.f);
	ASSERT_TRUE(next_record(&r));
	EXPECT_NEAR(r.current_distance, 5.f, 1e-4f);
	EXPECT_EQ(zeros_until(19), 19u);
	EXPECT_EQ(perf_value("ll40ls: zero resets"), 0u);
	EXPECT_EQ(chip.resets(), 0u);

	// The twentieth in a row resets the sensor instead of being published: the next record
	// comes after the reset's 81 ms of pauses, not one 10 ms cycle later.
	ASSERT_TRUE(next_record(&r));
	EXPECT_EQ(perf_value("ll40ls: zero resets"), 1u);
	EXPECT_EQ(chip.resets(), 1u);
	// The gap is the 81 ms of reset pauses plus one 10 ms cycle. A twentieth zero published as
	// usual would leave a gap of about 10 ms.
	EXPECT_GE(r.timestamp - last_zero, 81000u + 10000u);
}

TEST_F(I2CRangeFinders, LidarLiteCountsBusErrorsAndResetsEveryTenth)
{
	LidarLiteModel chip;
	attach(LidarLiteModel::kAddress, &chip);
	world().set_range(2.f);
	start("ll40ls");
	// The fault stays until it is lifted below, so errors pile up past the tenth.
	chip.inject_fault(vyr::BusFault::nack, -1);
	run_for(400000);
	EXPECT_GE(perf_value("ll40ls: comms errors"), 10u);
	EXPECT_GE(perf_value("ll40ls: resets"), 1u);
	// Whole-number division: 23 errors, for example, must have caused 2 resets.
	EXPECT_EQ(perf_value("ll40ls: resets"), perf_value("ll40ls: comms errors") / 10);

	chip.inject_fault(vyr::BusFault::none);
	take_records();
	distance_sensor_s r{};
	ASSERT_TRUE(next_record(&r)) << "records again once the bus works";
	EXPECT_NEAR(r.current_distance, 2.f, 1e-4f);

	EXPECT_EQ(command("ll40ls status"), 0);

	for (const char *text : {"Running on I2C Bus 1, Address 0x62", "ll40ls: read", "ll40ls: comms errors",
				 "ll40ls: resets", "ll40ls: zero resets", "poll interval:  10000"
				}) {
		EXPECT_NE(_out.find(text), std::string::npos) << text << "\n" << _out;
	}

	// The command's dump is printed by the driver's work queue and not by the shell, so it does
	// not appear in _out; the captured console text and the log are searched together.
	const std::string dump = on_queue_console([&] { EXPECT_EQ(settled_command("ll40ls regdump", 1000), 0); })
				 + take_log();
	EXPECT_NE(dump.find("registers"), std::string::npos) << dump;
	EXPECT_NE(dump.find("41:08 "), std::string::npos) << "hardware version 8 of the v3\n" << dump;
	EXPECT_NE(dump.find("67:"), std::string::npos) << dump;
	// Register 67 is the last one dumped.
	EXPECT_EQ(dump.find("68:"), std::string::npos) << dump;
}

TEST_F(I2CRangeFinders, Tf02ProPublishesStrongReadingsBelowItsNoTargetValue)
{
	vyr::sim::Tf02ProModel chip;
	attach(vyr::sim::Tf02ProModel::kAddress, &chip);
	world().set_range(7.25f);
	const distance_sensor_s first = start("tf02pro");
	expect_device(first, 0xE0, 0x10);
	EXPECT_FLOAT_EQ(first.min_distance, 0.1f);
	EXPECT_FLOAT_EQ(first.max_distance, 35.f);
	EXPECT_FLOAT_EQ(first.h_fov, 0.05236f);
	EXPECT_NEAR(first.current_distance, 7.25f, 1e-4f);
	EXPECT_EQ(first.signal_quality, -1);

	const size_t n = records_over(1000000).size();
	EXPECT_GE(n, 9u) << "one measurement every 100 ms";
	EXPECT_LE(n, 11u);

	// The rows sit on both sides of two limits: a strength of 60 is the weakest accepted, and
	// 45,000 mm is the first distance refused. A reading between the 35 m maximum and that value
	// is still published.
	const struct {
		const char *name;
		float range_m;
		int strength;
		bool published;
	} cases[] = {
		{"strength 59", 7.25f, 59, false},
		{"strength 60", 7.25f, 60, true},
		{"45,000 mm", 45.f, 1000, false},
		{"44,999 mm (quality 0 above the maximum)", 44.999f, 1000, true},
		{"no target", 80.f, -1, false},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		world().set_range(c.range_m);
		chip.set_strength(c.strength);
		// More than two measurement periods, so no reading of the previous row is left when the
		// records are cleared.
		run_for(250000);
		take_records();
		// About three measurements fall into this window, so an empty one means that readings were
		// dropped and not merely late.
		const std::vector<distance_sensor_s> records = records_over(300000);
		EXPECT_EQ(!records.empty(), c.published);

		if (c.published && !records.empty()) {
			EXPECT_NEAR(records.back().current_distance, c.range_m, 1e-3f);
		}
	}

	EXPECT_EQ(command("tf02pro status"), 0);
	EXPECT_NE(_out.find("tf02pro: com_err"), std::string::npos) << _out;
	EXPECT_NE(_out.find("tf02pro: read"), std::string::npos) << _out;
}

TEST_F(I2CRangeFinders, Vl53l0xInitialisesItsSpadsAndMeasuresEveryFiftyMilliseconds)
{
	vyr::sim::Vl53l0xModel chip;
	attach(vyr::sim::Vl53l0xModel::kAddress, &chip);
	world().set_range(1.234f);
	const distance_sensor_s first = start("vl53l0x");
	expect_device(first, 0x76, 0x29);
	EXPECT_FLOAT_EQ(first.min_distance, 0.f);
	EXPECT_FLOAT_EQ(first.max_distance, 2.f);
	EXPECT_FLOAT_EQ(first.h_fov, 0.436332f);
	EXPECT_NEAR(first.current_distance, 1.234f, 1e-4f);

	// Aperture SPADs begin at 12 and the chip asked for 5 of them.
	uint8_t map[6] {};
	chip.spad_map(map);
	// SPAD n is bit n % 8 of byte n / 8. SPADs 12 to 15 are the upper half of byte 1, 0xF0, and
	// SPAD 16 is bit 0 of byte 2.
	const uint8_t expected[6] = {0x00, 0xF0, 0x01, 0x00, 0x00, 0x00};

	for (int i = 0; i < 6; i++) {
		EXPECT_EQ(map[i], expected[i]) << "byte " << i;
	}

	EXPECT_EQ(chip.get_register(0x91), vyr::sim::Vl53l0xModel::kStopVariable);
	const size_t n = records_over(500000).size();
	EXPECT_GE(n, 9u);
	EXPECT_LE(n, 11u);
}

TEST_F(I2CRangeFinders, Vl53l1xDropsMinimumRangeFailsAndWalksItsRegionsOfInterest)
{
	vyr::sim::Vl53l1xModel chip;
	attach(vyr::sim::Vl53l1xModel::kAddress, &chip);
	world().set_range(2.5f);
	const distance_sensor_s first = start("vl53l1x");
	expect_device(first, 0x91, 0x29);
	EXPECT_FLOAT_EQ(first.max_distance, 4.f);
	EXPECT_FLOAT_EQ(first.h_fov, 0.471239f);
	EXPECT_NEAR(first.current_distance, 2.5f, 1e-4f);
	EXPECT_EQ(chip.register_value(0x004B), 0x0A) << "long distance mode";
	EXPECT_EQ(chip.register_value(0x0080), 0x33) << "region of interest";

	// 200 ms between measurements: 200 x 256 x 1.075 oscillator ticks.
	const uint32_t period = static_cast<uint32_t>(chip.register_value(0x006C)) << 24 |
				static_cast<uint32_t>(chip.register_value(0x006D)) << 16 |
				static_cast<uint32_t>(chip.register_value(0x006E)) << 8 | chip.register_value(0x006F);
	// The period is stored with the high byte first: 55040 is 0x0000D700, so the four registers
	// hold 00, 00, D7, 00.
	EXPECT_EQ(period, 55040u);
	const size_t n = records_over(1000000).size();
	EXPECT_GE(n, 4u);
	EXPECT_LE(n, 6u);

	// Only 13 is dropped. The row 0x20 | 9 shows that the bits above the low five are ignored:
	// 0x29 counts as 9.
	const struct {
		uint8_t raw;
		bool published;
	} cases[] = {{9, true}, {13, false}, {0x20 | 9, true}, {3, true}, {30, true}};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.raw);
		chip.set_range_status(c.raw);
		run_for(300000);
		// Read after the new status has taken hold, so the comparison below counts the errors of
		// this row alone.
		const uint64_t errors = perf_value("vl53l1x: com_err");
		take_records();
		const std::vector<distance_sensor_s> records = records_over(450000);
		EXPECT_EQ(!records.empty(), c.published);
		EXPECT_EQ(perf_value("vl53l1x: com_err") > errors, !c.published);
	}

	// The centre moves on every 50 ms cycle through the fifteen entries.
	const uint8_t centres[15] = {247, 215, 183, 167, 151, 10, 42, 74, 90, 106, 243, 211, 179, 163, 147};
	const uint32_t writes = chip.roi_writes();
	ASSERT_GE(writes, 16u);
	uint32_t at = 0;

	// Finds the newest write in the table. The fifteen values differ from one another, so the
	// position is unique.
	while (at < 15 && chip.roi_written(writes - 1) != centres[at]) {
		at++;
	}

	ASSERT_LT(at, 15u);

	for (uint32_t back = 1; back < 15; back++) {
		// Walks back through the writes and the table together. Adding 15 keeps the unsigned index
		// from dropping below zero: from position 2, three steps back is (2 + 15 - 3) % 15 = 14,
		// the entry 147.
		EXPECT_EQ(chip.roi_written(writes - 1 - back), centres[(at + 15 - back) % 15]) << back;
	}
}

TEST_F(I2CRangeFinders, ChipsThatNeverFinishTheirFirstMeasurementFailTheStartAfterHalfASecond)
{
	vyr::sim::Vl53l0xModel l0x;
	vyr::sim::Vl53l1xModel l1x;

	// Both pointers of a row name the same object, once as a device to attach and once as a chip
	// that can be given a fault.
	const struct {
		const char *name;
		vyr::I2CDeviceModel *device;
		vyr::sim::ChipModel *chip;
	} cases[] = {{"vl53l0x", &l0x, &l0x}, {"vl53l1x", &l1x, &l1x}};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		attach(0x29, c.device);
		c.chip->set_fault(ChipFault::stop);
		const uint64_t before = vyr_clock_us();
		EXPECT_NE(start_command(std::string(c.name) + " start -X"), 0);
		EXPECT_GE(vyr_clock_us() - before, 500000u);
		// The failed start must leave no instance behind for status to find.
		EXPECT_EQ(command(std::string(c.name) + " status"), -1);
		// Both chips use address 0x29, so the first must be gone before the second is attached.
		vyr_bus_models_reset();
	}
}

} // namespace
