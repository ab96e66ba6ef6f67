/*
 * Runs the i2cdetect command against a software model of the I2C buses. The tests attach simulated
 * chips to chosen addresses, call the command's entry point with a built argument vector and
 * compare the captured map with the expected one. The model's transfer and reset counters then
 * show how often each address was tried. The models are reset around each test so that no chip
 * stays attached.
 */
#include <support/command.h>
#include <support/stdout_capture.h>
#include <vyr/bus_model.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

extern "C" int i2cdetect_main(int argc, char *argv[]);

namespace
{

using Result = vyr_test::CommandResult;

// The command name goes in before the pointers are taken, because inserting can move the strings.
// The capture starts right before the call, so the returned text is the command's own output.
Result run_i2cdetect(std::vector<std::string> args)
{
	args.insert(args.begin(), "i2cdetect");
	std::vector<char *> argv;

	for (std::string &a : args) {
		argv.push_back(a.data());
	}

	argv.push_back(nullptr);
	vyr_test::StdoutCapture capture;
	const int status = i2cdetect_main(static_cast<int>(args.size()), argv.data());
	return {status, capture.text()};
}

// Adds nothing to the register model: the scan only needs a device that answers.
class Chip : public vyr::I2CRegisterModel
{
};

class I2cDetect : public ::testing::Test
{
protected:
	void SetUp() override { vyr_bus_models_reset(); }
	void TearDown() override { vyr_bus_models_reset(); }
};

TEST_F(I2cDetect, MapsTheAddressesThatAnswer)
{
	Chip magnetometer;
	Chip eeprom;
	Chip last;
	ASSERT_EQ(vyr_i2c_model_attach(2, 0x1e, &magnetometer), 0);
	ASSERT_EQ(vyr_i2c_model_attach(2, 0x50, &eeprom), 0);
	ASSERT_EQ(vyr_i2c_model_attach(2, 0x7f, &last), 0);
	// Busy for the first two probes: found on the third, after one bus reset.
	eeprom.inject_fault(vyr::BusFault::fail, 2);

	// The counters are read before and after the scan, and only the differences are checked.
	vyr_i2c_bus_view before{};
	ASSERT_EQ(vyr_i2c_model_bus(2, &before), 0);

	const Result r = run_i2cdetect({"-b", "2"});
	EXPECT_EQ(r.status, 0) << "the last probe, at 0x7f, found a device";

	const std::string expected =
		"INFO  [i2cdetect] Scanning I2C bus: 2\n"
		"     0  1  2  3  4  5  6  7  8  9  a  b  c  d  e  f\n"
		"00: -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- \n"
		"10: -- -- -- -- -- -- -- -- -- -- -- -- -- -- 1e -- \n"
		"20: -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- \n"
		"30: -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- \n"
		"40: -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- \n"
		"50: 50 -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- \n"
		"60: -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- \n"
		"70: -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- 7f \n";
	EXPECT_EQ(r.out, expected);
	// Writing the zero byte and reading one back go out as one transfer, so a chip that answers at
	// once counts 1.
	EXPECT_EQ(magnetometer.transfer_count(), 1u);
	EXPECT_EQ(eeprom.transfer_count(), 3u);

	// 125 empty addresses, six attempts and four resets each; one reset before the eeprom's
	// third attempt.
	vyr_i2c_bus_view after{};
	ASSERT_EQ(vyr_i2c_model_bus(2, &after), 0);
	// 128 addresses less three chips leave 125 empty ones. The first two of six attempts go
	// without a reset, which makes 500 resets plus the one for the eeprom: 501.
	EXPECT_EQ(after.resets - before.resets, 125u * 4u + 1u);
	// 750 transfers for the empty addresses, then 1, 3 and 1 for the three chips: 755 in all.
	EXPECT_EQ(after.transfers - before.transfers, 125u * 6u + 1u + 3u + 1u);
	EXPECT_EQ(after.opens, 0u) << "the bus is released";
}

TEST_F(I2cDetect, LastAddressDecidesTheResult)
{
	// Without -b the command scans bus 1. No chip is attached, so the probe of 0x7f fails and its
	// error becomes the exit status.
	const Result r = run_i2cdetect({});
	EXPECT_NE(r.out.find("Scanning I2C bus: 1\n"), std::string::npos) << r.out;
	EXPECT_NE(r.status, 0) << "no device at 0x7f";
}

TEST_F(I2cDetect, BusesTheBoardLacks)
{
	// A well-formed number for a bus that cannot be opened gives -1 after the scanning line; text
	// that is not a number gives the usage and 1 before a bus is opened.
	Result r = run_i2cdetect({"-b", "3"});
	EXPECT_EQ(r.status, -1);
	EXPECT_NE(r.out.find("ERROR [i2cdetect] invalid bus 3\n"), std::string::npos) << r.out;

	r = run_i2cdetect({"-b", "two"});
	EXPECT_EQ(r.status, 1);
	EXPECT_NE(r.out.find("Usage: i2cdetect"), std::string::npos) << r.out;
}

} // namespace
