// The six-axis IMU model at register level: interface switch, configuration upload, FIFO frames
// at the chip's rate in test time, full FIFO, values in the chip's frame, faults and noise.
#include "bmi270_model.hpp"

#include <sim/world.hpp>
#include <support/platform_environment.h>
#include <vyr/clock.h>

#include <gtest/gtest.h>

#include <vector>

VYR_TEST_PLATFORM_ENVIRONMENT(1'000'000);

namespace
{

using vyr::sim::Bmi270Model;
using vyr::sim::ChipFault;
using vyr::sim::world;

std::vector<uint8_t> xfer(Bmi270Model &m, std::vector<uint8_t> tx)
{
	vyr::BusModelLock lock;
	std::vector<uint8_t> rx(tx.size());
	m.spi_select();
	m.spi_exchange(tx.data(), rx.data(), tx.size());
	m.spi_deselect();
	return rx;
}

uint8_t read_reg(Bmi270Model &m, uint8_t reg)
{
	return xfer(m, {static_cast<uint8_t>(reg | 0x80), 0, 0})[2];
}

void write_reg(Bmi270Model &m, uint8_t reg, uint8_t value)
{
	xfer(m, {reg, value});
}

void upload(Bmi270Model &m, size_t length)
{
	std::vector<uint8_t> image(length + 1, 0x5a);
	image[0] = 0x5e;
	write_reg(m, 0x59, 0);
	xfer(m, image);
	write_reg(m, 0x59, 1);
}

// Interface on SPI, image loaded, both sensors at 1600 Hz into a FIFO with headers, 16 g.
void bring_up(Bmi270Model &m)
{
	read_reg(m, 0x00);
	write_reg(m, 0x7c, 0x00);
	upload(m, Bmi270Model::kConfigImageSize);
	vyr_test_clock_advance(Bmi270Model::kInitTime_us);
	ASSERT_TRUE(m.initialised());
	write_reg(m, 0x40, 0xac);
	write_reg(m, 0x42, 0xec);
	write_reg(m, 0x41, 0x03);
	write_reg(m, 0x48, 0x03);
	write_reg(m, 0x49, 0xd0);
	write_reg(m, 0x7d, 0x0e);
}

int16_t le16(const uint8_t *p)
{
	return static_cast<int16_t>(p[0] | (p[1] << 8));
}

std::vector<uint8_t> read_fifo(Bmi270Model &m, size_t len)
{
	std::vector<uint8_t> tx(len + 2, 0);
	tx[0] = 0x26 | 0x80;
	std::vector<uint8_t> rx = xfer(m, tx);
	return std::vector<uint8_t>(rx.begin() + 2, rx.end());
}

size_t fifo_length(Bmi270Model &m)
{
	const std::vector<uint8_t> rx = xfer(m, {0x24 | 0x80, 0, 0, 0});
	return static_cast<size_t>(rx[2] | ((rx[3] & 0x3f) << 8));
}

constexpr float kGyroPerCount = 2000.f * 3.14159265f / 180.f / 32768.f;
constexpr float kAccelPerCount = 16.f * 9.80665f / 32768.f;

class Bmi270ModelTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		world().reset();
		world().set_noise(false);
	}

	void TearDown() override { world().reset(); }

	Bmi270Model _chip;
};

TEST_F(Bmi270ModelTest, TheFirstSelectionSwitchesToSPIAndASoftResetGoesBackToI2C)
{
	EXPECT_EQ(read_reg(_chip, 0x00), 0x00) << "still on I2C";
	EXPECT_EQ(read_reg(_chip, 0x00), 0x24);
	EXPECT_EQ(read_reg(_chip, 0x7c), 0x03) << "advanced power save after power-on";

	write_reg(_chip, 0x7c, 0x00);
	write_reg(_chip, 0x7e, 0xb6);
	EXPECT_EQ(_chip.soft_resets(), 1u);
	EXPECT_EQ(read_reg(_chip, 0x00), 0x00);
	EXPECT_EQ(read_reg(_chip, 0x00), 0x24);
	EXPECT_EQ(read_reg(_chip, 0x7c), 0x03) << "registers back at their reset values";
}

TEST_F(Bmi270ModelTest, TheInternalProcessorStartsOnlyWithTheWholeImageLoadedOutOfPowerSave)
{
	read_reg(_chip, 0x00);

	// In power save the image is not taken.
	upload(_chip, Bmi270Model::kConfigImageSize);
	EXPECT_EQ(_chip.uploaded_bytes(), 0u);
	vyr_test_clock_advance(Bmi270Model::kInitTime_us);
	EXPECT_EQ(read_reg(_chip, 0x21), 0x02) << "initialisation error";

	write_reg(_chip, 0x7c, 0x00);
	upload(_chip, Bmi270Model::kConfigImageSize - 1);
	vyr_test_clock_advance(Bmi270Model::kInitTime_us);
	EXPECT_EQ(read_reg(_chip, 0x21), 0x02) << "a short image";

	upload(_chip, Bmi270Model::kConfigImageSize);
	EXPECT_EQ(_chip.uploaded_bytes(), Bmi270Model::kConfigImageSize);
	EXPECT_EQ(_chip.uploaded_image()[327], 0x5a);
	vyr_test_clock_advance(Bmi270Model::kInitTime_us - 1);
	EXPECT_EQ(read_reg(_chip, 0x21), 0x00) << "still starting";
	vyr_test_clock_advance(1);
	EXPECT_EQ(read_reg(_chip, 0x21), 0x01);
}

TEST_F(Bmi270ModelTest, FramesArriveAtTheChipsRateWithGyroscopeThenAccelerometerInChipAxes)
{
	bring_up(_chip);
	world().set_rate(matrix::Vector3f(0.1f, 0.2f, -0.3f));
	world().set_temperature(30.5f);
	EXPECT_EQ(fifo_length(_chip), 0u);

	vyr_test_clock_advance(624);
	EXPECT_EQ(fifo_length(_chip), 0u);
	vyr_test_clock_advance(1);
	EXPECT_EQ(fifo_length(_chip), 13u);
	vyr_test_clock_advance(625);
	ASSERT_EQ(fifo_length(_chip), 26u);

	const std::vector<uint8_t> fifo = read_fifo(_chip, 27);
	EXPECT_EQ(fifo[0], 0x8c);
	EXPECT_EQ(fifo[13], 0x8c);
	EXPECT_EQ(fifo[26], 0x80) << "past the content";
	EXPECT_EQ(fifo_length(_chip), 0u);

	const uint8_t *f = &fifo[1];
	EXPECT_EQ(le16(f + 0), static_cast<int16_t>(roundf(0.1f / kGyroPerCount)));
	EXPECT_EQ(le16(f + 2), static_cast<int16_t>(roundf(-0.2f / kGyroPerCount))) << "y opposite";
	EXPECT_EQ(le16(f + 4), static_cast<int16_t>(roundf(0.3f / kGyroPerCount))) << "z opposite";
	EXPECT_EQ(le16(f + 6), 0);
	EXPECT_EQ(le16(f + 8), 0);
	EXPECT_EQ(le16(f + 10), static_cast<int16_t>(roundf(9.80665f / kAccelPerCount))) << "the ground pushes up";

	// Temperature: (T - 23) x 512, low byte first.
	const std::vector<uint8_t> t = xfer(_chip, {0x22 | 0x80, 0, 0, 0});
	EXPECT_EQ(le16(&t[2]), (30.5 - 23) * 512);
}

// The chip fills its FIFO on its own grid of sample times, whenever its driver reads: a read that
// comes late finds every frame due by its time, the on-time read after it the frames since, and a
// second read right after one finds nothing new, as a real chip read so soon would give. Over reads
// at any times no frame is lost, doubled or moved off the grid.
TEST_F(Bmi270ModelTest, ReadsLateOrTwiceQuicklyFindTheFramesOfTheChipsOwnGrid)
{
	bring_up(_chip);
	const uint64_t start = vyr_clock_us();
	const auto at = [start](uint64_t since_start_us) {
		vyr_test_clock_advance(since_start_us - (vyr_clock_us() - start));
	};
	const auto frames_read = [this]() {
		const size_t length = fifo_length(_chip);
		EXPECT_EQ(length % 13, 0u) << "whole frames";
		read_fifo(_chip, length);
		return length / 13;
	};

	const struct {
		uint64_t read_at_us;
		size_t frames;
		const char *what;
	} reads[] = {
		{1250, 2, "on time: two frames of 625 us"},
		{3400, 3, "900 us late: the frames at 1875, 2500 and 3125 us"},
		{3750, 1, "the next on time: the frame at 3750 us"},
		{3800, 0, "50 us later: nothing new"},
		{4374, 0, "still before the next sample"},
		{4375, 1, "the grid kept its phase"},
	};

	for (const auto &r : reads) {
		at(r.read_at_us);
		EXPECT_EQ(frames_read(), r.frames) << r.what;
	}

	// Reads at irregular times, late by up to 3 ms or a few microseconds apart: one frame per
	// 625 us of the chip's time in all.
	size_t total = 0;
	uint64_t now = 4375;
	uint32_t spread = 12345;

	for (int i = 0; i < 2000; i++) {
		spread = spread * 1103515245u + 12345u;
		now += (i % 7 == 0) ? 5 : 1 + (spread >> 16) % 3000;
		at(now);
		total += frames_read();
	}

	// The frames at 625 us to 4375 us were read above.
	EXPECT_EQ(total, now / 625 - 7);
}

TEST_F(Bmi270ModelTest, AFullFifoStopsAtItsSizeAndFlagsTheErrorUntilFlushed)
{
	bring_up(_chip);
	vyr_test_clock_advance(1000000);
	EXPECT_EQ(fifo_length(_chip), Bmi270Model::kFifoSize);
	EXPECT_EQ(read_reg(_chip, 0x02) & 0x40, 0x40);

	write_reg(_chip, 0x7e, 0xb0);
	EXPECT_EQ(fifo_length(_chip), 0u);
	EXPECT_EQ(read_reg(_chip, 0x02) & 0x40, 0);

	// Stream mode keeps the newest frames, whole ones at the end.
	write_reg(_chip, 0x48, 0x02);
	world().set_rate(matrix::Vector3f(1.f, 0.f, 0.f));
	vyr_test_clock_advance(1000000);
	EXPECT_EQ(fifo_length(_chip), Bmi270Model::kFifoSize);
	const std::vector<uint8_t> fifo = read_fifo(_chip, Bmi270Model::kFifoSize);
	EXPECT_EQ(fifo[Bmi270Model::kFifoSize - 13], 0x8c);
	EXPECT_EQ(le16(&fifo[Bmi270Model::kFifoSize - 12]), static_cast<int16_t>(roundf(1.f / kGyroPerCount)));
}

TEST_F(Bmi270ModelTest, TheMountTurnsTheWorldSoTheDriversRotationBringsItBack)
{
	for (Rotation mount : {ROTATION_NONE, ROTATION_ROLL_180, ROTATION_ROLL_180_YAW_90, ROTATION_PITCH_90}) {
		SCOPED_TRACE(static_cast<int>(mount));
		Bmi270Model chip;
		chip.set_mount(mount);
		bring_up(chip);
		world().set_rate(matrix::Vector3f(0.1f, 0.2f, 0.3f));
		vyr_test_clock_advance(625);
		const std::vector<uint8_t> fifo = read_fifo(chip, 13);
		ASSERT_EQ(fifo[0], 0x8c);
		// What the driver does: y and z negated, then its rotation.
		float x = le16(&fifo[1]), y = -le16(&fifo[3]), z = -le16(&fifo[5]);
		rotate_3f(mount, x, y, z);
		EXPECT_NEAR(x * kGyroPerCount, 0.1f, 1e-3f);
		EXPECT_NEAR(y * kGyroPerCount, 0.2f, 1e-3f);
		EXPECT_NEAR(z * kGyroPerCount, 0.3f, 1e-3f);
	}
}

TEST_F(Bmi270ModelTest, StopAddsNothingStaleRepeatsAndNoiseVariesRepeatablyWithTheSeed)
{
	bring_up(_chip);
	world().set_noise(true);
	world().set_seed(5);

	const auto frames = [this](int n) {
		vyr_test_clock_advance(625u * n);
		return read_fifo(_chip, 13u * n);
	};

	const std::vector<uint8_t> noisy = frames(2);
	EXPECT_NE(std::vector<uint8_t>(noisy.begin(), noisy.begin() + 13), std::vector<uint8_t>(noisy.begin() + 13, noisy.end()))
			<< "noise makes every sample differ";

	_chip.set_fault(ChipFault::stale);
	const std::vector<uint8_t> stale = frames(3);
	EXPECT_EQ(std::vector<uint8_t>(stale.begin(), stale.begin() + 13), std::vector<uint8_t>(noisy.begin() + 13, noisy.end()));
	EXPECT_EQ(std::vector<uint8_t>(stale.begin() + 26, stale.end()), std::vector<uint8_t>(noisy.begin() + 13, noisy.end()));

	_chip.set_fault(ChipFault::stop);
	vyr_test_clock_advance(10000);
	EXPECT_EQ(fifo_length(_chip), 0u);
	EXPECT_EQ(read_reg(_chip, 0x00), 0x24) << "registers still answer";

	_chip.set_fault(ChipFault::none);
	vyr_test_clock_advance(625);
	EXPECT_EQ(fifo_length(_chip), 13u) << "no backlog from the stopped time";
	read_fifo(_chip, 13);

	// The same seed gives the same noise.
	world().set_seed(5);
	const std::vector<uint8_t> again = frames(2);
	world().set_seed(5);
	EXPECT_EQ(frames(2), again);
}

} // namespace
