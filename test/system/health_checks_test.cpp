// The commander's health and arming checks on the host board, seen through `commander check` as
// an operator at the console sees them: uncalibrated sensors (waived in hardware-in-the-loop
// mode, where every other check still runs), a crash dump found at boot, and the faults and
// settings an operator can bring about from the console.
#include "commander_session.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

using vyr_test::Record;

class SystemHealthChecks : public vyr_test::CommanderSession
{
protected:
	// The lines of the first check report that begins at or after from: the lines up to the
	// text that closes it (which every report of this test has).
	std::string report_ending_with(const std::string &last, size_t from)
	{
		const size_t end = _fc->wait_for(last, kTimeoutMs, from);
		return end == std::string::npos ? std::string() : _fc->output().substr(from, end - from);
	}
};

// Booted with a crash dump on the card and the background gyroscope calibration off.
class SystemHealthChecksAtBoot : public SystemHealthChecks
{
protected:
	SystemHealthChecksAtBoot() { _config = "param set IMU_GYRO_CAL_EN 0\n"; }

	void SetUp() override
	{
		ASSERT_NO_FATAL_FAILURE(write_card_file("fault_1.log", "hard fault\n"));
		SystemHealthChecks::SetUp();
	}
};

TEST_F(SystemHealthChecksAtBoot, UncalibratedSensorsAreWaivedInHilModeButNotTheCrashDump)
{
	for (const char *text : {"Preflight Fail: Accel 0 uncalibrated", "Preflight Fail: Gyro 0 uncalibrated",
				 "Preflight Fail: Crash dumps present on SD"
				}) {
		EXPECT_TRUE(check_reports(text)) << text << "\n" << _fc->output();
	}

	EXPECT_NE(output_of("commander check").find("Preflight check: FAILED"), std::string::npos);

	run("commander stop");
	run("commander start -h");
	EXPECT_EQ(status([](const Record & r) { return r.integer("hil_state") == 1; }).integer("hil_state"), 1);

	// Each report lists the sensors before the crash dump: a report in HIL mode names no
	// uncalibrated sensor.
	const size_t from = run("commander check");
	const std::string report = report_ending_with("Preflight Fail: Crash dumps present on SD", from);
	ASSERT_FALSE(report.empty()) << _fc->output().substr(from);
	EXPECT_EQ(report.find("uncalibrated"), std::string::npos) << report;

	// The card is scanned once, at the start: the dump still counts after it is gone.
	run("rm /fs/microsd/fault_1.log");
	EXPECT_TRUE(check_reports("Preflight Fail: Crash dumps present on SD"));
}

// On a calibrated vehicle the checks pass; then each step the operator takes brings its own
// failure into the report.
TEST_F(SystemHealthChecks, FaultsAndSettingsFromTheConsoleFailTheCheck)
{
	ASSERT_NO_FATAL_FAILURE(calibrate_sensors());
	ASSERT_EQ(status([](const Record & r) { return r.text("pre_flight_checks_pass") == "True"; }, kSettleMs)
		  .text("pre_flight_checks_pass"), "True") << _fc->output();

	const struct {
		std::vector<std::string> steps;
		const char *text;
	} cases[] = {
		{{"param set SYS_HAS_MAG 2"}, "Preflight Fail: Found 1 compass (required: 2)"},
		{{"hostsim fault bmi270 0 stop"}, "Preflight Fail: No valid data from Accel 0"},
		{{"load_mon stop"}, "Preflight Fail: No CPU and RAM load information"},
		{{"param set COM_ARMABLE 0"}, "Preflight Fail: Vehicle is in safety configuration"},
		{{"param set COM_ARM_WO_GPS 0", "hostsim set gnss 0 0 99 99"}, "Preflight Fail: Global position estimate required"},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);

		for (const std::string &step : c.steps) {
			run(step);
		}

		EXPECT_TRUE(check_reports(c.text, kSettleMs)) << _fc->output();
	}

	EXPECT_EQ(status([](const Record & r) { return r.text("pre_flight_checks_pass") == "False"; })
		  .text("pre_flight_checks_pass"), "False");
}

} // namespace
