// device::I2C against the host's I2C bus models: identity, start-up checks, transfers, retries.

#include <lib/drivers/device/I2C.hpp>
#include <lib/drivers/device/bus_tables.h>

#include <support/stdout_capture.h>
#include <vyr/bus_model.h>
#include <vyr/tim_model.h>

#include <gtest/gtest.h>

#include <string>

namespace
{

constexpr uint8_t kWhoAmIReg = 0x0f;
constexpr uint8_t kWhoAmI = 0x3d;

// A driver that probes by reading its identity register.
class TestI2CDevice : public device::I2C
{
public:
	// The fixed type 0x12 shows up in the expected ids. Debug is switched on here, ahead of
	// init(), because init() prints most of its messages by it.
	TestI2CDevice(int bus, uint16_t address, uint32_t frequency, bool debug = false) :
		I2C(0x12, "i2ctest", bus, address, frequency)
	{
		_debug_enabled = debug;
	}

	using I2C::transfer;

	void set_retries(uint8_t retries) { _retries = retries; }

protected:
	// Passes a transfer error on unchanged and gives -EIO for a chip with another identity, so a
	// missing chip ends init() with -1.
	int probe() override
	{
		uint8_t id = 0;
		const int ret = transfer(&kWhoAmIReg, 1, &id, 1);
		return ret != 0 ? ret : (id == kWhoAmI ? 0 : -EIO);
	}
};

class I2CDeviceTest : public ::testing::Test
{
protected:
	// Each test starts with one chip at address 0x1e on bus 2, whose identity register answers as
	// the probe expects.
	void SetUp() override
	{
		vyr_tim_model_reset();
		vyr_bus_models_reset();
		_model.set_register(kWhoAmIReg, kWhoAmI);
		ASSERT_EQ(vyr_i2c_model_attach(2, 0x1e, &_model), 0);
	}

	void TearDown() override
	{
		vyr_bus_models_reset();

		// The clocks are static and outlive each test, so they are set back to their starting
		// value.
		for (uint32_t &clock : device::I2C::_bus_clocks) {
			clock = 100000;
		}
	}

	// Uses EXPECT because a fatal ASSERT can't stand in a function that returns a value.
	static vyr_i2c_bus_view bus_view(int bus)
	{
		vyr_i2c_bus_view view{};
		EXPECT_EQ(vyr_i2c_model_bus(bus, &view), 0);
		return view;
	}

	// The bus model gets this object's address, so it is a member that lives until after
	// TearDown().
	vyr::I2CRegisterModel _model;
};

TEST_F(I2CDeviceTest, TheDeviceIdCarriesBusTypeBusAddressAndType)
{
	TestI2CDevice dev(2, 0x1e, 400000);
	EXPECT_EQ(dev.get_device_bus_type(), device::Device::DeviceBusType_I2C);
	EXPECT_EQ(dev.get_device_bus(), 2);
	EXPECT_EQ(dev.get_device_address(), 0x1e);
	EXPECT_EQ(dev.get_device_type(), 0x12);
	EXPECT_EQ(dev.get_device_id(), 0x00121e11u);
}

TEST_F(I2CDeviceTest, InitOpensProbesAndReleasesTheBusAgainWhenItGoesAway)
{
	{
		// The inner scope ends dev's life, so the count after it shows the destructor's release.
		TestI2CDevice dev(2, 0x1e, 400000, true);
		vyr_test::StdoutCapture out;
		ASSERT_EQ(dev.init(), 0);
		EXPECT_NE(out.text().find("i2ctest on I2C bus 2 at 0x1e (bus: 100 KHz, max: 400 KHz)\n"), std::string::npos);
		EXPECT_EQ(bus_view(2).opens, 1u);
	}

	EXPECT_EQ(bus_view(2).opens, 0u);
}

TEST_F(I2CDeviceTest, InitFailuresLeaveNoBusOpen)
{
	struct Case {
		const char *name;
		int bus;
		uint16_t address;
		uint32_t frequency;
		bool debug;
		int result;
		const char *message; // printed, null = nothing printed
	} const cases[] = {
		{"no such bus, quiet", 3, 0x1e, 400000, false, -ENOENT, nullptr},
		{"no such bus, debug", 3, 0x1e, 400000, true, -ENOENT, "i2ctest failed to init I2C\n"},
		{"nothing at the address", 2, 0x1f, 400000, true, -1, "i2ctest probe failed\n"},
		{"too slow for the bus, even without debug output", 2, 0x1e, 50000, false, -EINVAL,
		 "i2ctest FAIL: too slow for bus #2: 100 KHz, device max: 50 KHz)\n"},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		TestI2CDevice dev(c.bus, c.address, c.frequency, c.debug);
		vyr_test::StdoutCapture out;
		EXPECT_EQ(dev.init(), c.result);
		const std::string text = out.text();

		if (c.message) {
			EXPECT_NE(text.find(c.message), std::string::npos) << text;

		} else {
			EXPECT_EQ(text, "");
		}

		// dev still exists here, so a zero count shows that init() itself released the bus and did
		// not leave it to the destructor.
		EXPECT_EQ(bus_view(2).opens, 0u);
	}

	EXPECT_EQ(device::I2C::_bus_clocks[1], 100000u) << "a faster device does not change the bus clock";
}

TEST_F(I2CDeviceTest, TransfersRunAtTheBusClockWithARepeatedStart)
{
	TestI2CDevice dev(2, 0x1e, 400000);
	ASSERT_EQ(dev.init(), 0);

	const uint8_t write[] = {0x20, 0x55};
	EXPECT_EQ(dev.transfer(write, 2, nullptr, 0), 0);
	EXPECT_EQ(_model.get_register(0x20), 0x55);

	uint8_t id = 0;
	EXPECT_EQ(dev.transfer(&kWhoAmIReg, 1, &id, 1), 0);
	EXPECT_EQ(id, kWhoAmI);

	vyr_i2c_log_entry log[VYR_I2C_LOG_SIZE];
	// The probe in init() is logged too, so the entries are counted back from the newest: n - 1 is
	// the read, n - 2 the write.
	const int n = vyr_i2c_model_log(2, log, VYR_I2C_LOG_SIZE);
	ASSERT_GE(n, 2);
	EXPECT_EQ(log[n - 1].messages, 2) << "write then read in one transaction";
	EXPECT_EQ(log[n - 1].frequency, 100000u);
	EXPECT_EQ(log[n - 2].messages, 1);

	EXPECT_EQ(dev.transfer(nullptr, 0, nullptr, 0), -EINVAL);
}

TEST_F(I2CDeviceTest, FailedTransfersAreRetriedAfterABusReset)
{
	struct Case {
		const char *name;
		uint8_t retries;
		int failures; // injected, -1 = all
		int result;
		uint32_t attempts;
		uint32_t resets;
	} const cases[] = {
		{"no retries", 0, 1, -1, 1, 0},
		{"one failure, one retry", 1, 1, 0, 2, 1},
		{"persistent failure, two retries", 2, -1, -1, 3, 2},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// Gives the row a reset count of zero and frees the address that the fixture's own chip
		// took in SetUp().
		vyr_bus_models_reset();
		vyr::I2CRegisterModel model;
		model.set_register(kWhoAmIReg, kWhoAmI);
		ASSERT_EQ(vyr_i2c_model_attach(2, 0x1e, &model), 0);

		TestI2CDevice dev(2, 0x1e, 400000);
		ASSERT_EQ(dev.init(), 0);
		// Set after init(), so the probe runs with the default of no retries.
		dev.set_retries(c.retries);
		// The probe has already made a transfer, so just the difference belongs to the call under
		// test.
		const uint32_t before = model.transfer_count();
		model.inject_fault(vyr::BusFault::fail, c.failures);

		uint8_t id = 0;
		EXPECT_EQ(dev.transfer(&kWhoAmIReg, 1, &id, 1), c.result);
		EXPECT_EQ(model.transfer_count() - before, c.attempts);
		EXPECT_EQ(bus_view(2).resets, c.resets);
		ASSERT_EQ(vyr_i2c_model_detach(2, 0x1e), 0);
	}
}

TEST_F(I2CDeviceTest, ATransferBeforeInitReportsTheUnopenedDevice)
{
	TestI2CDevice dev(2, 0x1e, 400000);
	vyr_test::StdoutCapture out;
	uint8_t id = 0;
	// The console error appears without debug output, and the call returns before it looks at the
	// lengths.
	EXPECT_EQ(dev.transfer(&kWhoAmIReg, 1, &id, 1), -1);
	EXPECT_EQ(out.text(), "ERROR [drivers__device] I2C device not opened\n");
}

TEST_F(I2CDeviceTest, ExternalFollowsTheBoardTable)
{
	// These objects are not initialised: the answer depends on the bus number in the device id
	// alone.
	EXPECT_TRUE(TestI2CDevice(1, 0x1e, 400000).external());
	EXPECT_FALSE(TestI2CDevice(2, 0x1e, 400000).external());
	EXPECT_TRUE(TestI2CDevice(4, 0x1e, 400000).external()) << "a bus the board does not list";
	EXPECT_TRUE(vyr_i2c_device_external(TestI2CDevice(1, 0x1e, 400000).get_device_id()));
}

} // namespace
