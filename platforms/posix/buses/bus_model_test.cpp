// The host's I2C and SPI bus models: the buses of the board's tables, device models at an address
// or chip select, the empty bus, injected faults and the model tables' rules.

#include <vyr/bus_tables.h>
#include <vyr/bus_model.h>
#include <vyr/gpio.h>
#include <vyr/i2c.h>
#include <vyr/spi.h>
#include <vyr/tim_model.h>

#include <gtest/gtest.h>

#include <errno.h>
#include <string.h>

#include <vector>

namespace
{

// Drives the bus models through the calls a driver makes and checks the results, the data and the
// models' counters. The fixture resets the models around each test; a test then attaches register
// models to an I2C address or a chip-select pin, runs transfers and compares. The helpers build
// the usual register accesses: over I2C a write of the register number followed by a read, over
// SPI one exchange that starts with the register. The misuse cases sit in functions of their own,
// because they have to run in a child process that is expected to die.
constexpr uint32_t kPinE2 = VYR_GPIO_PORTE | VYR_GPIO_PIN(2);   // bus 1, device types 0x37 and 0x28
constexpr uint32_t kPinC13 = VYR_GPIO_PORTC | VYR_GPIO_PIN(13); // bus 1, device type 0x6F
constexpr uint32_t kPinB12 = VYR_GPIO_PORTB | VYR_GPIO_PIN(12); // bus 2

class BusModelTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		vyr_tim_model_reset();
		vyr_bus_models_reset();
		stm32_spiinitialize();
	}

	// Google Test calls this after a failed assertion too, so a test that stops early still resets
	// the models.
	void TearDown() override { vyr_bus_models_reset(); }
};

// A write of the register address, then a read of n registers, as drivers do.
int read_registers(i2c_master_s *bus, uint8_t address, uint8_t reg, uint8_t *out, int n)
{
	// Both messages go into one transfer, and the read continues from the register number that the
	// first one wrote. Each lists frequency, address, flags, buffer and length.
	i2c_msg_s msgs[2] = {
		{100000, address, 0, &reg, 1},
		{100000, address, I2C_M_READ, out, n},
	};
	return vyr_i2c_transfer(bus, msgs, 2);
}

// The first byte is the register number and the rest are values for it and the registers after it:
// {0x20, 0xaa, 0xbb} sets 0x20 and 0x21. The vector is taken by value because the message points
// into it.
int write_registers(i2c_master_s *bus, uint8_t address, std::vector<uint8_t> bytes)
{
	i2c_msg_s msg{100000, address, 0, bytes.data(), static_cast<int>(bytes.size())};
	return vyr_i2c_transfer(bus, &msg, 1);
}

// Reads n registers over SPI from the device at devid: address byte with the read bit, then n bytes.
std::vector<uint8_t> spi_read(spi_dev_s *bus, uint32_t devid, uint8_t reg, size_t n)
{
	// One byte longer than asked, for the address byte. What comes in during that byte is not
	// register data and is dropped on return.
	std::vector<uint8_t> tx(n + 1, 0), rx(n + 1, 0);
	tx[0] = static_cast<uint8_t>(reg | 0x80);
	// Sets the mode on each call, so one left behind by an earlier transfer does not matter.
	vyr_spi_setmode(bus, SPIDEV_MODE3);
	vyr_spi_select(bus, devid, true);
	vyr_spi_exchange(bus, tx.data(), rx.data(), tx.size());
	vyr_spi_select(bus, devid, false);
	return std::vector<uint8_t>(rx.begin() + 1, rx.end());
}

// I2C has buses 1 and 2, SPI has 1 to 4; numbers on either side of the I2C range and above the SPI
// range give no handle.
TEST_F(BusModelTest, OnlyTheBoardsBusesExist)
{
	i2c_master_s *i2c1 = vyr_i2cbus_initialize(1);
	i2c_master_s *i2c2 = vyr_i2cbus_initialize(2);
	EXPECT_NE(i2c1, nullptr);
	EXPECT_NE(i2c2, nullptr);
	EXPECT_EQ(vyr_i2cbus_initialize(3), nullptr);
	EXPECT_EQ(vyr_i2cbus_initialize(0), nullptr);
	EXPECT_EQ(vyr_i2c_bus_number(i2c2), 2);

	vyr_i2c_bus_view view{};
	ASSERT_EQ(vyr_i2c_model_bus(1, &view), 0);
	// Opens are counted per bus, so the single open of bus 1 allows one close and the second is
	// refused.
	EXPECT_EQ(view.opens, 1u);
	EXPECT_EQ(vyr_i2cbus_uninitialize(i2c1), 0);
	EXPECT_EQ(vyr_i2cbus_uninitialize(i2c1), -EINVAL) << "more closes than opens";
	EXPECT_EQ(vyr_i2cbus_uninitialize(i2c2), 0);
	EXPECT_EQ(vyr_i2c_model_bus(3, &view), -ENODEV);

	for (int bus = 1; bus <= 4; bus++) {
		SCOPED_TRACE(bus);
		spi_dev_s *dev = vyr_spibus_initialize(bus);
		ASSERT_NE(dev, nullptr);
		EXPECT_EQ(vyr_spi_bus_number(dev), bus);
		// Opening an SPI bus again gives the same handle, so all users of a bus share its state.
		EXPECT_EQ(vyr_spibus_initialize(bus), dev) << "one handle per bus";
	}

	EXPECT_EQ(vyr_spibus_initialize(5), nullptr);
}

TEST_F(BusModelTest, AnEmptyI2CAddressIsNotAcknowledgedAndTheTransactionIsLogged)
{
	i2c_master_s *bus = vyr_i2cbus_initialize(2);
	ASSERT_NE(bus, nullptr);

	// The general-call reset the platform start sends.
	uint8_t reset = 0x06;
	i2c_msg_s msg{100000, 0, 0, &reset, 1};
	// Address 0 has no special treatment here: with no model to acknowledge it, the result is the
	// same as for any empty address.
	EXPECT_EQ(vyr_i2c_transfer(bus, &msg, 1), -ENXIO);

	uint8_t data[2];
	EXPECT_EQ(read_registers(bus, 0x50, 0, data, 2), -ENXIO);

	vyr_i2c_log_entry log[4];
	// Failed transfers are logged too, oldest first. The result is the number of entries filled, 2
	// here, though the array has room for 4.
	ASSERT_EQ(vyr_i2c_model_log(2, log, 4), 2);
	EXPECT_EQ(log[0].addr, 0);
	EXPECT_EQ(log[0].frequency, 100000u);
	EXPECT_EQ(log[0].write_len, 1);
	EXPECT_EQ(log[0].written[0], 0x06);
	EXPECT_EQ(log[0].result, -ENXIO);
	EXPECT_EQ(log[1].addr, 0x50);
	// The register write and the read after it form one entry with two messages, whose lengths are
	// kept apart as 1 byte written and 2 read.
	EXPECT_EQ(log[1].messages, 2);
	EXPECT_EQ(log[1].write_len, 1);
	EXPECT_EQ(log[1].read_len, 2);
	EXPECT_EQ(log[1].result, -ENXIO);

	EXPECT_EQ(vyr_i2c_reset(bus), 0);
	vyr_i2c_bus_view view{};
	ASSERT_EQ(vyr_i2c_model_bus(2, &view), 0);
	// Only the two transfers count here; the reset has its own counter.
	EXPECT_EQ(view.transfers, 2u);
	EXPECT_EQ(view.resets, 1u);

	// Malformed requests are refused before reaching the bus.
	EXPECT_EQ(vyr_i2c_transfer(bus, nullptr, 1), -EINVAL);
	EXPECT_EQ(vyr_i2c_transfer(bus, &msg, 0), -EINVAL);
	// 0x80 is the first value that does not fit a 7-bit address.
	i2c_msg_s bad{100000, 0x80, 0, &reset, 1};
	EXPECT_EQ(vyr_i2c_transfer(bus, &bad, 1), -EINVAL);
	EXPECT_EQ(vyr_i2cbus_uninitialize(bus), 0);
}

TEST_F(BusModelTest, AnI2CRegisterModelAnswersThroughItsRegisterPointer)
{
	// Registers 0x0f to 0x11 get different values, so the read below shows that the register
	// pointer moves on by one for each byte.
	vyr::I2CRegisterModel model;
	model.set_register(0x0f, 0x6a);
	model.set_register(0x10, 0x01);
	model.set_register(0x11, 0x02);
	ASSERT_EQ(vyr_i2c_model_attach(1, 0x1e, &model), 0);
	i2c_master_s *bus = vyr_i2cbus_initialize(1);

	uint8_t data[3] {};
	ASSERT_EQ(read_registers(bus, 0x1e, 0x0f, data, 3), 0);
	EXPECT_EQ(data[0], 0x6a);
	EXPECT_EQ(data[1], 0x01);
	EXPECT_EQ(data[2], 0x02);

	ASSERT_EQ(write_registers(bus, 0x1e, {0x20, 0xaa, 0xbb}), 0);
	EXPECT_EQ(model.get_register(0x20), 0xaa);
	EXPECT_EQ(model.get_register(0x21), 0xbb);
	// Counted per register: the one message wrote 0x20 once and 0x21 once.
	EXPECT_EQ(model.register_writes(0x20), 1u);
	// The read with its two messages counts as one transfer and the write as the other.
	EXPECT_EQ(model.transfer_count(), 2u);

	// Another address on the same bus is still empty.
	EXPECT_EQ(read_registers(bus, 0x1f, 0x0f, data, 1), -ENXIO);
	// The count stays at 2 because a transfer to an address where the model does not sit never
	// reaches it.
	EXPECT_EQ(model.transfer_count(), 2u);

	EXPECT_EQ(vyr_i2c_model_detach(1, 0x1e), 0);
	EXPECT_EQ(read_registers(bus, 0x1e, 0x0f, data, 1), -ENXIO) << "detached";
	vyr_i2cbus_uninitialize(bus);
}

TEST_F(BusModelTest, InjectedI2CFaultsFailTheChosenTransfers)
{
	// Each row describes two reads in a row after the fault is set: the first meets the fault, the
	// second shows whether it has worn off. A count of -1 keeps the fault until it is cleared.
	struct Case {
		const char *name;
		vyr::BusFault fault;
		int count;
		int first;          // result of the first transfer
		bool first_intact;  // data of the first transfer is the register's
		int second;         // result of the transfer after it
	} const cases[] = {
		{"no fault", vyr::BusFault::none, 1, 0, true, 0},
		{"one NACK", vyr::BusFault::nack, 1, -ENXIO, false, 0},
		{"one bus failure", vyr::BusFault::fail, 1, -EIO, false, 0},
		{"one garbled read", vyr::BusFault::garbage, 1, 0, false, 0},
		{"NACK until cleared", vyr::BusFault::nack, -1, -ENXIO, false, -ENXIO},
	};

	i2c_master_s *bus = vyr_i2cbus_initialize(2);

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// A new model for each case starts its fault counter at 0.
		vyr::I2CRegisterModel model;

		for (int r = 0; r < 8; r++) {
			// Values from 0x40 to 0x47 differ from the zeroed buffer, so a read that stored
			// nothing cannot pass as intact.
			model.set_register(static_cast<uint8_t>(r), static_cast<uint8_t>(0x40 + r));
		}

		ASSERT_EQ(vyr_i2c_model_attach(2, 0x68, &model), 0);
		model.inject_fault(c.fault, c.count);

		uint8_t data[8] {};
		// A garbled read still returns 0; only the data gives it away, which is why intact is
		// checked apart from the result.
		EXPECT_EQ(read_registers(bus, 0x68, 0, data, 8), c.first);
		bool intact = true;

		for (int r = 0; r < 8; r++) {
			intact = intact && data[r] == 0x40 + r;
		}

		EXPECT_EQ(intact, c.first_intact);
		EXPECT_EQ(read_registers(bus, 0x68, 0, data, 8), c.second);
		// With count -1 both reads above were hit, with count 1 only the first, and without a
		// fault neither.
		EXPECT_EQ(model.faulted_count(), c.fault == vyr::BusFault::none ? 0u : (c.count < 0 ? 2u : 1u));

		model.inject_fault(vyr::BusFault::none);
		// A third read must work in each case, also in the one whose fault would otherwise go on.
		EXPECT_EQ(read_registers(bus, 0x68, 0, data, 8), 0) << "cleared";
		ASSERT_EQ(vyr_i2c_model_detach(2, 0x68), 0);
	}

	vyr_i2cbus_uninitialize(bus);
}

TEST_F(BusModelTest, AFailingRegisterFailsOnlyTheAccessesThatReachIt)
{
	vyr::I2CRegisterModel model;
	model.set_register(0x05, 0x55);
	// Register 5 stays readable, so the test can tell an access that stops before the failing
	// register from one that runs into it.
	model.fail_register(0x06);
	ASSERT_EQ(vyr_i2c_model_attach(2, 0x40, &model), 0);
	i2c_master_s *bus = vyr_i2cbus_initialize(2);

	uint8_t data[2] {};
	EXPECT_EQ(read_registers(bus, 0x40, 0x05, data, 1), 0);
	EXPECT_EQ(data[0], 0x55);
	// Starts at a good register, but the second byte fails and with it the whole transfer.
	EXPECT_EQ(read_registers(bus, 0x40, 0x05, data, 2), -EIO) << "the second byte is register 6";
	EXPECT_EQ(write_registers(bus, 0x40, {0x06, 0x01}), -EIO);
	// The refused write is not counted as a write to the register.
	EXPECT_EQ(model.register_writes(0x06), 0u);

	model.fail_register(0x06, false);
	EXPECT_EQ(read_registers(bus, 0x40, 0x05, data, 2), 0);
	vyr_i2cbus_uninitialize(bus);
}

TEST_F(BusModelTest, AnI2CDeviceClockedFasterThanItFollowsReadsNoise)
{
	vyr::I2CRegisterModel model;
	// The transfer below runs at 400000, four times this limit. It builds its own messages because
	// read_registers is fixed at 100000.
	model.set_max_frequency(100000);
	ASSERT_EQ(vyr_i2c_model_attach(2, 0x40, &model), 0);
	i2c_master_s *bus = vyr_i2cbus_initialize(2);

	uint8_t reg = 0;
	uint8_t data[16] {};
	i2c_msg_s msgs[2] = {{400000, 0x40, 0, &reg, 1}, {400000, 0x40, I2C_M_READ, data, 16}};
	// The bus reports success, as for a garbled read; the misuse counter and the data show that
	// something went wrong.
	EXPECT_EQ(vyr_i2c_transfer(bus, msgs, 2), 0);
	EXPECT_EQ(model.misuse_count(), 1u);
	EXPECT_NE(std::vector<uint8_t>(data, data + 16), std::vector<uint8_t>(16, 0)) << "registers are all 0";
	vyr_i2cbus_uninitialize(bus);
}

TEST_F(BusModelTest, ModelTablesRefuseDuplicatesAndUnknownPlaces)
{
	vyr::I2CRegisterModel a, b;
	vyr::SPIRegisterModel s, t;

	struct Case {
		const char *name;
		int result;
		int expected;
	};

	// The calls run while the array is filled, and a braced list is evaluated from left to right.
	// Both places are therefore taken before the refused cases below are tried.
	const Case first[] = {
		{"I2C", vyr_i2c_model_attach(1, 0x10, &a), 0},
		{"SPI", vyr_spi_model_attach(1, kPinE2, &s), 0},
	};

	for (const Case &c : first) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(c.result, c.expected);
	}

	// Here a and s are attached, b and t are not. Each refusal has to leave b and t free, because
	// later rows try them again and expect a different error.
	const Case refused[] = {
		{"I2C address taken", vyr_i2c_model_attach(1, 0x10, &b), -EEXIST},
		{"I2C model attached elsewhere", vyr_i2c_model_attach(2, 0x11, &a), -EBUSY},
		{"I2C bus missing", vyr_i2c_model_attach(3, 0x10, &b), -ENODEV},
		{"I2C address above 7 bits", vyr_i2c_model_attach(1, 0x80, &b), -EINVAL},
		{"I2C null model", vyr_i2c_model_attach(1, 0x12, nullptr), -EINVAL},
		{"I2C detach of an empty address", vyr_i2c_model_detach(1, 0x11), -ENOENT},
		{"SPI chip select taken", vyr_spi_model_attach(1, kPinE2, &t), -EEXIST},
		{"SPI model attached elsewhere", vyr_spi_model_attach(1, kPinC13, &s), -EBUSY},
		{"SPI pin of another bus", vyr_spi_model_attach(1, kPinB12, &t), -EINVAL},
		{"SPI bus missing", vyr_spi_model_attach(5, kPinE2, &t), -ENODEV},
		{"SPI detach of an empty chip select", vyr_spi_model_detach(1, kPinC13), -ENOENT},
	};

	for (const Case &c : refused) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(c.result, c.expected);
	}

	EXPECT_EQ(vyr_i2c_model_detach(1, 0x10), 0);
	EXPECT_EQ(vyr_spi_model_detach(1, kPinE2), 0);
	EXPECT_FALSE(a.attached());
	EXPECT_FALSE(s.attached());

	// A model that goes away leaves its place.
	{
		// Goes out of scope while still attached. Its address must be free after the block, or the
		// table would keep a pointer to a dead object.
		vyr::I2CRegisterModel gone;
		ASSERT_EQ(vyr_i2c_model_attach(1, 0x10, &gone), 0);
	}

	EXPECT_EQ(vyr_i2c_model_detach(1, 0x10), -ENOENT);
	// Model a was detached above, so neither its earlier place nor the one left by the destroyed
	// model stands in the way.
	EXPECT_EQ(vyr_i2c_model_attach(1, 0x10, &a), 0);
}

// SPI has no acknowledge, so unlike an empty I2C address an empty chip select shows only in the
// data, which reads as 0xff.
TEST_F(BusModelTest, AnEmptySPIBusReadsOnes)
{
	spi_dev_s *bus = vyr_spibus_initialize(1);
	const std::vector<uint8_t> data = spi_read(bus, VYR_SPIDEV_SENSOR(0x37), 0x00, 4);
	EXPECT_EQ(data, std::vector<uint8_t>(4, 0xff));

	vyr_spi_bus_view view{};
	ASSERT_EQ(vyr_spi_model_bus(1, &view), 0);
	// The whole read of address byte and four data bytes is one exchange, and it also counts as an
	// empty one.
	EXPECT_EQ(view.exchanges, 1u);
	EXPECT_EQ(view.empty_exchanges, 1u);
	EXPECT_EQ(view.mode, SPIDEV_MODE3);
	EXPECT_EQ(view.bits, 8);
}

TEST_F(BusModelTest, TheModelAtTheSelectedChipSelectAnswers)
{
	// Both chips hold a different value in register 0, so the byte read tells which of them
	// answered.
	vyr::SPIRegisterModel imu, baro;
	imu.set_register(0x00, 0x24);
	baro.set_register(0x00, 0x50);
	ASSERT_EQ(vyr_spi_model_attach(1, kPinE2, &imu), 0);
	ASSERT_EQ(vyr_spi_model_attach(1, kPinC13, &baro), 0);
	spi_dev_s *bus = vyr_spibus_initialize(1);

	// Both device ids of the E2 chip select reach the same chip.
	EXPECT_EQ(spi_read(bus, VYR_SPIDEV_SENSOR(0x37), 0x00, 1)[0], 0x24);
	EXPECT_EQ(spi_read(bus, VYR_SPIDEV_SENSOR(0x28), 0x00, 1)[0], 0x24);
	EXPECT_EQ(spi_read(bus, VYR_SPIDEV_SENSOR(0x6F), 0x00, 1)[0], 0x50);
	// A device id of another bus selects nothing here.
	EXPECT_EQ(spi_read(bus, VYR_SPIDEV_ID(2, 3), 0x00, 1)[0], 0xff);

	// A write: address byte without the read bit, then the values.
	const uint8_t tx[] = {0x10, 0x11, 0x22};
	vyr_spi_select(bus, VYR_SPIDEV_SENSOR(0x6F), true);
	// With a null receive buffer the bytes coming in are dropped. The address steps on as in a
	// read, so 0x11 goes to register 0x10 and 0x22 to 0x11.
	vyr_spi_exchange(bus, tx, nullptr, sizeof(tx));
	vyr_spi_select(bus, VYR_SPIDEV_SENSOR(0x6F), false);
	EXPECT_EQ(baro.get_register(0x10), 0x11);
	EXPECT_EQ(baro.get_register(0x11), 0x22);
	// The chip that was not selected must have seen nothing of the write.
	EXPECT_EQ(imu.register_writes(0x10), 0u);

	// Chip selects are released between transfers.
	EXPECT_TRUE(vyr_gpio_read(kPinE2));
	// Chip selects are active low, so a released pin reads as high.
	EXPECT_TRUE(vyr_gpio_read(kPinC13));
}

TEST_F(BusModelTest, InjectedSPIFaultsAndWrongModesSpoilTheReadBytes)
{
	// The rows tell three outcomes apart: the register's values, all ones from a device that stays
	// silent, and bytes that are neither. Only the NACK row also makes the exchange itself fail.
	struct Case {
		const char *name;
		vyr::BusFault fault;
		spi_mode_e mode;
		bool expect_ones;
		bool expect_intact;
		int result;
	} const cases[] = {
		{"no fault", vyr::BusFault::none, SPIDEV_MODE3, false, true, 0},
		{"device does not answer", vyr::BusFault::fail, SPIDEV_MODE3, true, false, 0},
		{"NACK fails the transfer", vyr::BusFault::nack, SPIDEV_MODE3, true, false, -EIO},
		{"garbled", vyr::BusFault::garbage, SPIDEV_MODE3, false, false, 0},
		{"unsupported mode", vyr::BusFault::none, SPIDEV_MODE1, false, false, 0},
	};

	spi_dev_s *bus = vyr_spibus_initialize(4);
	// On bus 4 the device id 0x37 selects this pin, while on bus 1 it selects E2.
	const uint32_t pin = VYR_GPIO_PORTE | VYR_GPIO_PIN(11);

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		vyr::SPIRegisterModel model;

		for (int r = 0; r < 8; r++) {
			model.set_register(static_cast<uint8_t>(r), static_cast<uint8_t>(0x30 + r));
		}

		ASSERT_EQ(vyr_spi_model_attach(4, pin, &model), 0);
		model.inject_fault(c.fault);

		std::vector<uint8_t> tx(9, 0), rx(9, 0);
		// Register 0 with the read bit set. The exchange is written out here because spi_read
		// fixes the mode and drops the result.
		tx[0] = 0x80;
		vyr_spi_setmode(bus, c.mode);
		vyr_spi_select(bus, VYR_SPIDEV_SENSOR(0x37), true);
		EXPECT_EQ(vyr_spi_exchange(bus, tx.data(), rx.data(), tx.size()), c.result);
		vyr_spi_select(bus, VYR_SPIDEV_SENSOR(0x37), false);

		std::vector<uint8_t> expected;

		for (int r = 0; r < 8; r++) {
			expected.push_back(static_cast<uint8_t>(0x30 + r));
		}

		const std::vector<uint8_t> got(rx.begin() + 1, rx.end());
		EXPECT_EQ(got == expected, c.expect_intact);
		EXPECT_EQ(got == std::vector<uint8_t>(8, 0xff), c.expect_ones);
		// Only the unsupported mode counts as misuse; an injected fault is not the driver's doing.
		EXPECT_EQ(model.misuse_count(), c.mode == SPIDEV_MODE3 ? 0u : 1u);

		// The fault was for one transfer only.
		EXPECT_EQ(spi_read(bus, VYR_SPIDEV_SENSOR(0x37), 0, 8), expected);
		// Frees the pin for the next case, which attaches a new model there.
		ASSERT_EQ(vyr_spi_model_detach(4, pin), 0);
	}
}

// The view is read while this thread holds the bus lock, so looking at a bus must not need that
// lock.
TEST_F(BusModelTest, TheBusLockIsHeldBetweenLockAndUnlock)
{
	spi_dev_s *bus = vyr_spibus_initialize(2);
	vyr_spi_bus_view view{};
	EXPECT_EQ(vyr_spi_lock(bus, true), 0);
	ASSERT_EQ(vyr_spi_model_bus(2, &view), 0);
	EXPECT_TRUE(view.locked);
	EXPECT_EQ(vyr_spi_lock(bus, false), 0);
	ASSERT_EQ(vyr_spi_model_bus(2, &view), 0);
	EXPECT_FALSE(view.locked);
}

// The ids 0x37 and 0x6F select different pins, E2 and C13, and the first is not released before
// the second is selected. The program has to stop by the exchange at the latest.
void select_two_devices()
{
	vyr::SPIRegisterModel a, b;
	vyr_spi_model_attach(1, kPinE2, &a);
	vyr_spi_model_attach(1, kPinC13, &b);
	spi_dev_s *bus = vyr_spibus_initialize(1);
	vyr_spi_select(bus, VYR_SPIDEV_SENSOR(0x37), true);
	vyr_spi_select(bus, VYR_SPIDEV_SENSOR(0x6F), true);
	uint8_t byte = 0;
	vyr_spi_exchange(bus, &byte, &byte, 1);
}

// There is no release between the calls, so the second one must stop the program with a message.
void take_bus_lock_twice()
{
	spi_dev_s *bus = vyr_spibus_initialize(2);
	vyr_spi_lock(bus, true);
	vyr_spi_lock(bus, true);
}

using BusModelDeathTest = BusModelTest;

// The threadsafe style runs the test binary again for each death check instead of only forking,
// which matters when other threads exist. The second argument must match what the child prints to
// stderr. Held locks and selected chips stay in the child and do not reach this process.
TEST_F(BusModelDeathTest, MisuseStopsTheProgram)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_DEATH(select_two_devices(), "two devices selected at once");
	EXPECT_DEATH(take_bus_lock_twice(), "taken twice");
}

} // namespace
