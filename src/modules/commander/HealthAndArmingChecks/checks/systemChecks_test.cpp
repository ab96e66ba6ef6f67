// System, resource and flight-envelope checks on records the test publishes and a card folder
// of its own.
#include "systemChecks.hpp"

#include "../checks_test_support.h"

#include <support/platform_environment.h>
#include <support/test_params.h>
#include <vEDO/Publication.hpp>
#include <vEDO/topics/dataman_status.h>
#include <vEDO/topics/failure_detector_status.h>
#include <vyr/clock.h>
#include <vyr/fs.h>

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <functional>

// Each test builds a check and a Harness, prepares vehicle state, published records, parameters
// and a card folder, then calls h.run() and compares the resulting texts, events, flags and arming
// permission. Time moves only by explicit clock advances, so limits are probed on both sides of
// their edge. Event lists cover the latest run alone, which lets an empty list prove that a
// condition has cleared. Parameters live outside both check and harness: a check that already
// exists needs updateParams() after a change, and several tests end by setting values for those
// that follow.
VYR_TEST_PLATFORM_ENVIRONMENT(10'000'000, true);

namespace
{

using checks_test::Harness;
using vs = vehicle_status_s;

// The first run comes before anything is published, so the missing record must itself be a
// failure. After that the load has to stay high for 2 s to raise the failure and stay normal for 2
// s to clear it.
TEST(CpuResourceChecks, HighLoadFailsAfterTwoSecondsAndRecoversTwoSecondsAfter)
{
	vyr_test::set_params({{"COM_CPU_MAX", 95}, {"COM_RAM_MAX", 95}});
	Harness h;
	CpuResourceChecks check;
	h.run(check);
	EXPECT_TRUE(h.hasText("Preflight Fail: No CPU and RAM load information"));

	vEDO::Publication<cpuload_s> pub{ORB_ID(cpuload)};
	// Load and RAM usage are fractions while the limits are percentages: 0.96 is 96 % against a
	// limit of 95. RAM stays at 50 %, so the CPU rule alone can fire.
	const auto load = [&](float cpu) {
		cpuload_s c{};
		c.timestamp = hrt_absolute_time();
		c.load = cpu;
		c.ram_usage = 0.5f;
		pub.publish(c);
	};

	// Advances the clock before publishing and evaluating, so the record is fresh at every run and
	// its age cannot trigger the missing-record failure. A call with 500'000 makes five
	// evaluations, the last exactly 0.5 s after the call began.
	const auto stepTo = [&](uint64_t us, float cpu) {
		for (uint64_t t = 0; t < us; t += 100'000) {
			vyr_test_clock_advance(100'000);
			load(cpu);
			h.run(check);
		}
	};

	// This run starts the high-load period. The 15 steps that follow end at 1.5 s, still silent,
	// and five more end at 2.0 s, where the failure appears.
	load(0.96f);
	h.run(check);
	stepTo(1'500'000, 0.96f);
	EXPECT_TRUE(h.events().empty()) << "1.5 s of high load";
	stepTo(500'000, 0.96f);
	EXPECT_TRUE(h.hasText("Preflight Fail: CPU load too high: 96.0%")) << h.allTexts();
	// Normal load: the first evaluation that sees it is 0.1 s later.
	stepTo(1'900'000, 0.5f);
	EXPECT_TRUE(h.hasEvent(events::ID("check_cpuload_too_high"))) << "1.8 s of normal load seen";
	stepTo(200'000, 0.5f);
	EXPECT_TRUE(h.events().empty()) << "2 s of normal load seen";

	// A load record older than 2 s counts as none.
	vyr_test_clock_advance(2'000'001);
	// Nothing was published after the advance, so the last record is 2 s and 1 us old, just past
	// the limit.
	h.run(check);
	EXPECT_TRUE(h.hasEvent(events::ID("check_missing_cpuload")));
}

// A root folder of the test's own, with or without a card folder in it.
std::string makeRoot(bool with_card)
{
	// mkdtemp() writes the unique name over the X characters, so this has to be a writable array
	// and not a pointer to a literal.
	char dir_template[] = "/tmp/s5a_root_XXXXXX";
	EXPECT_NE(mkdtemp(dir_template), nullptr);
	const std::string root = dir_template;

	if (with_card) {
		EXPECT_EQ(mkdir((root + "/fs").c_str(), 0755), 0);
		EXPECT_EQ(mkdir((root + "/fs/microsd").c_str(), 0755), 0);
	}

	// File system paths resolve under this folder from here on, until the next makeRoot() call
	// replaces it.
	EXPECT_EQ(vyr_fs_set_root(root.c_str()), 0);
	return root;
}

void touch(const std::string &path)
{
	// Creates an empty file: the crash dump scan is exercised by file names, not by content.
	FILE *f = fopen(path.c_str(), "w");
	ASSERT_NE(f, nullptr) << path;
	fclose(f);
}

TEST(SdCardChecks, CrashDumpsAreLookedForOncePerBoot)
{
	const std::string root = makeRoot(true);
	const std::string card = root + "/fs/microsd";
	// Contains the same "fault_" text, but not at the start of the name. It stays on the card for
	// the second check below, which reports nothing, so such a file does not count as a dump.
	touch(card + "/notes_fault_.log");
	touch(card + "/fault_2024_01_01.log");

	vyr_test::set_params({{"COM_ARM_SDCARD", 1}, {"COM_ARM_HFLT_CHK", 1}});
	Harness h;
	{
		// The result of the scan is kept in the check object, so a new object stands for a new
		// boot. That is why each boot has its own scope.
		SdCardChecks check;
		h.run(check);
		EXPECT_EQ(h.allTexts(), "[Preflight Fail: Crash dumps present on SD]") << "the card is there";
		EXPECT_EQ(h.results().arming_checks.can_arm, NavModes::None);
		// Removing the dump must not clear the failure, because the next run uses the remembered
		// result instead of reading the folder again.
		ASSERT_EQ(unlink((card + "/fault_2024_01_01.log").c_str()), 0);
		h.run(check);
		EXPECT_TRUE(h.hasEvent(events::ID("check_hardfault_present"))) << "the scan was at the first evaluation";
	}
	{
		SdCardChecks check;
		h.run(check);
		EXPECT_TRUE(h.events().empty()) << "after a reboot the card is clean: " << h.allTexts();
		touch(card + "/fault_late.log");
		h.run(check);
		EXPECT_TRUE(h.events().empty()) << "a dump copied after boot is noticed only at the next";
	}

	// Without a card: 1 warns, 2 blocks.
	makeRoot(false);

	for (const int sdcard : {1, 2}) {
		vyr_test::set_params({{"COM_ARM_SDCARD", float(sdcard)}, {"COM_ARM_HFLT_CHK", 0}});
		SdCardChecks check;
		h.run(check);
		EXPECT_EQ(h.allTexts(), "[Preflight Fail: Missing FMU SD Card]");
		EXPECT_EQ(h.canArmAll(), sdcard == 1);
	}

	vyr_test::set_params({{"COM_ARM_SDCARD", 0}, {"COM_ARM_HFLT_CHK", 1}});
}

// The mission store's report: a file it could not use is a failure (blocking arming only as a
// missing card would), a store found unreadable and reset and damaged records are warnings.
TEST(SdCardChecks, TheMissionStorageReportIsShown)
{
	// A card folder must exist here, otherwise the missing-card text would be added to each exact
	// comparison below.
	makeRoot(true);
	vEDO::Publication<dataman_status_s> pub{ORB_ID(dataman_status)};
	const auto publish = [&](bool failed, bool lost, uint32_t corrupt) {
		dataman_status_s status{};
		status.timestamp = hrt_absolute_time();
		status.backend = failed ? dataman_status_s::BACKEND_RAM : dataman_status_s::BACKEND_FILE;
		status.storage_failed = failed;
		status.stored_data_lost = lost;
		status.corrupt_records = corrupt;
		pub.publish(status);
	};

	// The second and third rows publish the same record and differ only in COM_ARM_SDCARD: the
	// text is identical, but 1 leaves arming possible and 2 blocks it. Lost or damaged data is
	// tested with 1 and leaves arming possible.
	const struct {
		const char *name;
		bool failed;
		bool lost;
		uint32_t corrupt;
		int sdcard;
		const char *texts;
		bool can_arm;
	} cases[] = {
		{"a good store", false, false, 0, 1, "", true},
		{"file unusable", true, false, 0, 1, "[Preflight Fail: Mission storage failed, missions are kept in RAM only]", true},
		{"file unusable, card required", true, false, 0, 2, "[Preflight Fail: Mission storage failed, missions are kept in RAM only]", false},
		{"reset at start", false, true, 0, 1, "[Preflight Fail: Stored mission lost: mission storage was unreadable and reset]", true},
		{"damaged records", false, false, 2, 1, "[Preflight Fail: Mission storage: 2 damaged records not used]", true},
	};

	Harness h;

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		vyr_test::set_params({{"COM_ARM_SDCARD", float(c.sdcard)}, {"COM_ARM_HFLT_CHK", 0}});
		publish(c.failed, c.lost, c.corrupt);
		// Built after the parameters are set and the record is published, so it starts with both
		// and needs neither updateParams() nor a second publish. A new object also carries nothing
		// over from the previous row.
		SdCardChecks check;
		h.run(check);
		EXPECT_EQ(h.allTexts(), c.texts);
		EXPECT_EQ(h.canArmAll(), c.can_arm);
	}

	vyr_test::set_params({{"COM_ARM_SDCARD", 0}, {"COM_ARM_HFLT_CHK", 1}});
}

TEST(SystemChecks, ConditionsOfTheVehicleItself)
{
	vyr_test::set_params({{"COM_ARM_WO_GPS", 1}, {"CBRK_USB_CHK", 0}, {"CBRK_VTOLARMING", 0}, {"COM_ARM_AUTH_REQ", 0}});
	Harness h;
	h.status.vehicle_type = vs::VEHICLE_TYPE_ROTARY_WING;
	SystemChecks check;
	// These flags stay set through the table below. Its rows still expect a single text each,
	// because COM_ARM_WO_GPS is 1 until after the loop.
	h.flags.global_position_invalid = h.flags.home_position_invalid = true;
	h.run(check);
	EXPECT_TRUE(h.events().empty()) << "arming without GNSS allowed: " << h.allTexts();

	struct Row {
		const char *name;
		std::function<void(Harness &)> setup;
		const char *text;
	};
	const Row rows[] = {
		{"USB", [](Harness & x) { x.status.usb_connected = true; }, "Preflight Fail: Flying with USB is not safe"},
		{"safety button", [](Harness & x) { x.status.safety_button_available = true; }, "Preflight Fail: Press safety button first"},
		{"transition", [](Harness & x) { x.status.is_vtol = true; x.status.in_transition_mode = true; },
		 "Preflight Fail: Vehicle is in transition state"},
		{"fixed-wing VTOL", [](Harness & x) { x.status.is_vtol = true; x.status.vehicle_type = vs::VEHICLE_TYPE_FIXED_WING; },
		 "Preflight Fail: Vehicle is not in multicopter mode"},
	};

	for (const Row &r : rows) {
		SCOPED_TRACE(r.name);
		// Clears what the previous row set up; otherwise conditions would pile up and the exact
		// comparison with one text would fail.
		h.status = vs{};
		h.status.arming_state = vs::ARMING_STATE_DISARMED;
		h.status.vehicle_type = vs::VEHICLE_TYPE_ROTARY_WING;
		r.setup(h);
		h.run(check);
		EXPECT_EQ(h.allTexts(), std::string("[") + r.text + "]");
		EXPECT_EQ(h.results().arming_checks.can_arm, NavModes::None);
	}

	h.status = vs{};
	h.status.arming_state = vs::ARMING_STATE_DISARMED;
	h.status.vehicle_type = vs::VEHICLE_TYPE_ROTARY_WING;
	vyr_test::set_params({{"COM_ARM_WO_GPS", 0}});
	// The check was built while COM_ARM_WO_GPS was 1, so it has to reload before the position
	// requirements apply.
	check.updateParams();
	h.run(check);
	EXPECT_EQ(h.allTexts(), "[Preflight Fail: Global position estimate required]") << "the position first";
	// Home has been invalid all along, but was not reported while the global position was invalid
	// too. Clearing the position alone brings the home text out.
	h.flags.global_position_invalid = false;
	h.run(check);
	EXPECT_EQ(h.allTexts(), "[Preflight Fail: Home position required]");

	vEDO::Publication<actuator_armed_s> armed_pub{ORB_ID(actuator_armed)};
	actuator_armed_s armed{};
	armed.kill = true;
	armed_pub.publish(armed);
	// With home valid as well, the kill flag in the published record is the only cause left for a
	// text.
	h.flags.home_position_invalid = false;
	h.run(check);
	EXPECT_EQ(h.allTexts(), "[Preflight Fail: Flight termination active]");
	armed.kill = false;
	armed_pub.publish(armed);
	vyr_test::set_params({{"COM_ARM_WO_GPS", 1}, {"CBRK_USB_CHK", 385702}});
}

TEST(FailureDetectorChecks, RollHidesPitchAndEachBitSetsItsFlag)
{
	using fd = failure_detector_status_s;
	Harness h;
	FailureDetectorChecks check;
	// Three bits are set but two texts are expected: roll suppresses the pitch text, while the
	// motor failure is reported independently. Only the motor failure marks a health component as
	// failed.
	h.status.failure_detector_status = fd::FAILURE_ROLL | fd::FAILURE_PITCH | fd::FAILURE_MOTOR;
	h.run(check);
	EXPECT_EQ(h.allTexts(), "[Preflight Fail: Attitude failure (roll)][Preflight Fail: Motor failure detected]");
	EXPECT_TRUE(h.flags.fd_critical_failure);
	EXPECT_TRUE(h.flags.fd_motor_failure);
	EXPECT_FALSE(h.flags.fd_esc_arming_failure || h.flags.fd_imbalanced_prop);
	EXPECT_EQ(h.results().health.error, uint32_t(health_component_t::motors_escs));

	// Replaces the whole bit set, so the flags raised by the previous run must drop again: they
	// follow the current bits and do not latch.
	h.status.failure_detector_status = fd::FAILURE_IMBALANCED_PROP;
	h.run(check);
	EXPECT_FALSE(h.flags.fd_critical_failure || h.flags.fd_motor_failure);
	EXPECT_TRUE(h.flags.fd_imbalanced_prop);
}

TEST(FlightTimeChecks, TheLastMinuteIsAnnouncedOnce)
{
	Harness h;
	// Turns the warnings of the latest run into a short string, such as "s59 " for 59 seconds or
	// "m1 " for one minute. The value is copied with memcpy() because it sits in the raw argument
	// bytes of the event.
	const auto warnings = [&] {
		std::string s;

		for (const event_s &e : h.directEvents()) {
			if (e.id == events::ID("commander_max_flight_time_warning_seconds")) {
				int16_t r;
				memcpy(&r, e.arguments, sizeof(r));
				s += "s" + std::to_string(r) + " ";

			} else if (e.id == events::ID("commander_max_flight_time_warning_minutes")) {
				int16_t r;
				memcpy(&r, e.arguments, sizeof(r));
				s += "m" + std::to_string(r) + " ";
			}
		}

		return s;
	};

	struct Row {
		int max_s;
		const char *expected; // every warning of the flight, in order
	};
	// A limit of 1200 s announces the last minute in minutes, one of 600 s in seconds. Joining the
	// warnings of all runs also shows that neither is repeated.
	const Row rows[] = {
		{1200, "m1 "},
		{600, "s59 "},
	};

	for (const Row &r : rows) {
		SCOPED_TRACE(r.max_s);
		vyr_test::set_params({{"COM_FLT_TIME_MAX", float(r.max_s)}});
		FlightTimeChecks check;
		h.status.takeoff_time = hrt_absolute_time();
		std::string all;

		// Evaluations every 100 ms, up to the limit.
		for (int t = 0; t < r.max_s * 10; t++) {
			vyr_test_clock_advance(100'000);
			h.run(check);
			all += warnings();
			ASSERT_FALSE(h.flags.flight_time_limit_exceeded) << t;
		}

		EXPECT_EQ(all, r.expected);
		vyr_test_clock_advance(100'000);
		h.run(check);
		EXPECT_TRUE(h.flags.flight_time_limit_exceeded);
		EXPECT_TRUE(h.hasText("Maximum flight time reached\t"));
		EXPECT_EQ(h.results().arming_checks.can_arm, NavModes::None);
	}

	vyr_test::set_params({{"COM_FLT_TIME_MAX", -1}});
}

TEST(WindChecks, WarningsAtMostOnceAMinuteAndNeverWhenReturning)
{
	vyr_test::set_params({{"COM_WIND_MAX", 10}, {"COM_WIND_WARN", 5}, {"COM_WIND_MAX_ACT", 0}});
	Harness h;
	WindChecks check;
	vEDO::Publication<wind_s> pub{ORB_ID(wind)};
	wind_s w{};
	// A speed of 6 lies between the warning level of 5 and the maximum of 10. The record is not
	// published again before the later warning, so it is still used after a minute.
	w.windspeed_north = 6.f;
	pub.publish(w);
	const auto warned = [&] {
		int n = 0;

		for (const event_s &e : h.directEvents()) {
			n += e.id == events::ID("check_high_wind_warning");
		}

		return n;
	};

	h.run(check);
	EXPECT_EQ(warned(), 1);
	// Exactly 60 s after the first warning is still too early; one more microsecond makes the next
	// one due.
	vyr_test_clock_advance(60'000'000);
	h.run(check);
	EXPECT_EQ(warned(), 0);
	vyr_test_clock_advance(1);
	// The warning is due now but is held back while returning. The same instant in position
	// control does warn, so the suppressed run did not restart the minute.
	h.status.nav_state = vs::NAVIGATION_STATE_AUTO_RTL;
	h.run(check);
	EXPECT_EQ(warned(), 0);
	h.status.nav_state = vs::NAVIGATION_STATE_POSCTL;
	h.run(check);
	EXPECT_EQ(warned(), 1);
	EXPECT_FALSE(h.flags.wind_limit_exceeded);

	// Over the maximum with an action: blocks arming.
	vyr_test::set_params({{"COM_WIND_MAX_ACT", 2}});
	check.updateParams();
	// Together with the 6 from the north component this gives sqrt(36 + 100), about 11.7, which is
	// over the maximum of 10.
	w.windspeed_east = 10.f;
	pub.publish(w);
	h.run(check);
	EXPECT_TRUE(h.flags.wind_limit_exceeded);
	EXPECT_EQ(h.results().arming_checks.can_arm, NavModes::None);
	vyr_test::set_params({{"COM_WIND_MAX", -1}, {"COM_WIND_WARN", -1}, {"COM_WIND_MAX_ACT", 0}});
}

TEST(PermissionChecks, ArmableOpenDroneIdAndParachute)
{
	Harness h;
	vyr_test::set_params({{"COM_ARMABLE", 0}, {"COM_ARM_ODID", 2}, {"COM_PARACHUTE", 1}});
	ArmPermissionChecks armable;
	OpenDroneIDChecks odid;
	ParachuteChecks parachute;
	h.status.open_drone_id_system_present = true;
	h.status.parachute_system_present = true;
	// All three checks write into one report, and their texts appear in the order of the
	// arguments.
	h.run(armable, odid, parachute);
	EXPECT_EQ(h.allTexts(), "[Preflight Fail: Vehicle is in safety configuration]"
		  "[Preflight Fail: Open Drone ID system not ready][Preflight Fail: Parachute system not ready]");
	// The drone ID system is present too, yet only the parachute is recorded as a present health
	// component.
	EXPECT_EQ(h.results().health.is_present, uint32_t(health_component_t::parachute));
	// Both systems are still present and not ready. With COM_PARACHUTE at 0 the parachute text
	// disappears, while the drone ID text stays but no longer blocks arming.
	vyr_test::set_params({{"COM_ARMABLE", 1}, {"COM_ARM_ODID", 1}, {"COM_PARACHUTE", 0}});
	armable.updateParams();
	odid.updateParams();
	parachute.updateParams();
	h.run(armable, odid, parachute);
	EXPECT_EQ(h.allTexts(), "[Preflight Fail: Open Drone ID system not ready]");
	EXPECT_TRUE(h.canArmAll()) << "COM_ARM_ODID 1 only warns";
	vyr_test::set_params({{"COM_ARM_ODID", 0}});
}

} // namespace
