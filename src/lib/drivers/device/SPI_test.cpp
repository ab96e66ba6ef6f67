// device::SPI against the host's SPI bus models: identity, locking by the board table, transfers.

#include <lib/drivers/device/SPI.hpp>
#include <vyr/bus_tables.h>

#include <support/stdout_capture.h>
#include <vyr/bus_model.h>
#include <vyr/gpio.h>
#include <vyr/irq.h>
#include <vyr/tim_model.h>

#include <gtest/gtest.h>

#include <string>

namespace
{

constexpr uint32_t kPinE2 = VYR_GPIO_PORTE | VYR_GPIO_PIN(2);
constexpr uint32_t kPinB12 = VYR_GPIO_PORTB | VYR_GPIO_PIN(12);
constexpr uint8_t kWhoAmI = 0x24;

class TestSPIDevice : public device::SPI
{
public:
	TestSPIDevice(int bus, uint32_t devid, bool debug = false) :
		SPI(0x37, "spitest", bus, devid, SPIDEV_MODE3, 10000000)
	{
		_debug_enabled = debug;
	}

	using SPI::transfer;

	// One buffer is both sent and filled: the register number with bit 7 set goes out first and
	// the chip's answer arrives in the second byte. If the transfer is refused before init(), that
	// byte keeps its 0.
	uint8_t read_reg(unsigned reg) override
	{
		uint8_t buf[2] = {static_cast<uint8_t>(reg | 0x80), 0};
		transfer(buf, buf, 2);
		return buf[1];
	}

protected:
	int probe() override { return read_reg(0) == kWhoAmI ? 0 : -EIO; }
};

// Notes how the bus was held during each exchange.
class LockWatchingModel : public vyr::SPIRegisterModel
{
public:
	LockWatchingModel(int bus) : _bus(bus) { set_register(0, kWhoAmI); }

	// Looks at the bus from inside the exchange, as the lock and the interrupt mask are gone again
	// once transfer() returns. Each exchange overwrites the fields, so a test sees the last one.
	void spi_exchange(const uint8_t *tx, uint8_t *rx, size_t len) override
	{
		vyr_spi_bus_view view{};
		vyr_spi_model_bus(_bus, &view);
		bus_locked = view.locked;
		irq_masked = vyr_in_critical_section();
		frequency = view.frequency;
		mode = view.mode;
		SPIRegisterModel::spi_exchange(tx, rx, len);
	}

	bool bus_locked{false};
	bool irq_masked{false};
	uint32_t frequency{0};
	int mode{-1};

private:
	const int _bus;
};

class SPIDeviceTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		vyr_tim_model_reset();
		vyr_bus_models_reset();
		stm32_spiinitialize();
	}

	void TearDown() override { vyr_bus_models_reset(); }
};

TEST_F(SPIDeviceTest, TheDeviceIdTakesBits8To15OfTheChipSelectId)
{
	EXPECT_EQ(TestSPIDevice(1, VYR_SPIDEV_SENSOR(0x37)).get_device_id(), 0x0037000Au);
	EXPECT_EQ(TestSPIDevice(4, VYR_SPIDEV_ID(2, 0x0305)).get_device_id(), 0x00370322u);
}

TEST_F(SPIDeviceTest, InitProbesTheChipAtItsChipSelect)
{
	LockWatchingModel model(1);
	ASSERT_EQ(vyr_spi_model_attach(1, kPinE2, &model), 0);

	TestSPIDevice dev(1, VYR_SPIDEV_SENSOR(0x37), true);
	vyr_test::StdoutCapture out;
	ASSERT_EQ(dev.init(), 0);
	// 55 is 0x37, from the low 16 bits of the chip-select id.
	EXPECT_NE(out.text().find("spitest on SPI bus 1 at 55 (10000 KHz)\n"), std::string::npos);
	EXPECT_EQ(model.frequency, 10000000u);
	EXPECT_EQ(model.mode, SPIDEV_MODE3);
	// The select is active low, so a high pin means released.
	EXPECT_TRUE(vyr_gpio_read(kPinE2)) << "chip select released";
}

TEST_F(SPIDeviceTest, InitFailures)
{
	// Bus 4 opens but has no model attached, so that failure comes from the probe: 0xFF is not
	// kWhoAmI.
	struct Case {
		const char *name;
		int bus;
		int result;
		const char *message;
	} const cases[] = {
		{"no such bus", 5, -ENOENT, "spitest failed to init SPI\n"},
		{"no chip answers (the empty bus reads 0xFF)", 4, -EIO, "spitest probe failed\n"},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		TestSPIDevice dev(c.bus, VYR_SPIDEV_SENSOR(0x37), true);
		vyr_test::StdoutCapture out;
		EXPECT_EQ(dev.init(), c.result);
		EXPECT_NE(out.text().find(c.message), std::string::npos);
	}
}

TEST_F(SPIDeviceTest, TheBoardTableDecidesTheBusLockAndLockModesAreHonoured)
{
	struct Case {
		const char *name;
		int bus;
		uint32_t pin;
		uint32_t devid;
		// An int, because LOCK_PREEMPTION is 0 and the default needs a value outside the enum.
		int lock_mode; // -1: the default from the table
		bool bus_locked;
		bool irq_masked;
	} const cases[] = {
		{"bus 1 is used by one queue: no lock", 1, kPinE2, VYR_SPIDEV_SENSOR(0x37), -1, false, false},
		{"bus 2 is shared: bus lock", 2, kPinB12, VYR_SPIDEV_ID(2, 3), -1, true, false},
		{"preemption lock", 2, kPinB12, VYR_SPIDEV_ID(2, 3), device::SPI::LOCK_PREEMPTION, false, true},
		{"no lock chosen by the driver", 2, kPinB12, VYR_SPIDEV_ID(2, 3), device::SPI::LOCK_NONE, false, false},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		LockWatchingModel model(c.bus);
		ASSERT_EQ(vyr_spi_model_attach(c.bus, c.pin, &model), 0);
		TestSPIDevice dev(c.bus, c.devid);
		ASSERT_EQ(dev.init(), 0);

		if (c.lock_mode >= 0) {
			// Set after init(), so the probe ran with the table's mode; the read below overwrites
			// what the model noted then.
			dev.set_lockmode(static_cast<device::SPI::LockMode>(c.lock_mode));
		}

		EXPECT_EQ(dev.read_reg(0), kWhoAmI);
		EXPECT_EQ(model.bus_locked, c.bus_locked);
		EXPECT_EQ(model.irq_masked, c.irq_masked);
		// The model goes out of scope with the row, so the bus must let go of it first.
		ASSERT_EQ(vyr_spi_model_detach(c.bus, c.pin), 0);
	}
}

TEST_F(SPIDeviceTest, TransferArguments)
{
	vyr::SPIRegisterModel model;
	ASSERT_EQ(vyr_spi_model_attach(1, kPinE2, &model), 0);
	model.set_register(0, kWhoAmI);
	TestSPIDevice dev(1, VYR_SPIDEV_SENSOR(0x37));

	// Without bit 7 the first byte starts a write at register 0x10, and the bytes after it go to
	// successive registers: 0x5a to 0x10, 0xa5 to 0x11.
	uint8_t buf[3] = {0x10, 0x5a, 0xa5};
	EXPECT_EQ(dev.transfer(buf, nullptr, 3), -ENODEV) << "before init";
	ASSERT_EQ(dev.init(), 0);
	EXPECT_EQ(dev.transfer(nullptr, nullptr, 3), -EINVAL);
	EXPECT_EQ(dev.transfer(buf, nullptr, 3), 0) << "send only";
	EXPECT_EQ(model.get_register(0x10), 0x5a);
	EXPECT_EQ(model.get_register(0x11), 0xa5);
}

TEST_F(SPIDeviceTest, ExternalFollowsTheBoardTable)
{
	// No init() is needed, as the bus number is looked up in the board's table.
	EXPECT_FALSE(TestSPIDevice(1, VYR_SPIDEV_SENSOR(0x37)).external());
	EXPECT_TRUE(TestSPIDevice(6, VYR_SPIDEV_SENSOR(0x37)).external()) << "a bus the board does not list";
}

} // namespace
