// The SPI optical-flow sensors paw3902, paa3905 and pmw3901 against their chip models on the
// external SPI4 of a board variant, in test time: the flow of the world in radians, the lighting
// modes and their switching, the frames that are dropped, and the integration window.
#include "test_support/flow_board_variant.hpp"

#include <drivers/imu/test_support/imu_test_bench.hpp>
#include <drivers/optical_flow/paw3902/PAW3902.hpp>
#include <sim/chips/pixart_flow_models.hpp>
#include <vEDO/topics/log_message.h>
#include <vEDO/topics/sensor_optical_flow.h>
#include <vyr/tim_model.h>
#include <vyr_common/log.h>
#include <vyr_common/workqueue/WorkItemSingleShot.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <math.h>
#include <string>
#include <vector>

namespace
{

using vyr::sim::PixartFlowModel;
using vyr::sim::world;
using vyr_test::FlowPins;
using vyr_test::perf_value;
using ChipMode = PixartFlowModel::Mode;

// Radians in one count of the PAW3902 and PAA3905. A forced motion of 12 counts is thus expected
// as 12 x 0.0021319448 = 0.02558 rad.
constexpr float kPixArtRadPerCount = 0.0021319448f;
constexpr float kPmwRadPerCount = 0.0025974025f;
// Light in which the PAW3902 stays in low light: the bright mode's shutter saturates with a dark
// image, the low-light one stays between 3000 and 8189.
constexpr float kLowLightLux = 10.f;

// Runs each driver in test time against a chip model the test itself owns. A test attaches its
// chip and sets the world before start(), then lets time pass and takes the records. Both
// subscriptions are drained in SetUp(), so what a test takes later comes from its own run.
class SpiFlowSensors : public vyr_test::ImuTestBench
{
protected:
	void SetUp() override
	{
		ImuTestBench::SetUp();
		_wq = &vyr::wq_configurations::SPI4;
		vyr_log_initialize();
		take_log();
		take_records();
	}

	// Stops all three drivers by name, whichever the test started. The results are ignored because
	// at least two of the commands usually find nothing running.
	void TearDown() override
	{
		for (const char *name : {"paw3902", "paa3905", "pmw3901"}) {
			command(std::string(name) + " stop");
		}

		ImuTestBench::TearDown();
	}

	// A void helper because ASSERT_* can only return from a void function; a failure here ends the
	// helper and marks the test failed, but the test body goes on.
	void attach(vyr::SPIDeviceModel *chip)
	{
		ASSERT_EQ(vyr_spi_model_attach(4, FlowPins::external, chip), 0);
	}

	// On failure the command's output and the log lines are printed, as the exit code alone does
	// not tell why a start was refused.
	void start(const std::string &line)
	{
		ASSERT_EQ(start_command(line), 0) << _out << take_log();
	}

	std::vector<sensor_optical_flow_s> take_records() { return vyr_test::take_all<sensor_optical_flow_s>(_flow_sub); }

	std::vector<sensor_optical_flow_s> records_over(uint64_t us)
	{
		return ImuTestBench::records_over<sensor_optical_flow_s>(_flow_sub, us);
	}

	/* Runs until the chip has given n more bursts (frames), the records published meanwhile. */
	std::vector<sensor_optical_flow_s> frames(PixartFlowModel &chip, uint32_t n)
	{
		std::vector<sensor_optical_flow_s> records;
		// Counted from the bursts already given, so calls can follow one another: frames(chip, 9)
		// and then frames(chip, 1) make exactly ten.
		const uint32_t until = chip.bursts() + n;

		// The 500 us step is well below the 3968 us frame, so the loop stops on the wanted burst
		// and does not run past it. The 2000 steps cap the wait at one second of test time if the
		// chip is no longer read.
		for (int i = 0; i < 2000 && chip.bursts() < until; i++) {
			run_for(500);
			const std::vector<sensor_optical_flow_s> step = take_records();
			records.insert(records.end(), step.begin(), step.end());
		}

		// Equality catches both a chip that stopped being read and a step that let more than one
		// burst through; the tests of the ten-frame limit rely on the exact count.
		EXPECT_EQ(chip.bursts(), until);
		return records;
	}

	/* Runs until the chip is in that mode and the driver reads it again (at most limit_us). */
	bool reaches(PixartFlowModel &chip, ChipMode mode, uint64_t limit_us = 2000000)
	{
		// Polls in steps of 1 ms, 2000 of them by default. Once the mode is seen, five more frames
		// go by, which is more than the three thrown away after a reset, so the caller gets frames
		// of the new mode.
		for (uint64_t t = 0; t < limit_us; t += 1000) {
			run_for(1000);

			if (chip.mode() == mode) {
				frames(chip, 5);
				return true;
			}
		}

		return false;
	}

	std::string take_log() { return vyr_test::take_log_lines(_log_sub); }

	static void expect_record_of(const sensor_optical_flow_s &r, uint8_t devtype)
	{
		// The id is checked by its fields: bus type in bits 0 to 2, bus number in bits 3 to 7,
		// device type in bits 16 to 23. Type 180 on SPI bus 4 gives 0xB40022 when bits 8 to 15,
		// which are not checked, are zero.
		EXPECT_EQ(r.device_id & 0x7, 2u) << "SPI";
		EXPECT_EQ((r.device_id >> 3) & 0x1f, 4u) << "bus 4";
		EXPECT_EQ((r.device_id >> 16) & 0xff, devtype);
		EXPECT_FALSE(r.delta_angle_available);
		EXPECT_FALSE(r.distance_available);
	}

	vEDO::Subscription _flow_sub{ORB_ID(sensor_optical_flow)};
	vEDO::Subscription _log_sub{ORB_ID(log_message)};
};

TEST_F(SpiFlowSensors, Paw3902PublishesTheWorldsFlowInLowLightAfterItsStart)
{
	vyr::sim::Paw3902Model chip;
	attach(&chip);
	world().set_surface(150, kLowLightLux);
	start("paw3902 -S start");
	// Leaves time for the reset, the configuration and the first frames, so that the counts below
	// describe a finished start: one reset and one entry into low light.
	run_for(50000);
	EXPECT_EQ(chip.resets(), 1u);
	EXPECT_EQ(chip.mode(), ChipMode::low_light);
	EXPECT_EQ(perf_value("paw3902: mode change low light (1)"), 1u);

	world().set_flow(0.5f, -0.25f);
	// Drops the records made before the flow was set; they would otherwise be part of the
	// one-second sum.
	take_records();
	const std::vector<sensor_optical_flow_s> records = records_over(1000000);
	ASSERT_GE(records.size(), 100u) << "frames every 3968 us, most with motion";
	float sum_x = 0.f;
	float sum_y = 0.f;
	const sensor_optical_flow_s *moving = nullptr;

	// At 0.5 rad/s a frame of 3968 us covers 0.00198 rad, about 0.93 of a count, so some records
	// carry no x flow. The sums take all of them, while the field checks below use the last one
	// that moved.
	for (const sensor_optical_flow_s &r : records) {
		sum_x += r.pixel_flow[0];
		sum_y += r.pixel_flow[1];
		moving = r.pixel_flow[0] != 0.f ? &r : moving;
	}

	// One second of flow, to a count.
	EXPECT_NEAR(sum_x, 0.5f, kPixArtRadPerCount);
	EXPECT_NEAR(sum_y, -0.25f, kPixArtRadPerCount);
	ASSERT_NE(moving, nullptr);
	const sensor_optical_flow_s &r = *moving;
	expect_record_of(r, 180);
	EXPECT_EQ(r.quality, 150);
	EXPECT_EQ(r.mode, sensor_optical_flow_s::MODE_LOWLIGHT);
	EXPECT_EQ(r.integration_timespan_us, 7936u);
	EXPECT_FLOAT_EQ(r.max_flow_rate, 7.4f);
	EXPECT_FLOAT_EQ(r.min_ground_distance, 0.08f);
	EXPECT_TRUE(isinf(r.max_ground_distance));
	EXPECT_EQ(r.error_count, 0u);

	EXPECT_EQ(command("paw3902 status"), 0);

	// The status must list these counters by name even where nothing has been counted, so only the
	// names are looked for and not the values.
	for (const char *text : {"paw3902: bad register", "paw3902: bad transfer", "paw3902: reset",
				 "paw3902: false motion report", "paw3902: mode change bright (0)",
				 "paw3902: mode change super low light (2)"
				}) {
		EXPECT_NE(_out.find(text), std::string::npos) << text << "\n" << _out;
	}
}

TEST_F(SpiFlowSensors, Paw3902FollowsTheLightThroughItsModes)
{
	vyr::sim::Paw3902Model chip;
	attach(&chip);
	world().set_flow(0.2f, 0.f);

	// Each step is reached from the one before it, so the order matters: low light is entered from
	// the start, from bright and from super low light. The two outer modes are entered once each,
	// which the counters at the end rely on.
	const struct {
		float lux;
		ChipMode mode;
		uint8_t record_mode;
		uint32_t timespan_us;
	} steps[] = {
		{kLowLightLux, ChipMode::low_light, sensor_optical_flow_s::MODE_LOWLIGHT, 7936},
		{1000.f, ChipMode::bright, sensor_optical_flow_s::MODE_BRIGHT, 7936},
		{kLowLightLux, ChipMode::low_light, sensor_optical_flow_s::MODE_LOWLIGHT, 7936},
		{2.f, ChipMode::super_low_light, sensor_optical_flow_s::MODE_SUPER_LOWLIGHT, 20000},
		{12.f, ChipMode::low_light, sensor_optical_flow_s::MODE_LOWLIGHT, 7936},
	};

	// The light is set before the start so that the first step already matches the mode the driver
	// starts in and adds no reset to the count.
	world().set_surface(150, steps[0].lux);
	start("paw3902 -S start");

	for (const auto &s : steps) {
		SCOPED_TRACE(s.lux);
		world().set_surface(150, s.lux);
		ASSERT_TRUE(reaches(chip, s.mode));
		take_records();
		const std::vector<sensor_optical_flow_s> records = frames(chip, 10);
		ASSERT_FALSE(records.empty());
		// The last record is the one judged, as it is the furthest from the mode change.
		EXPECT_EQ(records.back().mode, s.record_mode);
		EXPECT_EQ(records.back().integration_timespan_us, s.timespan_us);
	}

	EXPECT_EQ(perf_value("paw3902: mode change super low light (2)"), 1u);
	EXPECT_EQ(perf_value("paw3902: mode change bright (0)"), 1u);
	EXPECT_EQ(chip.resets(), 5u) << "the start and each of the four changes";
}

TEST_F(SpiFlowSensors, Paw3902SwitchesModeOnlyAfterTenFramesInARow)
{
	vyr::sim::Paw3902Model chip;
	attach(&chip);
	world().set_surface(150, 1000.f);
	start("paw3902 -S start");
	ASSERT_TRUE(reaches(chip, ChipMode::bright));

	// Bright: shutter 8190 and raw data sum 50 ask for low light.
	chip.force_exposure(8190, 50);
	uint32_t resets = chip.resets();
	// One frame short of the limit: the mode and the reset count must both be unchanged, so that a
	// limit of nine would show up here.
	frames(chip, 9);
	EXPECT_EQ(chip.mode(), ChipMode::bright) << "nine frames";
	EXPECT_EQ(chip.resets(), resets);
	frames(chip, 1);
	chip.force_exposure(5000, 100); // neither way in low light
	// The reset and the new configuration take some time after the tenth frame, hence the wait
	// before the mode is read.
	run_for(20000);
	EXPECT_EQ(chip.resets(), resets + 1) << "the tenth resets the chip";
	EXPECT_EQ(chip.mode(), ChipMode::low_light);
	// Two entries: the one at the start and the one just forced.
	EXPECT_EQ(perf_value("paw3902: mode change low light (1)"), 2u);

	// Low light: shutter 2999 asks for bright, 3000 clears the count.
	const struct {
		const char *name;
		int32_t shutter;
		uint32_t count;
	} steps[] = {
		{"nine frames towards bright", 2999, 9},
		{"one frame between", 3000, 1},
		{"nine more towards bright", 2999, 9},
	};

	run_for(50000); // the three frames after the reset are thrown away
	resets = chip.resets();

	// Eighteen frames ask for bright here, but never ten in a row. If the single frame at 3000 did
	// not clear the count, the first frame of the third step would already be the tenth and would
	// reset the chip.
	for (const auto &s : steps) {
		SCOPED_TRACE(s.name);
		chip.force_exposure(s.shutter, 100);
		frames(chip, s.count);
		EXPECT_EQ(chip.mode(), ChipMode::low_light);
		EXPECT_EQ(chip.resets(), resets);
	}

	// The shutter is still forced to 2999, so this frame follows the nine of the last step.
	frames(chip, 1);
	run_for(20000);
	EXPECT_EQ(chip.mode(), ChipMode::bright) << "the tenth in a row";
	EXPECT_EQ(chip.resets(), resets + 1);
}

TEST_F(SpiFlowSensors, Paw3902DropsPoorFramesAndKeepsStillnessQuiet)
{
	vyr::sim::Paw3902Model chip;
	attach(&chip);
	world().set_surface(150, kLowLightLux);
	start("paw3902 -S start");
	run_for(50000);

	// No motion, nothing changing: a zero-flow record at most every 20 ms, of quality 0.
	take_records();
	std::vector<sensor_optical_flow_s> records = records_over(200000);
	// At one record per 20 ms at most, 200 ms hold about ten; six leaves room for frames that do
	// not fall on the 20 ms mark.
	ASSERT_GE(records.size(), 6u);

	for (size_t i = 0; i < records.size(); i++) {
		EXPECT_EQ(records[i].pixel_flow[0], 0.f);
		// Quality is 0 although the surface is set to 150: a still record does not carry the
		// surface's quality.
		EXPECT_EQ(records[i].quality, 0);

		if (i > 0) {
			EXPECT_GE(records[i].timestamp_sample - records[i - 1].timestamp_sample, 20000u);
		}
	}

	// A surface without texture: nothing is published, and the failures reset the chip.
	const uint32_t resets = chip.resets();
	world().set_surface(0, kLowLightLux);
	// Lets the frames taken from the old surface pass before the drain, so the 200 ms that follow
	// contain textureless frames alone. They hold about 50 frames, far more than the failures
	// needed for a reset.
	run_for(10000);
	take_records();
	EXPECT_TRUE(records_over(200000).empty()) << "no record of a SQUAL 0 frame";
	EXPECT_GT(chip.resets(), resets) << "more than ten bad frames in a row";
}

TEST_F(SpiFlowSensors, Paw3902TurnsTheFlowByTheYawOption)
{
	vyr::sim::Paw3902Model chip;
	attach(&chip);
	world().set_surface(150, kLowLightLux);

	// The chip always moves along its own x axis, so x and y are the direction in which that
	// motion must come out: 90 degrees turns it into +y, 180 degrees into -x.
	const struct {
		const char *option;
		float x, y; // per count of dx
	} cases[] = {
		{"", 1.f, 0.f},
		{"-Y 90 ", 0.f, 1.f},
		{"-Y 180 ", -1.f, 0.f},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.option);
		// The chip is shared by the cases, so the motion forced by the previous one is removed
		// before the driver starts again.
		chip.clear_forced_motion();
		// Each non-empty option ends in a space, which keeps it apart from -S in the joined
		// command line.
		start(std::string("paw3902 ") + c.option + "-S start");
		run_for(50000);

		if (c.option[0] != '\0') {
			EXPECT_NE(take_log().find("using yaw rotation"), std::string::npos);
		}

		chip.force_motion(12, 0);
		// Two frames pass and are dropped, so the records checked hold the forced 12 counts and
		// not motion from before.
		frames(chip, 2);
		take_records();
		const std::vector<sensor_optical_flow_s> records = frames(chip, 3);
		ASSERT_FALSE(records.empty());
		EXPECT_NEAR(records.back().pixel_flow[0], c.x * 12 * kPixArtRadPerCount, 1e-6f);
		EXPECT_NEAR(records.back().pixel_flow[1], c.y * 12 * kPixArtRadPerCount, 1e-6f);
		// Ends this instance so that the next case starts one with its own yaw option.
		command("paw3902 stop");
	}

	// A yaw of 360 must be refused by the command itself, with a non-zero result.
	EXPECT_NE(command("paw3902 -Y 360 -S start"), 0);
}

TEST_F(SpiFlowSensors, Paw3902WithAMotionLineTakesTheInterruptsTimeAndFallsBackToPolling)
{
	constexpr uint32_t kMotionPin = VYR_GPIO_INPUT | VYR_GPIO_PULLUP | VYR_GPIO_PORTD | VYR_GPIO_PIN(14);
	ASSERT_EQ(vyr_gpio_config(kMotionPin), 0);
	vyr::sim::Paw3902Model chip;
	attach(&chip);
	world().set_surface(150, kLowLightLux);

	// A board whose external flow sensor has its motion line wired: built as the start would.
	BusCLIArguments cli{false, true};
	cli.default_spi_frequency = PixArtFlow::SPI_SPEED;
	cli.bus_option = I2CSPIBusOption::SPIExternal;
	cli.custom1 = -1;
	PAW3902 *driver = nullptr;
	{
		BusInstanceIterator iterator("paw3902", cli, PixArt_PAW3902::DEVTYPE);
		ASSERT_TRUE(iterator.next());
		I2CSPIDriverConfig config(cli, iterator, vyr::wq_configurations::SPI4);
		// Set before the driver is constructed, since the constructor is what receives the
		// configuration. This is what makes the driver wait for the line instead of polling.
		config.drdy_gpio = kMotionPin;
		driver = new PAW3902(config);
	}
	// The result is atomic because the work queue writes it and the test thread reads it. It
	// begins at -1000, so an init() that never ran cannot pass for success.
	struct Start {
		PAW3902 *driver;
		std::atomic<int> result{-1000};
	} start_args{driver};
	// init() is run on the SPI4 work queue, the one the driver was configured with, and not on the
	// test thread.
	vyr::WorkItemSingleShot starter(vyr::wq_configurations::SPI4, [](void *arg) {
		Start *s = static_cast<Start *>(arg);
		s->result = s->driver->init();
	}, &start_args);
	starter.ScheduleNow();
	settle();
	// The result is read only after the work item has finished; start_args lives on this stack and
	// must outlast the callback.
	starter.wait();
	ASSERT_EQ(start_args.result, 0);

	// Configured, the driver waits for the line (a back-up run a second later).
	run_for(50000);
	ASSERT_EQ(chip.mode(), ChipMode::low_light);
	// Polling would give about 25 bursts in the next 100 ms (100000 / 3968), while the back-up run
	// lies beyond them, so an unchanged count shows that the line is in use.
	const uint32_t bursts = chip.bursts();
	run_for(100000);
	EXPECT_EQ(chip.bursts(), bursts) << "no polling while the line is in use";

	// Each falling edge reads a frame at once, stamped with the edge's time.
	chip.force_motion(20, 0);
	take_records();

	for (int i = 0; i < 6; i++) {
		SCOPED_TRACE(i);
		run_for(3000);
		// Test time stands still between this reading and the falling edge, which is why the
		// record's timestamp can be compared for equality.
		const hrt_abstime edge = hrt_absolute_time();
		vyr_gpio_model_set_input(kMotionPin, false);
		// Raised again at once so that the next round has a falling edge to make.
		vyr_gpio_model_set_input(kMotionPin, true);
		settle();
		const std::vector<sensor_optical_flow_s> records = take_records();

		if (i >= 3) { // the first three frames after the start are thrown away
			ASSERT_EQ(records.size(), 1u);
			EXPECT_EQ(records[0].timestamp_sample, edge);
			EXPECT_NEAR(records[0].pixel_flow[0], 20 * kPixArtRadPerCount, 1e-6f);
		}
	}

	// The edges came 3 ms apart, each well inside the 20 ms back-up time, so no run was started by
	// the back-up.
	EXPECT_EQ(perf_value("paw3902: no motion interrupt"), 0u);

	// The line goes quiet: the 20 ms back-up run reads the chip and counts the missing interrupt.
	const uint32_t before = chip.bursts();
	// 19 ms after the last edge is still too early for the back-up and 21 ms is just past it; the
	// following back-up would be due only at about 40 ms, so exactly one burst is added.
	run_for(19000, 100);
	EXPECT_EQ(chip.bursts(), before);
	run_for(2000, 100);
	EXPECT_EQ(chip.bursts(), before + 1);
	EXPECT_EQ(perf_value("paw3902: no motion interrupt"), 1u);

	// Pending runs are cancelled and a run in progress is left to finish before the object is
	// deleted; a later run would use freed memory.
	driver->ScheduleClear();
	settle();
	delete driver;
	vyr_gpio_setevent(kMotionPin, false, false, false, nullptr, nullptr);
}

// Here the chip picks the mode by itself and the driver reads it from the frames, so the light
// alone is changed and no run of ten frames is needed.
TEST_F(SpiFlowSensors, Paa3905FollowsTheModeTheChipReports)
{
	vyr::sim::Paa3905Model chip;
	attach(&chip);
	world().set_flow(1.f, 1.f);
	world().set_surface(120, 1000.f);
	start("paa3905 -S start");
	run_for(50000);
	EXPECT_EQ(chip.bank_register(0x08, 0x68), 0x02) << "automatic mode switching";
	EXPECT_EQ(chip.bank_register(0x14, 0x6F), 0x0C) << "LED";

	const struct {
		float lux;
		uint8_t record_mode;
		uint32_t timespan_us;
		const char *counter;
	} steps[] = {
		{1000.f, sensor_optical_flow_s::MODE_BRIGHT, 7936, "paa3905: mode change bright (0)"},
		{50.f, sensor_optical_flow_s::MODE_LOWLIGHT, 7936, "paa3905: mode change low light (1)"},
		{5.f, sensor_optical_flow_s::MODE_SUPER_LOWLIGHT, 20000, "paa3905: mode change super low light (2)"},
	};

	for (const auto &s : steps) {
		SCOPED_TRACE(s.lux);
		world().set_surface(120, s.lux);
		// Time for the chip to change mode; the drain after it removes records of the previous
		// one.
		run_for(50000);
		take_records();
		const std::vector<sensor_optical_flow_s> records = records_over(100000);
		ASSERT_FALSE(records.empty());
		expect_record_of(records.back(), 182);
		EXPECT_EQ(records.back().mode, s.record_mode);
		EXPECT_EQ(records.back().integration_timespan_us, s.timespan_us);
		EXPECT_EQ(records.back().quality, 120);
		// Each mode is visited once in this order, so its counter stands at exactly 1 at the end
		// of its step.
		EXPECT_EQ(perf_value(s.counter), 1u);
	}

	// Observation with its low bits broken: the chip is reset at once.
	const uint32_t resets = chip.resets();
	chip.break_observation(true);
	run_for(30000);
	// Mended before the checks so that the reset can succeed and the records resume.
	chip.break_observation(false);
	EXPECT_GT(chip.resets(), resets);
	EXPECT_NE(take_log().find("Observation not equal to 0x3F, resetting"), std::string::npos);
	EXPECT_GE(perf_value("paa3905: bad register"), 1u);
	take_records();
	EXPECT_FALSE(records_over(100000).empty()) << "records again after the reset";
}

TEST_F(SpiFlowSensors, Pmw3901IntegratesUsableReadingsOverItsWindow)
{
	vyr::sim::Pmw3901Model chip;
	attach(&chip);
	world().set_surface(90, 1000.f);
	start("pmw3901 -S start");
	EXPECT_EQ(chip.bank_register(0x0E, 0x70), 24) << "trim: 10 + 14";
	EXPECT_EQ(chip.bank_register(0x0E, 0x71), 45) << "trim: 100 x 45 / 100";
	EXPECT_EQ(chip.bank_register(0x0E, 0x48), 0x04);

	// The cases sit on both sides of the limit of 240 counts and of quality 0. Two readings of 240
	// counts give 480 x 0.0025974025 = 1.24675 rad.
	const struct {
		const char *name;
		int16_t dx;
		uint8_t squal;
		float x;          // per window of two readings
		uint8_t quality;
	} cases[] = {
		{"240 counts are used", 240, 90, 2 * 240 * kPmwRadPerCount, 90},
		{"241 counts are dropped", 241, 90, 0.f, 0},
		{"-240 counts are used", -240, 90, -2 * 240 * kPmwRadPerCount, 90},
		{"quality 0 readings are dropped", 100, 0, 0.f, 0},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		chip.force_motion(c.dx, 0);
		world().set_surface(c.squal, 1000.f);
		// Two whole windows pass, so none that mixes readings of two cases is left when the
		// records are drained.
		run_for(40000);
		take_records();
		const std::vector<sensor_optical_flow_s> records = records_over(100000);
		ASSERT_GE(records.size(), 4u);
		ASSERT_LE(records.size(), 6u) << "one window per 20 ms (two 10 ms readings pass 15 ms)";
		const sensor_optical_flow_s &r = records.back();
		expect_record_of(r, 179);
		EXPECT_NEAR(r.pixel_flow[0], c.x, 1e-5f);
		EXPECT_EQ(r.pixel_flow[1], 0.f);
		EXPECT_EQ(r.quality, c.quality);
		// Dropped readings still count towards the time: 10 ms is short of the 15 ms window and
		// the second reading makes 20 ms, also in the cases whose flow and quality are 0.
		EXPECT_EQ(r.integration_timespan_us, 20000u);
		EXPECT_TRUE(isnan(r.delta_angle[0]));
		EXPECT_FLOAT_EQ(r.max_flow_rate, 5.f);
		EXPECT_FLOAT_EQ(r.min_ground_distance, 0.1f);
		EXPECT_FLOAT_EQ(r.max_ground_distance, 30.f);
	}

	EXPECT_EQ(command("pmw3901 status"), 0);
	EXPECT_NE(_out.find("pmw3901: com err"), std::string::npos) << _out;
}

} // namespace
