// The bus-driver framework driven from the shell: two small drivers written on top of it (one
// SPI, one I2C) with register models behind them are started, listed, given a custom command and
// stopped with the common bus options, and the framework's refusals show.

#include "i2c_spi_buses.h"

#include <lib/drivers/device/I2C.hpp>
#include <lib/drivers/device/SPI.hpp>
#include <lib/drivers/gyroscope/VyrGyroscope.hpp>
#include <lib/parameters/param.h>

#include <drivers/drv_hrt.h>
#include <support/stdout_capture.h>
#include <vEDO/Subscription.hpp>
#include <vEDO/vEDO.h>
#include <support/wait_for.h>
#include <vyr/bus_model.h>
#include <vyr/gpio.h>
#include <vyr/shell.h>
#include <vyr/tasks.h>
#include <vyr/tim_model.h>
#include <vyr_common/workqueue/WorkQueueManager.hpp>
#include <vyr_platform_common/module_usage.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

extern "C" int listener_main(int argc, char *argv[]);

namespace
{

constexpr uint32_t kPinE2 = VYR_GPIO_PORTE | VYR_GPIO_PIN(2);   // SPI1, device types 0x37 and 0x28
constexpr uint32_t kPinE11 = VYR_GPIO_PORTE | VYR_GPIO_PIN(11); // SPI4, device types 0x37 and 0x28
constexpr uint8_t kSpiWhoAmI = 0x24;
constexpr uint8_t kI2CWhoAmI = 0x3d;

// What the drivers report to the tests.
struct Observed {
	std::mutex m;
	std::condition_variable cv;
	std::string constructed_on;   // task that ran the last constructor
	std::string custom_ran_on;    // task that ran the last custom method
	bool hang{false};             // RunImpl blocks until released
	bool released{false};

	void wait_released()
	{
		std::unique_lock<std::mutex> lock(m);
		cv.wait_for(lock, std::chrono::seconds(10), [this] { return released; });
	}

	void release()
	{
		std::lock_guard<std::mutex> lock(m);
		released = true;
		cv.notify_all();
	}
};

Observed g_observed;
std::atomic<uint32_t> g_spi_cycles{0};

// Gyroscope registers of the test chip: x, y, z as little-endian 16-bit counts.
constexpr uint8_t kGyroDataReg = 0x02;
constexpr float kGyroScale = 0.001f; // rad/s per count

// SPI driver: probes its identity register, then every 10 ms reads the rate registers and
// publishes them through its gyroscope object (rotated by -R).
class TestSpiDriver : public device::SPI, public I2CSPIDriver<TestSpiDriver>
{
public:
	explicit TestSpiDriver(const I2CSPIDriverConfig &config) :
		SPI(config), I2CSPIDriver(config), _rotation(config.rotation), _gyro(get_device_id(), config.rotation)
	{
		_gyro.set_scale(kGyroScale);

		std::lock_guard<std::mutex> lock(g_observed.m);
		g_observed.constructed_on = vyr_get_taskname();
	}

	static void print_usage()
	{
		PRINT_MODULE_USAGE_NAME("tstspi", "driver");
		PRINT_MODULE_USAGE_COMMAND_DESCR("start", nullptr);
		PRINT_MODULE_USAGE_PARAMS_I2C_SPI_DRIVER(false, true);
	}

	int init() override
	{
		const int ret = SPI::init();

		if (ret == 0) {
			ScheduleOnInterval(10000);
		}

		return ret;
	}

	void RunImpl()
	{
		if (g_observed.hang) {
			g_observed.wait_released();
		}

		uint8_t buf[7] = {static_cast<uint8_t>(0x80 | kGyroDataReg)};
		transfer(buf, buf, sizeof(buf));
		const auto count = [&buf](int i) { return static_cast<int16_t>(buf[1 + 2 * i] | (buf[2 + 2 * i] << 8)); };
		_gyro.update(hrt_absolute_time(), count(0), count(1), count(2));
		g_spi_cycles++;
	}

	void print_status() override
	{
		I2CSPIDriverBase::print_status();
		vyr_printf("rotation %d\n", static_cast<int>(_rotation));
	}

	void custom_method(const BusCLIArguments &cli) override
	{
		std::lock_guard<std::mutex> lock(g_observed.m);
		g_observed.custom_ran_on = vyr_get_taskname();
	}

protected:
	int probe() override
	{
		uint8_t buf[2] = {0x80, 0};
		transfer(buf, buf, 2);
		return buf[1] == kSpiWhoAmI ? 0 : -EIO;
	}

private:
	const Rotation _rotation;
	VyrGyroscope _gyro;
};

// I2C driver with default address 0x1E; -a moves it.
class TestI2CDriver : public device::I2C, public I2CSPIDriver<TestI2CDriver>
{
public:
	explicit TestI2CDriver(const I2CSPIDriverConfig &config) : I2C(config), I2CSPIDriver(config) {}

	static void print_usage()
	{
		PRINT_MODULE_USAGE_NAME("tsti2c", "driver");
		PRINT_MODULE_USAGE_PARAMS_I2C_SPI_DRIVER(true, false);
	}

	void RunImpl() {}

protected:
	int probe() override
	{
		const uint8_t reg = 0x0f;
		uint8_t id = 0;
		return transfer(&reg, 1, &id, 1) == 0 && id == kI2CWhoAmI ? 0 : -EIO;
	}
};

template<class Driver>
int driver_main(const char *name, uint16_t devtype, BusCLIArguments &cli, int argc, char *argv[],
		const char *own_options)
{
	int ch;

	while ((ch = cli.getOpt(argc, argv, own_options)) != -1) {
		vyr_printf("own option %c\n", ch);
	}

	const char *verb = cli.optArg();

	if (verb == nullptr) {
		Driver::print_usage();
		return -1;
	}

	BusInstanceIterator iterator(name, cli, devtype);

	if (strcmp(verb, "start") == 0) {
		return Driver::module_start(cli, iterator);
	}

	if (strcmp(verb, "stop") == 0) {
		return Driver::module_stop(iterator);
	}

	if (strcmp(verb, "status") == 0) {
		return Driver::module_status(iterator);
	}

	if (strcmp(verb, "poke") == 0) {
		return Driver::module_custom_method(cli, iterator);
	}

	Driver::print_usage();
	return -1;
}

int tstspi_main(int argc, char *argv[])
{
	BusCLIArguments cli{false, true};
	cli.default_spi_frequency = 10000000;
	return driver_main<TestSpiDriver>("tstspi", 0x37, cli, argc, argv, "T:");
}

int tsti2c_main(int argc, char *argv[])
{
	BusCLIArguments cli{true, false};
	cli.default_i2c_frequency = 400000;
	cli.i2c_address = 0x1e;
	return driver_main<TestI2CDriver>("tsti2c", 0x12, cli, argc, argv, "");
}

// A driver that forgot its default frequency.
int tstbug_main(int argc, char *argv[])
{
	BusCLIArguments cli{true, true};
	cli.default_i2c_frequency = 100000;
	return driver_main<TestSpiDriver>("tstbug", 0x37, cli, argc, argv, "");
}

// A driver whose own option letter clashes with the common -b.
int tstclash_main(int argc, char *argv[])
{
	BusCLIArguments cli{false, true};
	cli.default_spi_frequency = 1000000;
	return driver_main<TestSpiDriver>("tstclash", 0x37, cli, argc, argv, "b:");
}

const vyr_builtin_table *commands()
{
	static const vyr_builtin entries[] = {
		{"tstbug", tstbug_main, 100, 2048},
		{"tstclash", tstclash_main, 100, 2048},
		{"tsti2c", tsti2c_main, 100, 2048},
		{"tstspi", tstspi_main, 100, 2048},
	};
	static const vyr_builtin_table table{entries, sizeof(entries) / sizeof(entries[0])};
	return &table;
}

class Platform : public ::testing::Environment
{
public:
	void SetUp() override
	{
		hrt_init();
		ASSERT_EQ(vedo_start(), 0);
		param_init();
		ASSERT_EQ(vyr::WorkQueueManagerStart(), 0);
	}
};

::testing::Environment *const platform = ::testing::AddGlobalTestEnvironment(new Platform);

class BusDriverFrameworkTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		vyr_tim_model_reset();
		vyr_bus_models_reset();
		stm32_spiinitialize();
		g_observed.hang = false;
		g_observed.released = false;

		for (vyr::SPIRegisterModel *m : {&_spi1, &_spi4}) {
			m->set_register(0, kSpiWhoAmI);
		}

		_i2c.set_register(0x0f, kI2CWhoAmI);
		ASSERT_EQ(vyr_spi_model_attach(1, kPinE2, &_spi1), 0);
		ASSERT_EQ(vyr_i2c_model_attach(1, 0x1e, &_i2c), 0);
	}

	void TearDown() override
	{
		g_observed.release();
		run("tstspi stop");
		run("tsti2c stop");
		EXPECT_TRUE(i2c_spi_module_instances.empty());
		vyr_bus_models_reset();
	}

	// Runs a command line; returns the status and keeps the output in _out.
	int run(const char *line)
	{
		vyr::Shell sh(commands());
		vyr_test::StdoutCapture capture;
		const int status = sh.run_line(line);
		_out = capture.text();
		return status;
	}

	vyr::SPIRegisterModel _spi1, _spi4;
	vyr::I2CRegisterModel _i2c;
	std::string _out;
};

TEST_F(BusDriverFrameworkTest, AnSPIDriverStartsOnItsBusQueueRunsListsAndStops)
{
	ASSERT_EQ(run("tstspi -s -b 1 -R 4 -f 2000 start"), 0) << _out;
	EXPECT_EQ(_out, "tstspi #0 on SPI bus 1 rotation 4\n");
	EXPECT_EQ(g_observed.constructed_on, "wq:SPI1");

	// It runs on its interval and talks to the model at its chip select at the chosen clock.
	const uint32_t transfers = _spi1.transfer_count();
	EXPECT_TRUE(vyr_test::wait_for([&] { return _spi1.transfer_count() >= transfers + 3; }));
	vyr_spi_bus_view view{};
	ASSERT_EQ(vyr_spi_model_bus(1, &view), 0);
	EXPECT_EQ(view.frequency, 2000000u);
	EXPECT_EQ(view.mode, SPIDEV_MODE3);

	// A second start on the same bus is refused.
	EXPECT_NE(run("tstspi -s -b 1 start"), 0);
	EXPECT_EQ(_out, "WARN  [SPI_I2C] Already running on bus 1\n"
		  "ERROR [SPI_I2C] tstspi: no instance started (no device on bus?)\n");

	EXPECT_EQ(run("tstspi status"), 0);
	EXPECT_EQ(_out, "INFO  [SPI_I2C] Running on SPI Bus 1\nrotation 4\n");

	EXPECT_EQ(run("tstspi poke"), 0);
	EXPECT_EQ(g_observed.custom_ran_on, "wq:SPI1") << "custom methods run on the instance's queue";

	EXPECT_EQ(run("tstspi -s -b 1 stop"), 0) << _out;
	EXPECT_EQ(_out, "");
	const uint32_t after_stop = _spi1.transfer_count();
	EXPECT_NE(run("tstspi status"), 0);
	EXPECT_EQ(_out, "INFO  [SPI_I2C] Not running\n");
	EXPECT_NE(run("tstspi stop"), 0);
	EXPECT_EQ(_out, "ERROR [SPI_I2C] Not running\n");
	EXPECT_EQ(_spi1.transfer_count(), after_stop) << "the stopped instance no longer runs";
}

TEST_F(BusDriverFrameworkTest, TheDriversGyroscopeSamplesArePublishedRotatedWithTheDevicesId)
{
	// x 100, y -200, z 300 counts in the chip's axes.
	const uint8_t counts[6] = {100, 0, 0x38, 0xff, 0x2c, 0x01};

	for (int i = 0; i < 6; i++) {
		_spi1.set_register(static_cast<uint8_t>(kGyroDataReg + i), counts[i]);
	}

	// Mounted yawed by 180 degrees: x and y change sign.
	const hrt_abstime started = hrt_absolute_time();
	ASSERT_EQ(run("tstspi -s -b 1 -R 4 start"), 0) << _out;
	vEDO::Subscription gyro{ORB_ID::sensor_gyro, 0};
	sensor_gyro_s sample{};
	// Skip what an instance of an earlier test left on the topic.
	ASSERT_TRUE(vyr_test::wait_for([&] { return gyro.update(&sample) && sample.timestamp_sample >= started; }));

	// The scale is a single product of an exact count.
	EXPECT_FLOAT_EQ(sample.x, -100 * kGyroScale);
	EXPECT_FLOAT_EQ(sample.y, 200 * kGyroScale);
	EXPECT_FLOAT_EQ(sample.z, 300 * kGyroScale);
	EXPECT_EQ(sample.samples, 1);

	// The device id names the bus the driver runs on: SPI bus 1, chip-select address 0, type 55.
	device::Device::DeviceId id{};
	id.devid = sample.device_id;
	EXPECT_EQ(id.devid_s.bus_type, device::Device::DeviceBusType_SPI);
	EXPECT_EQ(id.devid_s.bus, 1);
	EXPECT_EQ(id.devid_s.address, 0);
	EXPECT_EQ(id.devid_s.devtype, 0x37);
	EXPECT_EQ(sample.device_id, 0x0037000Au);

	// The console shows the same sample.
	char name[] = "listener", topic[] = "sensor_gyro", opt[] = "-i", instance[] = "0";
	char *argv[] = {name, topic, opt, instance, nullptr};
	vyr_test::StdoutCapture console;
	EXPECT_EQ(listener_main(4, argv), 0);
	const std::string text = console.text();
	EXPECT_NE(text.find("TOPIC: sensor_gyro"), std::string::npos) << text;
	EXPECT_NE(text.find("device_id: 3604490 (Type: 0x37, SPI:1 (0x00))"), std::string::npos) << text;
}

TEST_F(BusDriverFrameworkTest, InstancesOnSeveralBusesAreNumberedAndStoppedTogether)
{
	ASSERT_EQ(vyr_spi_model_attach(4, kPinE11, &_spi4), 0);
	ASSERT_EQ(run("tstspi -s start"), 0) << _out;
	EXPECT_EQ(_out, "tstspi #0 on SPI bus 1\ntstspi #1 on SPI bus 4\n");

	EXPECT_EQ(run("tstspi status"), 0);
	EXPECT_EQ(_out, "INFO  [SPI_I2C] Running on SPI Bus 1\nrotation 0\nINFO  [SPI_I2C] Running on SPI Bus 4\nrotation 0\n");

	EXPECT_EQ(run("tstspi -s -b 4 stop"), 0);
	EXPECT_EQ(run("tstspi status"), 0);
	EXPECT_EQ(_out, "INFO  [SPI_I2C] Running on SPI Bus 1\nrotation 0\n");

	// Stopping on bus 4 again finds nothing; without a bus option every instance goes.
	EXPECT_NE(run("tstspi -s -b 4 stop"), 0);
	EXPECT_EQ(run("tstspi stop"), 0);
	EXPECT_TRUE(i2c_spi_module_instances.empty());
}

TEST_F(BusDriverFrameworkTest, StartsThatFindNoDeviceFailCleanly)
{
	struct Case {
		const char *name;
		const char *line;
		const char *output;
	} const cases[] = {
		{"no chip at the chip select of bus 4", "tstspi -s -b 4 start",
		 "ERROR [SPI_I2C] tstspi: no instance started (no device on bus?)\n"},
		{"the board has no external SPI bus", "tstspi -S start",
		 "ERROR [SPI_I2C] tstspi: no instance started (no device on bus?)\n"},
		{"quiet", "tstspi -S -q start", ""},
		{"bus 2 is not external", "tsti2c -X -b 2 start",
		 "ERROR [SPI_I2C] tsti2c: no instance started (no device on bus?)\n"},
		{"bus 1 is not internal (an external bus number gives a warning)", "tsti2c -I -b 1 start",
		 "WARN  [SPI_I2C] tsti2c: no instance started (no device on bus?)\n"},
		{"a bus the board does not have", "tsti2c -X -b 3 start",
		 "WARN  [SPI_I2C] tsti2c: no instance started (no device on bus?)\n"},
		{"nothing at the address of the external bus given with -b", "tsti2c -X -b 1 -a 0x50 start",
		 "WARN  [SPI_I2C] tsti2c: no instance started (no device on bus?)\n"},
		{"nothing at the address, no bus number", "tsti2c -X -a 0x50 start",
		 "ERROR [SPI_I2C] tsti2c: no instance started (no device on bus?)\n"},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_NE(run(c.line), 0);
		EXPECT_EQ(_out, c.output);
	}

	EXPECT_TRUE(i2c_spi_module_instances.empty());
}

TEST_F(BusDriverFrameworkTest, AnI2CDriverStartsAtItsDefaultOrGivenAddress)
{
	ASSERT_EQ(run("tsti2c -X start"), 0) << _out;
	EXPECT_EQ(_out, "tsti2c #0 on I2C bus 1 (external) address 0x1E\n");

	vyr::I2CRegisterModel second;
	second.set_register(0x0f, kI2CWhoAmI);
	ASSERT_EQ(vyr_i2c_model_attach(1, 0x1f, &second), 0);
	ASSERT_EQ(run("tsti2c -X -a 0x1f start"), 0) << _out;
	EXPECT_EQ(_out, "tsti2c #1 on I2C bus 1 (external) address 0x1F\n");

	EXPECT_NE(run("tsti2c -X start"), 0) << "the default address is taken";
	EXPECT_EQ(_out, "WARN  [SPI_I2C] Already running on bus 1\n"
		  "ERROR [SPI_I2C] tsti2c: no instance started (no device on bus?)\n");

	EXPECT_EQ(run("tsti2c status"), 0);
	EXPECT_EQ(_out, "INFO  [SPI_I2C] Running on I2C Bus 1, Address 0x1E\n"
		  "INFO  [SPI_I2C] Running on I2C Bus 1, Address 0x1F\n");

	EXPECT_EQ(run("tsti2c -X -a 0x1f stop"), 0);
	EXPECT_EQ(run("tsti2c status"), 0);
	EXPECT_EQ(_out, "INFO  [SPI_I2C] Running on I2C Bus 1, Address 0x1E\n");
	EXPECT_EQ(run("tsti2c stop"), 0);
	ASSERT_EQ(vyr_i2c_model_detach(1, 0x1f), 0);
}

TEST_F(BusDriverFrameworkTest, CommandLineErrors)
{
	struct Case {
		const char *name;
		const char *line;
		const char *output_start; // the output begins with this
	} const cases[] = {
		{"no bus option", "tstspi start", "ERROR [SPI_I2C] need to specify a bus type\nUsage: tstspi"},
		{"no verb", "tstspi -s", "Usage: tstspi"},
		{"an unknown option", "tstspi -s -Z start", "Usage: tstspi"},
		{"a rotation outside the table", "tstspi -s -R 41 start", "ERROR [SPI_I2C] invalid rotation 41\nUsage: tstspi"},
		{"an SPI mode outside 0-3", "tstspi -s -m 4 start", "ERROR [SPI_I2C] invalid SPI mode 4\nUsage: tstspi"},
		{"an I2C address beyond 7 bits", "tsti2c -X -a 0x80 start", "ERROR [SPI_I2C] invalid I2C address 0x80\nUsage: tsti2c"},
		{"a driver without its default SPI frequency", "tstbug -s start",
		 "ERROR [SPI_I2C] Bug: driver tstbug does not set default_spi_frequency\nUsage: tstspi"},
		{"a driver option that clashes with a common one", "tstclash -s -b 1 start",
		 "ERROR [SPI_I2C] conflicting option: b\nUsage: tstspi"},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_NE(run(c.line), 0);
		EXPECT_EQ(_out.rfind(c.output_start, 0), 0u) << _out;
	}

	EXPECT_TRUE(i2c_spi_module_instances.empty());

	// The driver's own options reach the driver.
	EXPECT_EQ(run("tstspi -T 5 -s -b 1 start"), 0);
	EXPECT_EQ(_out, "own option T\ntstspi #0 on SPI bus 1\n");
}

TEST_F(BusDriverFrameworkTest, AnInstanceThatDoesNotConfirmItsStopIsKeptAndReported)
{
	ASSERT_EQ(run("tstspi -s -b 1 start"), 0);
	// From now on RunImpl blocks, so the run that the stop request triggers never returns.
	g_observed.hang = true;

	EXPECT_NE(run("tstspi stop"), 0);
	EXPECT_EQ(_out, "ERROR [SPI_I2C] Module did not respond to stop request\n");
	EXPECT_FALSE(i2c_spi_module_instances.empty()) << "not freed under its running queue";

	g_observed.hang = false;
	g_observed.release();
	EXPECT_EQ(run("tstspi stop"), 0) << _out;
	EXPECT_TRUE(i2c_spi_module_instances.empty());
}

} // namespace
