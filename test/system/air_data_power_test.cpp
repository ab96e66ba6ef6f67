// The barometers, the airspeed sensor and the board's analog inputs from a fresh boot: what the
// board script starts, the world followed through hostsim, faults that stay with their sensor,
// and the airspeed sensor started by its parameter.
#include "console_session.h"

#include <gtest/gtest.h>

#include <math.h>
#include <regex>
#include <stdlib.h>
#include <string>

namespace
{

using vyr_test::Record;

class SystemAirDataPower : public vyr_test::ConsoleSession
{
protected:
	void SetUp() override
	{
		ConsoleSession::SetUp();
		_boot = _fc->output();
	}

	// The time stamp of a record without the age the listener adds to it.
	static std::string time_stamp(const Record &record)
	{
		const std::string t = record.text("timestamp");
		return t.substr(0, t.find(' '));
	}

	static bool starts_with(const std::string &text, const std::string &start) { return text.rfind(start, 0) == 0; }

	// The instance of sensor_baro whose device id shows that text, -1 when none.
	int baro_instance(const std::string &device)
	{
		for (int attempt = 0; attempt < 100; attempt++) {
			for (int instance = 0; instance < 2; instance++) {
				if (record("sensor_baro", instance).text("device_id").find(device) != std::string::npos) {
					return instance;
				}
			}

			run("usleep 20000");
		}

		return -1;
	}

	// The raw values of the latest adc_report once they begin with start (the last ones read).
	std::string adc_raw(const std::string &start)
	{
		return poll_single("adc_report", [&start](const Record & r) { return starts_with(r.text("raw_data"), start); })
		       .text("raw_data");
	}

	std::string _boot;
};

constexpr char kBmp388[] = "(Type: 0x67, I2C:2 (0x76))";
constexpr char kBmp581[] = "(Type: 0x6F, SPI:1 (0x00))";

TEST_F(SystemAirDataPower, BothBarometersPublishTheWorldAndFollowIt)
{
	EXPECT_NE(_boot.find("bmp388 #0 on I2C bus 2 address 0x76\n"), std::string::npos) << _boot;
	EXPECT_NE(_boot.find("bmp581 #0 on SPI bus 1\n"), std::string::npos) << _boot;
	// The I2C place of the BMP581 is looked at only when the SPI one is empty.
	EXPECT_EQ(_boot.find("bmp581: no instance started"), std::string::npos) << _boot;
	EXPECT_EQ(_boot.find("ms4525do"), std::string::npos) << "not enabled";

	EXPECT_NE(output_of("hostsim status").find("bmp581 0: SPI1 ok\nbmp388 0: I2C2 0x76 ok\nms4525do 0: I2C1 0x28 ok\n"
					      "adc 0: ADC1 ok\nadc 1: ADC3 ok\n"), std::string::npos);

	const int i388 = baro_instance(kBmp388);
	const int i581 = baro_instance(kBmp581);
	ASSERT_GE(i388, 0) << _fc->output();
	ASSERT_GE(i581, 0) << _fc->output();
	ASSERT_NE(i388, i581);

	// Standard atmosphere at 400 m, 25 degC, with the chips' noise. (A BMP388 cycle that the host
	// runs late reads a conversion not yet ended, which is counted: its count is not held to 0.)
	for (int instance : {i388, i581}) {
		SCOPED_TRACE(instance);
		const Record r = record("sensor_baro", instance);
		EXPECT_NEAR(r.number("pressure"), 96611.1f, 3.f);
		EXPECT_NEAR(r.number("temperature"), 25.f, 0.05f);
	}

	EXPECT_EQ(record("sensor_baro", i581).text("error_count"), "0");

	run("hostsim set pressure 101000");
	run("hostsim set temperature 31.5");

	for (int instance : {i388, i581}) {
		SCOPED_TRACE(instance);
		const Record r = poll("sensor_baro", instance, [](const Record & rec) {
			return fabsf(rec.number("pressure") - 101000.f) < 3.f && fabsf(rec.number("temperature") - 31.5f) < 0.05f;
		});
		EXPECT_NEAR(r.number("pressure"), 101000.f, 3.f);
		EXPECT_NEAR(r.number("temperature"), 31.5f, 0.05f);
	}

	const std::string s388 = output_of("bmp388 status");
	EXPECT_NE(s388.find("Running on I2C Bus 2, Address 0x76\nchip id:  0x50 rev id:  0x01\n"), std::string::npos) << s388;
	EXPECT_TRUE(std::regex_search(s388, std::regex("bmp388: comms errors: [0-9]+ events\nmeasurement interval:  43300 us \n")))
			<< s388;
	const std::string s581 = output_of("bmp581 status");
	EXPECT_NE(s581.find("Running on SPI Bus 1\nchip id: 0x50 rev id: 0x32\n"), std::string::npos) << s581;
	EXPECT_NE(s581.find("bmp581: comms_errors: 0 events\nmeasurement interval: 23300 us \n"), std::string::npos) << s581;
}

TEST_F(SystemAirDataPower, ABarometerFaultStaysWithItsChip)
{
	const int i388 = baro_instance(kBmp388);
	const int i581 = baro_instance(kBmp581);
	ASSERT_GE(i388, 0);
	ASSERT_GE(i581, 0);
	const auto stamp = [this](int instance) { return time_stamp(record("sensor_baro", instance)); };

	// A chip that does not answer: its errors counted, nothing published, the other one goes on.
	run("hostsim fault bmp388 0 nack");
	int errors = 0;

	for (int attempt = 0; attempt < 100 && errors < 5; attempt++) {
		run("usleep 20000");
		errors = counter("bmp388 status", "bmp388: comms errors");
	}

	ASSERT_GE(errors, 5) << _fc->output();
	const std::string frozen = stamp(i388);
	const std::string other = stamp(i581);
	run("usleep 200000");
	EXPECT_EQ(stamp(i388), frozen);
	EXPECT_NE(stamp(i581), other);

	// Back, as the same instance, the errors in its records.
	run("hostsim fault bmp388 0 resume");
	const Record r = poll("sensor_baro", i388, [&frozen](const Record & rec) { return time_stamp(rec) != frozen; });
	EXPECT_NE(time_stamp(r), frozen);
	EXPECT_NE(r.text("device_id").find(kBmp388), std::string::npos);
	// The count as it stood at that record: at least the errors seen, at most the count now.
	EXPECT_GE(r.integer("error_count"), errors);
	EXPECT_LE(r.integer("error_count"), counter("bmp388 status", "bmp388: comms errors"));

	// A chip that stops converting: no new data, and no error either.
	run("hostsim fault bmp581 0 stop");
	run("usleep 100000");
	const std::string stopped = stamp(i581);
	run("usleep 200000");
	EXPECT_EQ(stamp(i581), stopped);
	EXPECT_EQ(counter("bmp581 status", "bmp581: comms_errors"), 0);
	run("hostsim fault bmp581 0 resume");
	EXPECT_NE(time_stamp(poll("sensor_baro", i581, [&stopped](const Record & rec) { return time_stamp(rec) != stopped; })), stopped);
}

TEST_F(SystemAirDataPower, TheAnalogInputsCarryTheBatteryAndAStoppedConverterTimesOut)
{
	const Record r = poll_single("adc_report", [](const Record &) { return true; });
	EXPECT_TRUE(starts_with(r.text("device_id"), "4294967295 ")) << r.text("device_id");
	EXPECT_EQ(r.text("channel_id"), "[10, 11, 20, -1, -1, -1, -1, -1, -1, -1, -1, -1]");
	EXPECT_TRUE(starts_with(r.text("raw_data"), "[37827, 0, ")) << r.text("raw_data");
	EXPECT_EQ(r.text("resolution"), "65536");

	run("hostsim set battery 12.6 5");
	EXPECT_TRUE(starts_with(adc_raw("[29789, 28371, "), "[29789, 28371, "));
	run("hostsim set battery 30 20");
	EXPECT_TRUE(starts_with(adc_raw("[65535, 65535, "), "[65535, 65535, "));
	run("hostsim set battery 16 0");

	const std::string test = output_of("board_adc test");
	EXPECT_NE(test.find("DeviceID: -1\nResolution: 65536\nVoltage Reference: 3.300000\n"), std::string::npos) << test;
	EXPECT_NE(test.find(" 10 : 37827 11 :     0 20 : "), std::string::npos) << test;
	EXPECT_NE(test.find("\t ADC test successful.\n"), std::string::npos) << test;
	EXPECT_NE(output_of("board_adc start").find("Task already running"), std::string::npos);

	// The battery converter stops: each conversion times out and reads 0xFFFFFFFF, the
	// temperature sensor on the other converter goes on, and so do the barometers.
	run("hostsim fault adc 0 stop");
	EXPECT_NE(_fc->wait_for("ERROR [board_adc] sample timeout", kTimeoutMs), std::string::npos);
	const std::string stopped = adc_raw("[-1, -1, ");
	EXPECT_TRUE(starts_with(stopped, "[-1, -1, ")) << stopped;
	EXPECT_FALSE(starts_with(stopped, "[-1, -1, -1")) << stopped;
	const std::string baro = time_stamp(record("sensor_baro", 0));
	run("usleep 100000");
	EXPECT_NE(time_stamp(record("sensor_baro", 0)), baro);

	run("hostsim fault adc 0 resume");
	EXPECT_TRUE(starts_with(adc_raw("[37827, 0, "), "[37827, 0, "));

	// An analog input has no address to refuse: nack acts as stop.
	run("hostsim fault adc 0 nack");
	EXPECT_TRUE(starts_with(adc_raw("[-1, -1, "), "[-1, -1, "));
	run("hostsim fault adc 0 resume");
	EXPECT_TRUE(starts_with(adc_raw("[37827, 0, "), "[37827, 0, "));
}

TEST_F(SystemAirDataPower, TheAirspeedSensorStartsWhenItsParameterEnablesIt)
{
	run("param set SENS_EN_MS4525DO 1");
	run("param save");
	shut_down();
	boot();
	const std::string boot_output = _fc->output();
	EXPECT_NE(boot_output.find("ms4525do #0 on I2C bus 1 (external) address 0x28\n"), std::string::npos) << boot_output;

	run("hostsim noise off");
	run("hostsim set diff_pressure 150");
	// One count is 1.05 Pa: 150 Pa reads as 149.93 or 150.98.
	const Record r = poll_single("differential_pressure", [](const Record & rec) {
		return fabsf(rec.number("differential_pressure_pa") - 150.f) < 1.1f;
	});
	EXPECT_NE(r.text("device_id").find("(Type: 0x48, I2C:1 (0x28))"), std::string::npos) << r.text("device_id");
	const float pa = r.number("differential_pressure_pa");
	EXPECT_TRUE(fabsf(pa - 149.93f) < 0.01f || fabsf(pa - 150.98f) < 0.01f) << pa;

	// A sensor that stops answering is counted; the barometers do not notice.
	run("hostsim fault ms4525do 0 nack");
	int errors = 0;

	for (int attempt = 0; attempt < 100 && errors < 3; attempt++) {
		run("usleep 20000");
		errors = counter("ms4525do status", "ms4525do: communication errors");
	}

	EXPECT_GE(errors, 3) << _fc->output();
	const std::string baro = time_stamp(record("sensor_baro", 0));
	run("usleep 100000");
	EXPECT_NE(time_stamp(record("sensor_baro", 0)), baro);
}

} // namespace
