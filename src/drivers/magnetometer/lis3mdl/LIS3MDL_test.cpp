// The lis3mdl driver against its chip model on the external I2C bus 1: its configuration, the
// verb reset that writes it again, the temperature.
#include "LIS3MDL.hpp"

#include <drivers/magnetometer/test_support/magnetometer_test_bench.hpp>
#include <sim/chips/lis3mdl_model.hpp>

#include <vyr/fs.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <stdlib.h>
#include <string>

namespace
{

using vyr::sim::Lis3mdlModel;
using vyr::sim::world;

// Runs the driver against a simulated chip attached at its default address on I2C bus 1. The tests
// compare the model's registers and the published samples after a reset, and check how the chip is
// found at its second address, both by a direct start and by the board's start-up script. Tests
// that need another address detach the model first.
class LIS3MDLTest : public vyr_test::ChipTestBench<Lis3mdlModel>
{
protected:
	LIS3MDLTest() : ChipTestBench("lis3mdl") {}

	void SetUp() override
	{
		ChipTestBench::SetUp();
		attach_i2c(1, Lis3mdlModel::kAddress);
	}
};

TEST_F(LIS3MDLTest, TheVerbResetWritesTheConfigurationAgain)
{
	world().set_temperature(33.f);
	ASSERT_NE(start("lis3mdl -X -b 1 start"), 0u);
	const uint8_t expected[5] {0xFC, 0x00, 0x00, 0x0C, 0x00};

	for (int i = 0; i < 5; i++) {
		EXPECT_EQ(_chip.get_register(0x20 + i), expected[i]) << i;
	}

	EXPECT_FLOAT_EQ(mag().temperature, 33.f);

	// Put in power-down and the +-16 G range behind the driver's back: the readings stop changing.
	_chip.set_register(0x22, 0x03);
	_chip.set_register(0x21, 0x60);
	// The field changes only after the chip is powered down, so a sample still showing the old
	// field proves that measuring stopped.
	world().set_field(matrix::Vector3f(0.4f, 0.2f, -0.1f));
	run_for(50000);
	EXPECT_NE(mag().x, 0.4f);

	ASSERT_EQ(command("lis3mdl reset"), 0);

	for (int i = 0; i < 5; i++) {
		EXPECT_EQ(_chip.get_register(0x20 + i), expected[i]) << i;
	}

	run_for(50000);
	// The tolerance is a little over one count of the 4 G range (about 0.000146 gauss). It also
	// shows that the range was restored, since the driver's scale assumes 4 G.
	EXPECT_NEAR(mag().x, 0.4f, 0.0002f);
	EXPECT_NEAR(mag().y, 0.2f, 0.0002f);
	EXPECT_NEAR(mag().z, -0.1f, 0.0002f);
}

TEST_F(LIS3MDLTest, AStartAtTheOtherAddressFindsTheChipWithItsPinLow)
{
	ASSERT_EQ(vyr_i2c_model_detach(1, Lis3mdlModel::kAddress), 0);
	ASSERT_EQ(vyr_i2c_model_attach(1, 0x1C, &_chip), 0);
	// Without -a the driver tries 0x1E, where nothing answers now; -q keeps that failure silent.
	EXPECT_NE(command("lis3mdl -X -q start"), 0);
	EXPECT_EQ(_out, "");
	ASSERT_EQ(start_command("lis3mdl -X -q -a 0x1c start"), 0);
	EXPECT_EQ(_out, "lis3mdl #0 on I2C bus 1 (external) address 0x1C\n");
	EXPECT_NE(next_sample(), 0u);
}

// The start-up script's probing of the external magnetometers, as the board's script has it.
std::string probing_block()
{
	std::ifstream file(VYR_ROMFS_DIR "/init.d/rc.sensors");
	std::stringstream text;
	text << file.rdbuf();
	const std::string script = text.str();
	const size_t start = script.find("# External magnetometers");
	const size_t end = script.find("\nfi\n", start);
	// The block runs from the marker comment through its closing fi; the 4 added to end covers the
	// newline, "fi" and the second newline. A missing marker gives an empty string, which the
	// caller's assertion on the start line catches.
	return start == std::string::npos || end == std::string::npos ? "" : script.substr(start, end + 4 - start);
}

TEST_F(LIS3MDLTest, TheStartUpScriptTriesTheSecondAddressOnlyWhenTheFirstFoundNothing)
{
	// The script's lines from a root folder of the test's own.
	char root[] = "/tmp/lis3mdl_script_XXXXXX";
	// mkdtemp replaces the X characters in place, so root has to be a writable array.
	ASSERT_NE(mkdtemp(root), nullptr);
	ASSERT_EQ(vyr_fs_set_root(root), 0);
	const std::string block = probing_block();
	ASSERT_NE(block.find("lis3mdl -X -q -a 0x1c start"), std::string::npos) << block;
	std::ofstream(std::string(root) + "/probe.sh") << block;

	ASSERT_EQ(vyr_i2c_model_detach(1, Lis3mdlModel::kAddress), 0);
	Lis3mdlModel second;
	const struct {
		bool at_1e;
		const char *running;
		uint32_t transfers_at_1c;
	} table[] = {
		{false, "Running on I2C Bus 1, Address 0x1C\n", 1},
		{true, "Running on I2C Bus 1, Address 0x1E\n", 0},
	};

	for (const auto &row : table) {
		SCOPED_TRACE(row.at_1e);
		vyr_bus_models_reset();

		if (row.at_1e) {
			ASSERT_EQ(vyr_i2c_model_attach(1, 0x1E, &_chip), 0);
		}

		ASSERT_EQ(vyr_i2c_model_attach(1, 0x1C, &second), 0);
		// The same model serves both rows and its count carries over, so each row compares with
		// its own starting value.
		const uint32_t before = second.transfer_count();
		command(". /probe.sh");
		settle();
		ASSERT_EQ(command("lis3mdl status"), 0);
		EXPECT_NE(_out.find(row.running), std::string::npos) << _out;
		// transfers_at_1c works as a flag, not a count: 1 expects some traffic at 0x1C and 0
		// expects none.
		EXPECT_EQ(second.transfer_count() > before, row.transfers_at_1c == 1);
		ASSERT_EQ(command("lis3mdl stop"), 0);
	}

	// The script has to go first, because rmdir removes only empty directories.
	unlink((std::string(root) + "/probe.sh").c_str());
	rmdir(root);
}

} // namespace
