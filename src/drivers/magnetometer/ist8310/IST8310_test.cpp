// The ist8310 driver against its chip model on the external I2C bus 1, in test time: the field
// in gauss and in the board frame, the probe that finds a chip answering at another address,
// failure counting to the reset, the register check, and bus faults.
#include "IST8310.hpp"

#include <drivers/magnetometer/test_support/magnetometer_test_bench.hpp>
#include <sim/chips/ist8310_model.hpp>

#include <gtest/gtest.h>

#include <math.h>

namespace
{

using vyr::sim::ChipFault;
using vyr::sim::Ist8310Model;
using vyr::sim::world;
using vyr_test::MagnetometerTestBench;

class IST8310Test : public MagnetometerTestBench
{
protected:
	void SetUp() override
	{
		MagnetometerTestBench::SetUp();
		use_i2c(1);
	}

	void TearDown() override
	{
		command("ist8310 stop");
		MagnetometerTestBench::TearDown();
	}

	void attach(uint8_t address = 0x0E)
	{
		ASSERT_EQ(vyr_i2c_model_attach(1, address, &_chip), 0);
	}

	// Starts the driver and runs it until its first sample; that sample's time.
	hrt_abstime start(const char *line = "ist8310 -X -b 1 start")
	{
		EXPECT_EQ(start_command(line), 0) << _out;
		return next_sample(200000);
	}

	Ist8310Model _chip;
};

TEST_F(IST8310Test, PublishesTheFieldInGaussEvery20ms)
{
	attach();
	world().set_field(matrix::Vector3f(0.25f, -0.125f, 0.375f));
	ASSERT_EQ(start_command("ist8310 -X -b 1 start"), 0);
	EXPECT_EQ(_out, "ist8310 #0 on I2C bus 1 (external) address 0xE\n");
	const hrt_abstime first = next_sample(200000);
	ASSERT_NE(first, 0u);

	sensor_mag_s mag{};
	ASSERT_TRUE(latest_mag(&mag));
	// 330, -165 and 495 counts of 1/1320 gauss.
	EXPECT_FLOAT_EQ(mag.x, 0.25f);
	EXPECT_FLOAT_EQ(mag.y, -0.125f);
	EXPECT_FLOAT_EQ(mag.z, 0.375f);
	EXPECT_TRUE(isnan(mag.temperature));
	EXPECT_EQ(mag.error_count, 0u);
	EXPECT_EQ(mag.timestamp_sample, mag.timestamp);
	// Device id: I2C, bus 1, address 0x0E, device type 0x06.
	EXPECT_EQ(mag.device_id, 1u | 1u << 3 | 0x0Eu << 8 | 0x06u << 16);

	for (int i = 0; i < 3; i++) {
		const hrt_abstime previous = last_sample_time();
		EXPECT_EQ(next_sample(40000), previous + 20000);
	}

	EXPECT_EQ(_chip.soft_resets(), 1u);
}

TEST_F(IST8310Test, TheBoardFrameAndTheAxisSigns)
{
	// Mounted as -R 10 says (roll 180, yaw 90): the driver turns the chip's axes back.
	attach();
	_chip.set_mount(ROTATION_ROLL_180_YAW_90);
	world().set_field(matrix::Vector3f(0.2f, -0.1f, 0.4f));
	ASSERT_NE(start("ist8310 -X -b 1 -R 10 start"), 0u);
	sensor_mag_s mag{};
	ASSERT_TRUE(latest_mag(&mag));
	EXPECT_NEAR(mag.x, 0.2f, 0.5f / 1320);
	EXPECT_NEAR(mag.y, -0.1f, 0.5f / 1320);
	EXPECT_NEAR(mag.z, 0.4f, 0.5f / 1320);

	// Raw counts x, y, z are published x, y, -z in the chip's frame; -32768 has no opposite.
	command("ist8310 stop");
	_chip.set_mount(ROTATION_NONE);
	const struct {
		int32_t raw[3];
		float expected[3]; // counts
	} table[] = {
		{{100, -200, 300}, {100, -200, -300}},
		{{-32768, -32768, -32768}, {-32768, -32768, 32767}},
		{{32767, 32767, 32767}, {32767, 32767, -32767}},
	};

	for (const auto &row : table) {
		SCOPED_TRACE(row.raw[2]);
		_chip.hold_counts(row.raw[0], row.raw[1], row.raw[2]);
		ASSERT_NE(start(), 0u);
		ASSERT_TRUE(latest_mag(&mag));
		EXPECT_FLOAT_EQ(mag.x, row.expected[0] / 1320.f);
		EXPECT_FLOAT_EQ(mag.y, row.expected[1] / 1320.f);
		EXPECT_FLOAT_EQ(mag.z, row.expected[2] / 1320.f);
		command("ist8310 stop");
	}
}

TEST_F(IST8310Test, TheProbeResetsAChipAnsweringAtAnotherAddress)
{
	// The chip answers at 0x0C only; the soft reset sent there brings it back to 0x0E.
	attach();
	ASSERT_EQ(vyr_i2c_model_attach(1, 0x0C, &_chip.stray()), 0);
	_chip.lose_address();
	ASSERT_NE(start(), 0u);
	// The probe resets whatever answers at the four addresses (0x0C, then the chip again at 0x0E)
	// and the driver resets it once more.
	EXPECT_EQ(_chip.soft_resets(), 3u);

	// Another chip at 0x0C and nothing at 0x0E: reset there, 0x0E polled for 50 ms, no start.
	command("ist8310 stop");
	vyr_bus_models_reset();
	Ist8310Model other;
	ASSERT_EQ(vyr_i2c_model_attach(1, 0x0C, &other), 0);
	const hrt_abstime before = hrt_absolute_time();
	EXPECT_NE(command("ist8310 -X -b 1 start"), 0);
	EXPECT_GE(hrt_absolute_time() - before, 50000u);
	EXPECT_GE(other.soft_resets(), 1u);
	EXPECT_NE(_out.find("no instance started"), std::string::npos) << _out;
	vyr_bus_models_reset();
}

TEST_F(IST8310Test, TenReadsWithoutDataReadyAreToleratedTheEleventhResets)
{
	attach();
	ASSERT_NE(start(), 0u);
	const uint32_t resets = _chip.soft_resets();
	ASSERT_EQ(perf_value("ist8310: reset"), resets);

	// The measurement started with the last read never completes.
	_chip.set_fault(ChipFault::stop);
	run_for(10 * 20000);
	EXPECT_EQ(_chip.soft_resets(), resets);
	run_for(20000);
	EXPECT_EQ(_chip.soft_resets(), resets + 1);

	// Still nothing to read: it keeps resetting, and publishes nothing.
	const hrt_abstime last = last_sample_time();
	run_for(1000000);
	EXPECT_GT(perf_value("ist8310: reset"), resets + 1u);
	EXPECT_EQ(last_sample_time(), last);

	_chip.set_fault(ChipFault::none);
	EXPECT_NE(next_sample(500000), 0u) << "publishing again";
}

TEST_F(IST8310Test, ARegisterChangedBehindItsBackIsFoundAndResets)
{
	attach();
	ASSERT_NE(start(), 0u);
	const uint32_t resets = _chip.soft_resets();

	// A check every 120 ms (the first read more than 100 ms after the last check): four checks
	// cover the table, whichever entry comes next.
	_chip.set_register(0x41, 0x00); // averaging lost
	run_for(4 * 120000 + 20000);
	EXPECT_EQ(_chip.soft_resets(), resets + 1);
	EXPECT_EQ(perf_value("ist8310: bad register"), 1u);
	EXPECT_EQ(_chip.get_register(0x41), 0x24) << "configured again";
	EXPECT_NE(next_sample(200000), 0u);
}

TEST_F(IST8310Test, BusFaultsAreCountedAndPublished)
{
	attach();
	ASSERT_NE(start(), 0u);

	// Not acknowledged: a bad transfer, whose register check fails too and resets the chip; both
	// are in the published error count once samples come again.
	_chip.set_fault(ChipFault::nack);
	run_for(5 * 20000);
	EXPECT_EQ(perf_value("ist8310: bad transfer"), 1u);
	EXPECT_EQ(perf_value("ist8310: bad register"), 1u);
	_chip.set_fault(ChipFault::none);
	ASSERT_NE(next_sample(2000000), 0u);
	sensor_mag_s mag{};
	ASSERT_TRUE(latest_mag(&mag));
	EXPECT_EQ(mag.error_count, 2u);

	// Noise on the bus: the register check fails and resets the chip.
	const uint32_t resets = _chip.soft_resets();
	const uint64_t bad = perf_value("ist8310: bad register");
	_chip.set_fault(ChipFault::garbage);
	run_for(1000000);
	_chip.set_fault(ChipFault::none);
	EXPECT_GT(perf_value("ist8310: bad register"), bad);
	EXPECT_GT(_chip.soft_resets(), resets);
	EXPECT_NE(next_sample(2000000), 0u);
	ASSERT_EQ(command("ist8310 status"), 0);
	EXPECT_NE(_out.find("Running on I2C Bus 1, Address 0x0E\n"), std::string::npos) << _out;
}

} // namespace
