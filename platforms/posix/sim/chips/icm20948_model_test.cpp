// The ICM20948 package model at register level: banks and reset, FIFO records at the chip's
// rates, a full FIFO, the I2C master reading the magnetometer, and the pass-through on I2C.
#include "icm20948_model.hpp"

#include <sim/world.hpp>
#include <support/platform_environment.h>
#include <vyr/clock.h>
#include <vyr/i2c.h>

#include <gtest/gtest.h>

#include <vector>

VYR_TEST_PLATFORM_ENVIRONMENT(1'000'000);

namespace
{

using vyr::sim::Icm20948Core;
using vyr::sim::Icm20948I2CModel;
using vyr::sim::Icm20948Model;
using vyr::sim::world;

// The answer is as long as tx. Its first byte arrives while the address goes out, so register data
// starts at index 1. The lock is held from select to deselect.
std::vector<uint8_t> xfer(Icm20948Model &m, std::vector<uint8_t> tx)
{
	vyr::BusModelLock lock;
	std::vector<uint8_t> rx(tx.size());
	m.spi_select();
	m.spi_exchange(tx.data(), rx.data(), tx.size());
	m.spi_deselect();
	return rx;
}

uint8_t read_reg(Icm20948Model &m, int bank, uint8_t reg)
{
	// The bank is chosen in a transaction of its own, and it stays selected afterwards; later raw
	// transfers depend on that.
	xfer(m, {0x7f, static_cast<uint8_t>(bank << 4)});
	return xfer(m, {static_cast<uint8_t>(reg | 0x80), 0})[1];
}

void write_reg(Icm20948Model &m, int bank, uint8_t reg, uint8_t value)
{
	xfer(m, {0x7f, static_cast<uint8_t>(bank << 4)});
	xfer(m, {reg, value});
}

// Awake, filters bypassed, 2000 deg/s and 16 g, accelerometer and gyroscope into the FIFO.
void bring_up(Icm20948Model &m, uint8_t user_ctrl = 0x40)
{
	write_reg(m, 0, 0x06, 0x01);
	write_reg(m, 2, 0x01, 0x06);
	write_reg(m, 2, 0x14, 0x06);
	write_reg(m, 0, 0x67, 0x1e);
	write_reg(m, 0, 0x69, 0x01);
	// Written last, so that no record enters the FIFO before its layout and mode are set.
	write_reg(m, 0, 0x03, user_ctrl);
}

class Icm20948ModelTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		world().reset();
		// The tests compare exact counts, which noise would disturb.
		world().set_noise(false);
	}

	void TearDown() override { world().reset(); }

	Icm20948Model _chip;
};

TEST_F(Icm20948ModelTest, BanksSelectTheRegistersAndAResetRestoresThemAsleep)
{
	EXPECT_EQ(read_reg(_chip, 0, 0x00), 0xEA);
	EXPECT_EQ(read_reg(_chip, 0, 0x06), 0x41);
	// The written value differs from the reset value 0x01, so the check after the reset below
	// proves that bank 2 was restored too.
	write_reg(_chip, 2, 0x01, 0x07);
	EXPECT_EQ(read_reg(_chip, 2, 0x01), 0x07);
	EXPECT_EQ(read_reg(_chip, 0, 0x01), 0x00) << "another bank's register";
	EXPECT_EQ(xfer(_chip, {0xff, 0})[1], 0x00) << "REG_BANK_SEL reads the bank";

	write_reg(_chip, 0, 0x03, 0x36);
	EXPECT_EQ(read_reg(_chip, 0, 0x03), 0x30) << "reset bits clear themselves";

	write_reg(_chip, 0, 0x06, 0x80);
	EXPECT_EQ(read_reg(_chip, 0, 0x06), 0x41);
	EXPECT_EQ(read_reg(_chip, 2, 0x01), 0x01);
	EXPECT_EQ(read_reg(_chip, 0, 0x03), 0x00);
}

TEST_F(Icm20948ModelTest, RecordsComeAtNineKilohertzWithTheAccelerometerHeldForTwo)
{
	bring_up(_chip);
	world().set_rate(matrix::Vector3f(0.f, 0.f, 1.f));
	world().set_specific_force(matrix::Vector3f(1.f, 0.f, -9.80665f));
	vyr_test_clock_advance(1000);
	// 1 ms at 9 kHz is 9 records, each with six 16-bit values.
	EXPECT_EQ(_chip.fifo_count(), 9u * 12u);

	// One transaction from FIFO_COUNTH: the count (high byte first), then the records.
	std::vector<uint8_t> tx(3 + 4 * 12, 0);
	tx[0] = 0x70 | 0x80;
	const std::vector<uint8_t> rx = xfer(_chip, tx);
	EXPECT_EQ((rx[1] << 8) | rx[2], 108);
	const auto be16 = [&rx](size_t at) { return static_cast<int16_t>((rx[at] << 8) | rx[at + 1]); };
	const float g_per_count = 16.f * 9.80665f / 32768.f;
	const float dps_per_count = 2000.f / 32768.f;
	// One m/s^2 is 208.8 counts at 16 g, so 209 is expected.
	EXPECT_EQ(be16(3), static_cast<int16_t>(roundf(1.f / g_per_count)));
	EXPECT_EQ(be16(3 + 4), static_cast<int16_t>(roundf(9.80665f / g_per_count))) << "z opposite";
	// Gyroscope z is the sixth value, 10 bytes into the record. One rad/s is 938.7 counts at 2000
	// deg/s, so -939 is expected.
	EXPECT_EQ(be16(3 + 10), static_cast<int16_t>(roundf(-57.29578f / dps_per_count))) << "z opposite";
	// The burst took four of the nine records out.
	EXPECT_EQ(_chip.fifo_count(), 5u * 12u);

	// A full FIFO in snapshot mode stops at its size.
	vyr_test_clock_advance(100000);
	// About 900 more records are due, far more than fit. From 60 bytes, 37 whole records and 8
	// bytes of the next make 512.
	EXPECT_EQ(_chip.fifo_count(), Icm20948Core::kFifoSize);
	write_reg(_chip, 0, 0x68, 0x1f);
	write_reg(_chip, 0, 0x68, 0x00);
	EXPECT_EQ(_chip.fifo_count(), 0u);

	// Asleep: nothing.
	write_reg(_chip, 0, 0x06, 0x41);
	vyr_test_clock_advance(1000);
	EXPECT_EQ(_chip.fifo_count(), 0u);
}

TEST_F(Icm20948ModelTest, TheMasterReadsTheMagnetometerIntoTheExternalSensorData)
{
	bring_up(_chip, 0x20);
	world().set_field(matrix::Vector3f(0.3f, 0.f, 0.f));
	// Slave 0: write CNTL2 = 8 (100 Hz).
	write_reg(_chip, 3, 0x03, 0x0c);
	write_reg(_chip, 3, 0x04, 0x31);
	write_reg(_chip, 3, 0x06, 0x08);
	// The control register goes last because its bit 7 enables the slave; address, register and
	// data are in place by then. The low bits give a length of 1.
	write_reg(_chip, 3, 0x05, 0x81);
	vyr_test_clock_advance(1000);
	// The value read does not matter: the transaction makes the model catch up and run the master
	// cycle, which magnetometer() alone would not do.
	read_reg(_chip, 0, 0x00);
	EXPECT_EQ(_chip.magnetometer().mode(), 8);

	// Slave 0: read 9 bytes from ST1, served every 32 master cycles (29 ms), so each read finds
	// a new measurement (reading status 2 ends a measurement's data ready).
	write_reg(_chip, 3, 0x02, 0x01);
	write_reg(_chip, 3, 0x15, 0x1f);
	write_reg(_chip, 3, 0x03, 0x8c);
	write_reg(_chip, 3, 0x04, 0x10);
	write_reg(_chip, 3, 0x05, 0x89);
	// Longer than the 29088 us between served cycles, so the next transaction finds one due.
	vyr_test_clock_advance(30000);
	// Selecting bank 0 also runs the due cycle, so the burst below reads data that is already in
	// place.
	xfer(_chip, {0x7f, 0x00});
	const std::vector<uint8_t> ext = xfer(_chip, {0x3b | 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0});
	EXPECT_EQ(ext[1] & 0x01, 0x01) << "data ready";
	// The magnetometer sends the low byte first, unlike the package's own registers. 0.3 / 0.0015
	// = 200.
	EXPECT_EQ(static_cast<int16_t>(ext[2] | (ext[3] << 8)), 200) << "0.3 gauss at 0.0015 per count";

	// An address nobody answers at.
	write_reg(_chip, 3, 0x03, 0x8d);
	vyr_test_clock_advance(30000);
	EXPECT_EQ(read_reg(_chip, 0, 0x17) & 0x01, 0x01);
	// The test clock has not moved since the last read, so no new cycle could set the bit again.
	EXPECT_EQ(read_reg(_chip, 0, 0x17) & 0x01, 0x00) << "cleared by reading";
}

TEST(Icm20948I2CModelTest, TheMagnetometerIsOnTheHostBusOnlyInBypassAndTheChipCanGoDeaf)
{
	vyr_bus_models_reset();
	Icm20948I2CModel chip;
	ASSERT_EQ(vyr_i2c_model_attach(1, 0x69, &chip), 0);
	ASSERT_EQ(vyr_i2c_model_attach(1, 0x0c, &chip.bypass()), 0);
	i2c_master_s *bus = vyr_i2cbus_initialize(1);

	const auto read = [bus](uint8_t address, uint8_t reg) {
		uint8_t value = 0;
		i2c_msg_s msgs[2] = {{100000, address, 0, &reg, 1}, {100000, address, I2C_M_READ, &value, 1}};
		const int ret = vyr_i2c_transfer(bus, msgs, 2);
		// A register value is 0 to 255 and an error is negative, so one int carries both.
		return ret == 0 ? value : ret;
	};
	const auto write = [bus](uint8_t address, uint8_t reg, uint8_t value) {
		uint8_t data[2] = {reg, value};
		i2c_msg_s msg{100000, address, 0, data, 2};
		return vyr_i2c_transfer(bus, &msg, 1);
	};

	EXPECT_EQ(read(0x69, 0x00), 0xEA);
	// After power-on BYPASS_EN is clear, so nothing acknowledges at the magnetometer's address.
	EXPECT_EQ(read(0x0c, 0x00), -ENXIO);
	EXPECT_EQ(write(0x69, 0x0f, 0x02), 0);
	EXPECT_EQ(read(0x0c, 0x00), 0x48);
	EXPECT_EQ(write(0x69, 0x03, 0x20), 0) << "its own master on closes the bypass";
	EXPECT_EQ(read(0x0c, 0x00), -ENXIO);
	EXPECT_EQ(write(0x69, 0x03, 0x10), 0);
	EXPECT_EQ(read(0x69, 0x00), -ENXIO) << "I2C interface disabled";

	vyr_i2cbus_uninitialize(bus);
	vyr_bus_models_reset();
}

} // namespace
