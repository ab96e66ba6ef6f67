// The sdp3x driver against the SDP3x model on the external I2C bus 1, in test time: the variants
// by their scale factor, checksums, keeping on without a chip, and the start-up script's second
// address.
#include "SDP3X.hpp"

#include <drivers/imu/test_support/imu_test_bench.hpp>
#include <sim/chips/sdp3x_model.hpp>
#include <support/topic_watch.h>
#include <vyr_common/log.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace
{

using vyr::sim::ChipFault;
using vyr::sim::Sdp3xModel;
using vyr::sim::world;
using vyr_test::ImuTestBench;

// The checksum is tested by calling SDP3X::crc() directly, without a driver. The tests on the
// fixture start the driver through its shell command with _chip attached to bus 1, let test time
// pass with run_for(), and judge the driver by its published record, its perf counters and the
// number of measurement starts the chip saw. Counters are compared with a value taken earlier in
// the same test, and the windows are multiples of the 10 ms cycle so that the expected counts are
// exact.
TEST(Sdp3xChecksum, IsTheCrc8OfEachWord)
{
	EXPECT_EQ(SDP3X::crc(0xBE, 0xEF), 0x92); // the chip maker's example
	// Two zero bytes do not give a zero checksum, so a reply of nothing but zeros is rejected.
	EXPECT_EQ(SDP3X::crc(0x00, 0x00), 0x81);
}

// The SDP3X lines of the start-up script of the optional sensors.
std::string sdp3x_script_block()
{
	// If the script cannot be opened the block stays empty, and the caller's search for the second
	// start command then fails the test.
	std::ifstream file(VYR_SOURCE_DIR "/ROMFS/init.d/rc.sensors");
	std::string line;
	std::string block;
	int depth = 0;

	while (std::getline(file, line)) {
		// Outside a block, lines are skipped until one names the parameter; from there on lines
		// are kept, whatever they contain.
		if (depth == 0 && line.find("SENS_EN_SDP3X") == std::string::npos) {
			continue;
		}

		block += line + "\n";
		const size_t start = line.find_first_not_of(" \t");
		const std::string word = start == std::string::npos ? "" : line.substr(start);
		// A line that begins with "if " opens a level and a line that is just "fi" closes one, so
		// nested conditions stay inside the block. Indentation is ignored, but a "fi" followed by
		// other text would not count.
		depth += word.rfind("if ", 0) == 0 ? 1 : (word == "fi" ? -1 : 0);

		if (depth == 0) {
			break;
		}
	}

	return block;
}

class SDP3XTest : public ImuTestBench
{
protected:
	void SetUp() override
	{
		ImuTestBench::SetUp();
		// The driver runs on the queue of its bus, so the bench is given that of I2C bus 1.
		_wq = &vyr::wq_configurations::I2C1;
	}

	// The driver is stopped before its chip is taken away. Both addresses are detached because the
	// start-up script test uses 0x22.
	void TearDown() override
	{
		command("sdp3x stop");
		vyr_i2c_model_detach(1, 0x21);
		vyr_i2c_model_detach(1, 0x22);
		ImuTestBench::TearDown();
	}

	bool sample(differential_pressure_s *report) { return latest(ORB_ID::differential_pressure, report); }

	Sdp3xModel _chip;
};

// The pressure stays at 100 Pa while the factor changes, so a driver that ignored the factor would
// fail. The last row, 100, belongs to no listed variant and must fall back to the SDP31 type.
TEST_F(SDP3XTest, TheScaleFactorNamesTheVariantAndDividesThePressure)
{
	const struct {
		uint16_t scale;
		uint8_t device_type;
	} table[] = {{60, 0x4A}, {240, 0x4B}, {20, 0x4C}, {100, 0x4A}};

	world().set_diff_pressure(100.f);
	world().set_temperature(21.5f);
	ASSERT_EQ(vyr_i2c_model_attach(1, 0x21, &_chip), 0);

	for (const auto &row : table) {
		SCOPED_TRACE(row.scale);
		_chip.set_scale(row.scale);
		ASSERT_EQ(start_command("sdp3x start -X"), 0) << _out;
		EXPECT_EQ(_out, "sdp3x #0 on I2C bus 1 (external) address 0x21\n");
		run_for(60000, 500);

		differential_pressure_s report{};
		ASSERT_TRUE(sample(&report));
		EXPECT_FLOAT_EQ(report.differential_pressure_pa, 100.f);
		EXPECT_FLOAT_EQ(report.temperature, 21.5f);
		// 0x09 is bus type 1 plus bus number 1 shifted by 3, and 0x21 is the address. With the
		// type above them, a factor of 240 gives 0x004B2109.
		EXPECT_EQ(report.device_id, 0x00002109u | static_cast<uint32_t>(row.device_type) << 16);
		EXPECT_EQ(report.error_count, 0u);

		// Every 10 ms.
		const uint64_t reads = perf_value("sdp3x: read");
		run_for(100000, 500);
		EXPECT_EQ(perf_value("sdp3x: read") - reads, 10u);
		// The factor is read only while configuring, so the next row needs a fresh start.
		ASSERT_EQ(command("sdp3x stop"), 0);
	}
}

TEST_F(SDP3XTest, AReplyWithABadChecksumIsDroppedAndTheDriverRunsOn)
{
	ASSERT_EQ(vyr_i2c_model_attach(1, 0x21, &_chip), 0);
	world().set_diff_pressure(12.f);
	ASSERT_EQ(start_command("sdp3x start -X"), 0) << _out;
	run_for(60000, 500);
	const uint64_t reads = perf_value("sdp3x: read");
	const uint32_t starts = _chip.starts();

	_chip.corrupt_next_checksum();
	// One cycle long, so exactly one read meets the corrupted checksum.
	run_for(10000, 500);
	EXPECT_EQ(perf_value("sdp3x: communication errors"), 1u);
	EXPECT_EQ(perf_value("sdp3x: read"), reads) << "dropped";

	run_for(50000, 500);
	EXPECT_EQ(perf_value("sdp3x: read"), reads + 5) << "running on";
	EXPECT_EQ(_chip.starts(), starts) << "not configured again";
	differential_pressure_s report{};
	ASSERT_TRUE(sample(&report));
	EXPECT_EQ(report.error_count, 1u);
	EXPECT_FLOAT_EQ(report.differential_pressure_pa, 12.f);
}

TEST_F(SDP3XTest, AFailedReadConfiguresTheChipAgain)
{
	ASSERT_EQ(vyr_i2c_model_attach(1, 0x21, &_chip), 0);
	ASSERT_EQ(start_command("sdp3x start -X"), 0) << _out;
	run_for(60000, 500);
	const uint32_t starts = _chip.starts();
	// One read fails (a cycle is 10 ms).
	_chip.set_fault(ChipFault::nack);
	run_for(10000, 500);
	_chip.set_fault(ChipFault::none);
	EXPECT_EQ(perf_value("sdp3x: communication errors"), 1u);
	// Three cycles: one to configure, one to read the scale factor and one for the first new
	// sample.
	run_for(30000, 500);
	EXPECT_EQ(_chip.starts(), starts + 1);
	const uint64_t reads = perf_value("sdp3x: read");
	run_for(50000, 500);
	EXPECT_EQ(perf_value("sdp3x: read"), reads + 5);
}

TEST_F(SDP3XTest, WithoutAChipItStartsOnlyWhenToldToKeepRetrying)
{
	EXPECT_NE(command("sdp3x start -X"), 0);
	EXPECT_NE(_out.find("no instance started"), std::string::npos) << _out;

	vyr_log_initialize();
	vyr_test::LogLines log;
	ASSERT_EQ(start_command("sdp3x start -X -k"), 0) << _out;
	EXPECT_TRUE(log.contains("[sdp3x] no sensor found, but will keep retrying")) << log.text();
	// Taken after the start because the attempt made by probe() has already been counted.
	const uint64_t errors = perf_value("sdp3x: communication errors");

	// A configuration attempt every 300 ms, each failing.
	run_for(900000, 1000);
	EXPECT_EQ(perf_value("sdp3x: communication errors") - errors, 3u);

	// A sensor plugged in is found by the next attempt.
	world().set_diff_pressure(-20.f);
	ASSERT_EQ(vyr_i2c_model_attach(1, 0x21, &_chip), 0);
	// Up to 300 ms pass before the next attempt, then 10 ms until the scale factor and 10 ms until
	// the first sample.
	run_for(350000, 1000);
	differential_pressure_s report{};
	ASSERT_TRUE(sample(&report));
	EXPECT_FLOAT_EQ(report.differential_pressure_pa, -20.f);
}

TEST_F(SDP3XTest, TheStartUpScriptTriesTheSecondAddressWhenTheFirstFindsNothing)
{
	const std::string block = sdp3x_script_block();
	// Makes sure the block really holds the second start, so that the address found below comes
	// from the script.
	ASSERT_NE(block.find("sdp3x start -X -a 0x22"), std::string::npos) << block;

	const int32_t enabled = 1;
	ASSERT_EQ(param_set(param_find("SENS_EN_SDP3X"), &enabled), 0);
	// Only 0x22 has a chip, so the script's first start finds nothing and its fallback must run.
	ASSERT_EQ(vyr_i2c_model_attach(1, 0x22, &_chip), 0);
	script(block);
	EXPECT_NE(_out.find("sdp3x #0 on I2C bus 1 (external) address 0x22\n"), std::string::npos) << _out;
	run_for(60000, 500);
	differential_pressure_s report{};
	ASSERT_TRUE(sample(&report));
	EXPECT_EQ((report.device_id >> 8) & 0xff, 0x22u);

	// Switches the parameter off again so that later tests do not find the sensor enabled.
	const int32_t disabled = 0;
	ASSERT_EQ(param_set(param_find("SENS_EN_SDP3X"), &disabled), 0);
}

} // namespace
