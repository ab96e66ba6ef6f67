// The hostsim command: status, every setter, faults on the chip models of a populated board, and
// its refusals.
#include "can_bus_chip.hpp"
#include "chip_model.hpp"
#include "chips/sbus_receiver_model.hpp"
#include "hostsim_outputs.hpp"
#include "hostsim_usage.hpp"
#include "population.hpp"
#include "transmitter.hpp"
#include "world.hpp"

#include <board_common.h>
#include <drivers/drv_dshot.h>
#include <drivers/drv_pwm_output.h>
#include <can/fdcan_model.hpp>
#include <support/command.h>
#include <support/platform_environment.h>
#include <support/timer_outputs.h>
#include <vyr/fs.h>
#include <vyr/gpio.h>
#include <vyr/sdcard_model.h>
#include <vyr/serial.h>
#include <vyr/spi.h>
#include <vyr_common/log.h>
#include <vyr_platform_common/module_usage.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <stdlib.h>

// The command's entry point, declared by hand with C linkage so that the tests can call it in this
// process, as the shell would.
extern "C" int hostsim_main(int argc, char *argv[]);

VYR_TEST_PLATFORM_ENVIRONMENT(1'000'000);

namespace
{

using vyr::sim::ChipFault;
using vyr::sim::ChipModel;
using vyr::sim::world;
using vyr_test::run_entry;

// Runs one hostsim command line through its entry point and hands back the exit status and the
// printed text. An empty string stands for the command with no arguments, which the tests expect
// to end in the usage and status 1.
vyr_test::CommandResult hostsim(const std::string &words)
{
	return run_entry(hostsim_main, "hostsim", words);
}

// Gives each test a reset world, reset bus models and a file system root of its own, with one
// serial port in it. Chip models are not populated here: a test that needs them calls sim_populate
// or vyr_sim_start itself, and some tests rely on their absence.
class HostsimTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		vyr_bus_models_reset();
		stm32_spiinitialize();
		world().reset();
		// The board's GPS 1 port, where its receiver sits.
		char folder[] = "/tmp/vyr_hostsim_board_XXXXXX";
		// mkdtemp writes the folder's unique name over the X's, so it needs a writable array and
		// not a string literal. When an ASSERT fails in SetUp, gtest skips the test's body but
		// still runs TearDown.
		ASSERT_NE(mkdtemp(folder), nullptr);
		_root = folder;
		// The root is set before the port is created, an order that the tests with a folder of
		// their own keep too.
		ASSERT_EQ(vyr_fs_set_root(folder), 0);
		ASSERT_EQ(vyr_serial_port_create("/dev/ttyS0"), 0);
	}

	void TearDown() override
	{
		// The chip models go first, while the ports that the serial ones sit on still exist.
		vyr::sim::sim_depopulate();
		vyr_serial_port_remove("/dev/ttyS0");
		vyr_serial_port_remove("/dev/ttyS2"); // a plug test's spare port, whatever became of it
		vyr_fs_set_root(nullptr);
		std::error_code ec;
		// With an error_code, remove_all reports a failure there instead of throwing, so a folder
		// that can't be deleted doesn't fail the test.
		std::filesystem::remove_all(_root, ec);
		world().reset();
		// The transmitter is shared by all tests in the process. The RC test expects to find it
		// off with 0 channels given, so its state must not carry over.
		vyr::sim::transmitter().reset();
	}

	// The temporary folder's path, kept from SetUp for TearDown to delete.
	std::string _root;
};

TEST_F(HostsimTest, StatusShowsTheWorldAndOneLinePerChipModelInBoardOrder)
{
	ASSERT_EQ(vyr::sim::sim_populate(vyr::sim::board_population, vyr::sim::board_population_size), 0);
	const vyr_test::CommandResult r = hostsim("status");
	EXPECT_EQ(r.status, 0);

	// The values are the world's defaults after a reset. An entry that spans several lines also
	// pins their order and that nothing stands between them: the last one is the five chip models
	// in board order. The airspeed entry stops after the mass, so the rest of the airframe line is
	// free to change.
	for (const char *line : {"rate: 0.0000 0.0000 0.0000 rad/s\n", "accel: 0.0000 0.0000 -9.8067 m/s^2\n",
				 "position: 46.5000000 6.6000000 400.00 m\n", "temperature: 25.00 degC\n",
				 "battery: 16.00 V 0.00 A\n", "vibration: off\n", "range: 0.100 m (height 0.100 m)\n",
				 "flow: 0.0000 0.0000 rad/s\n", "surface: quality 150, 1000.0 lux\n", "noise: on, seed 1\n",
				 "airspeed: 0.00 m/s\nangle of attack: 0.00 deg\nsideslip: 0.00 deg\nairframe: multicopter, 1.00 kg, ",
				 "bmi270 0: SPI1 ok\nbmi270 1: SPI4 ok\nist8310 0: I2C1 0x0e ok\nublox 0: ttyS0 ok\nlw20 0: I2C1 0x66 ok\n"
				}) {
		EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n--- output ---\n" << r.out;
	}
}

TEST_F(HostsimTest, SettersChangeTheWorld)
{
	struct Case {
		const char *words;
		// A plain function pointer, which the lambdas in the table convert to because they capture
		// nothing.
		bool (*check)(const vyr::sim::WorldState &s);
	};
	// The rows run in order on one world with no reset between them, and some lean on earlier
	// ones. The attitude row expects the yaw rate of 0.3 to be back at 0; the position row expects
	// 1000 m to replace the 95000 Pa set before with a pressure below 90000. The range row expects
	// the altitude to stay at 1000 m, so that 5.5 m of range puts the ground at 994.5 m.
	// Reordering or removing rows can break these.
	const Case cases[] = {
		{"set rate 0.1 0.2 0.3", [](const vyr::sim::WorldState & s) { return s.rate_rad_s(2) == 0.3f; }},
		{"set accel 1 2 -3", [](const vyr::sim::WorldState & s) { return s.specific_force_m_s2(0) == 1.f && s.specific_force_m_s2(2) == -3.f; }},
		{"set attitude 0 0 90", [](const vyr::sim::WorldState & s) { return s.attitude_deg(2) == 90.f && s.rate_rad_s(2) == 0.f; }},
		{"set field 0.2 0 0.4", [](const vyr::sim::WorldState & s) { return s.field_overridden && s.field_gauss(2) == 0.4f; }},
		{"set pressure 95000", [](const vyr::sim::WorldState & s) { return s.static_pressure_pa == 95000.f; }},
		{"set temperature -5.5", [](const vyr::sim::WorldState & s) { return s.temperature_degc == -5.5f; }},
		{"set diff_pressure 120", [](const vyr::sim::WorldState & s) { return s.diff_pressure_pa == 120.f; }},
		{"set position 47.1 8.2 1000", [](const vyr::sim::WorldState & s) { return s.latitude_deg == 47.1 && s.altitude_m == 1000.f && s.static_pressure_pa < 90000.f; }},
		{"set velocity 5 -1 0.5", [](const vyr::sim::WorldState & s) { return s.velocity_ned_m_s(1) == -1.f; }},
		{"set battery 15.2 12.5", [](const vyr::sim::WorldState & s) { return s.battery_v == 15.2f && s.battery_a == 12.5f; }},
		{"set gnss 2 5 3.5 7", [](const vyr::sim::WorldState & s) { return s.gnss_fix_type == 2 && s.gnss_satellites == 5 && s.gnss_epv_m == 7.f; }},
		{"set gnss_offset 50 -20 1.5", [](const vyr::sim::WorldState & s) { return s.gnss_offset_ned_m(0) == 50.f && s.gnss_offset_ned_m(1) == -20.f && s.gnss_offset_ned_m(2) == 1.5f; }},
		{"vibration 150 0.2", [](const vyr::sim::WorldState & s) { return s.vibration_hz == 150.f && s.vibration_rad_s == 0.2f; }},
		{"vibration 0 0", [](const vyr::sim::WorldState & s) { return s.vibration_rad_s == 0.f; }},
		{"noise off", [](const vyr::sim::WorldState & s) { return !s.noise; }},
		{"noise on", [](const vyr::sim::WorldState & s) { return s.noise; }},
		{"seed 77", [](const vyr::sim::WorldState & s) { return s.seed == 77u; }},
		{"set range 5.5", [](const vyr::sim::WorldState & s) { return s.altitude_m - s.ground_altitude_m == 5.5f && s.altitude_m == 1000.f; }},
		{"set flow 0.25 -0.5", [](const vyr::sim::WorldState & s) { return s.flow_overridden && s.flow_set_rad_s(1) == -0.5f; }},
		{"set surface 40 12.5", [](const vyr::sim::WorldState & s) { return s.surface_quality == 40 && s.surface_lux == 12.5f; }},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.words);
		const vyr_test::CommandResult r = hostsim(c.words);
		EXPECT_EQ(r.status, 0) << r.out;
		// The state is fetched again after each command, so a row sees what its own command left.
		EXPECT_TRUE(c.check(world().state()));
	}
}

TEST_F(HostsimTest, WrongArgumentsPrintTheUsageAndNumbersOutsideTheirRangeAreRefused)
{
	// Commands of the wrong shape: missing or surplus words, unknown words, or a word where the
	// index belongs. Each must answer with the usage.
	for (const char *words : {"", "bogus", "status extra", "set", "set rate 1 2", "set rate 1 2 3 4", "set speed 1",
				  "noise maybe", "seed", "vibration 1", "fault bmi270 0", "fault bmi270 x stop",
				  "fault bmi270 0 explode", "set range", "set flow 1", "set surface 1 2 3", "launch", "launch 15 2"
				 }) {
		SCOPED_TRACE(words);
		const vyr_test::CommandResult r = hostsim(words);
		EXPECT_EQ(r.status, 1);
		EXPECT_NE(r.out.find("hostsim"), std::string::npos);
		// The fault form serves as the marker for the full usage, since no error message in the
		// table below contains it.
		EXPECT_NE(r.out.find("fault <chip> <index>"), std::string::npos) << "the usage lists every form\n" << r.out;
	}

	// Commands of the right shape with a value or a target that is refused. The message repeats
	// the number as typed, so 1e9 stays 1e9. 1e999 is too large for a double and counts as not
	// finite, as does 20x with its trailing letter. bmi270 0 is missing because this test
	// populates no chips.
	const struct {
		const char *words;
		const char *message;
		bool usage; // a number refused: the usage follows its message
	} refused[] = {
		{"set rate 1 nan 3", "hostsim: not a finite number: nan\n", true},
		{"set pressure inf", "hostsim: not a finite number: inf\n", true},
		{"set temperature 20x", "hostsim: not a finite number: 20x\n", true},
		{"set battery 1e999 0", "hostsim: not a finite number: 1e999\n", true},
		{"vibration -1 0.1", "hostsim: -1 is out of range (0 to 10000)\n", true},
		{"set gnss 3.5 10 1 1", "hostsim: 3.5 is not a whole number from 0 to 255\n", true},
		{"seed -1", "hostsim: -1 is not a whole number from 0 to 4294967295\n", true},
		{"set position 91 0 0", "hostsim: 91 is out of range (-90 to 90)\n", true},
		{"set position 0 -181 0", "hostsim: -181 is out of range (-180 to 180)\n", true},
		{"fault bmi270 0 stop", "hostsim: no chip model bmi270 0\n", false},
		{"set range -1", "hostsim: -1 is out of range (0 to 10000)\n", true},
		{"set flow inf 0", "hostsim: not a finite number: inf\n", true},
		{"set surface 256 10", "hostsim: 256 is out of range (0 to 255)\n", true},
		{"set surface 10 -1", "hostsim: -1 is out of range (0 to 1e+06)\n", true},
		{"set pressure -1", "hostsim: -1 is out of range (1 to 200000)\n", true},
		{"set rate 1e9 0 0", "hostsim: 1e9 is out of range (-100 to 100)\n", true},
		{"push 1e9 0 0", "hostsim: 1e9 is out of range (-180 to 180)\n", true},
		{"rotate 0 0 -5000", "hostsim: -5000 is out of range (-2000 to 2000)\n", true},
		{"launch 0", "hostsim: the launch speed must be above 0 and at most 50 m/s\n", false},
		{"launch 51", "hostsim: the launch speed must be above 0 and at most 50 m/s\n", false},
		{"launch nan", "hostsim: not a finite number: nan\n", true},
	};

	// A copy, so that the commands below can't alter what they are compared with.
	const vyr::sim::WorldState before = world().state();

	for (const auto &c : refused) {
		SCOPED_TRACE(c.words);
		const vyr_test::CommandResult r = hostsim(c.words);
		EXPECT_EQ(r.status, 1);
		// rfind with position 0 matches at the start of the text only: the message must come
		// first, whatever follows it.
		EXPECT_EQ(r.out.rfind(c.message, 0), 0u) << r.out;
		// Checked both ways: the usage must be there when the row says so and must be absent
		// otherwise.
		EXPECT_EQ(r.out.find("fault <chip> <index>") != std::string::npos, c.usage) << r.out;
	}

	const vyr::sim::WorldState after = world().state();
	// Index 1 is where the nan of "set rate 1 nan 3" would land, so this also shows that a valid
	// first number isn't applied when a later one is refused.
	EXPECT_EQ(after.rate_rad_s(1), before.rate_rad_s(1)) << "a refused command changes nothing";
	EXPECT_EQ(after.static_pressure_pa, before.static_pressure_pa);
}

TEST_F(HostsimTest, WiringOfASerialPort)
{
	// This folder replaces the fixture's as the root, and ttyS5 is created under it. The test
	// removes both itself, as TearDown knows only the fixture's folder, ttyS0 and ttyS2.
	char folder[] = "/tmp/vyr_hostsim_XXXXXX";
	ASSERT_NE(mkdtemp(folder), nullptr);
	ASSERT_EQ(vyr_fs_set_root(folder), 0);
	ASSERT_EQ(vyr_serial_port_create("/dev/ttyS5"), 0);

	// The port may be named with or without /dev/. The rows overwrite each other on one port, so
	// the last one also shows that "any", which takes no baud rate, clears the 100000 left by the
	// row before it.
	const struct {
		const char *words;
		vyr_serial_wiring wiring;
		uint32_t baud;
	} accepted[] = {
		{"set wiring /dev/ttyS5 100000 inverted", VYR_SERIAL_WIRING_INVERTED, 100000},
		{"set wiring ttyS5 420000 single", VYR_SERIAL_WIRING_SINGLE, 420000},
		{"set wiring ttyS5 115200 normal", VYR_SERIAL_WIRING_NORMAL, 115200},
		{"set wiring ttyS5 100000 single_inverted", VYR_SERIAL_WIRING_SINGLE_INVERTED, 100000},
		{"set wiring ttyS5 any", VYR_SERIAL_WIRING_ANY, 0},
	};

	for (const auto &c : accepted) {
		SCOPED_TRACE(c.words);
		EXPECT_EQ(hostsim(c.words).status, 0);
		vyr_serial_line line{};
		// Read back from the port itself and not from hostsim's output, so the setting is known to
		// have reached the serial model.
		ASSERT_EQ(vyr_serial_port_line("/dev/ttyS5", &line), 0);
		EXPECT_EQ(line.wiring, c.wiring);
		EXPECT_EQ(line.wiring_baud, c.baud);
	}

	// The first four rows have the wrong shape: an unknown wiring, "any" with a baud rate, a
	// wiring without one, and no wiring at all. The others have the right shape but a refused
	// number or port, and get a message of their own.
	const struct {
		const char *words;
		const char *message; // null: the usage
	} refused[] = {
		{"set wiring ttyS5 100000 crossed", nullptr},
		{"set wiring ttyS5 100000 any", nullptr},
		{"set wiring ttyS5 normal", nullptr},
		{"set wiring ttyS5", nullptr},
		{"set wiring ttyS5 0 normal", "hostsim: 0 is not a whole number from 1 to 10000000\n"},
		{"set wiring ttyS5 fast normal", "hostsim: not a finite number: fast\n"},
		{"set wiring ttyS9 any", "hostsim: no serial port ttyS9\n"},
	};

	for (const auto &c : refused) {
		SCOPED_TRACE(c.words);
		const vyr_test::CommandResult r = hostsim(c.words);
		EXPECT_EQ(r.status, 1);

		if (c.message != nullptr) {
			EXPECT_EQ(r.out.rfind(c.message, 0), 0u) << r.out; // a refused number: the usage follows

		} else {
			// The wiring form of the usage is enough to tell that the usage was printed.
			EXPECT_NE(r.out.find("set wiring <port> <baud> normal|inverted|single|single_inverted"), std::string::npos);
		}
	}

	vyr_serial_port_remove("/dev/ttyS5");
	vyr_fs_set_root(nullptr);
	std::error_code ec;
	std::filesystem::remove_all(folder, ec);
}

TEST_F(HostsimTest, ASerialSensorIsPluggedIntoAFreePortAndUnpluggedAgain)
{
	// ttyS2 doesn't exist yet at this point; it is created on the next line, after which the same
	// command succeeds.
	EXPECT_EQ(hostsim("plug thoneflow ttyS2").out, "hostsim: no serial port ttyS2\n") << "the port comes first";
	ASSERT_EQ(vyr_serial_port_create("/dev/ttyS2"), 0);
	// The board's models put the ublox receiver on ttyS0, which the table below needs as a port
	// already taken.
	ASSERT_EQ(vyr::sim::sim_populate(vyr::sim::board_population, vyr::sim::board_population_size), 0);

	vyr_test::CommandResult r = hostsim("plug thoneflow ttyS2");
	EXPECT_EQ(r.status, 0) << r.out;
	EXPECT_EQ(r.out, "");
	// The model belongs to the simulation. Don't use this pointer after the unplug below, from
	// where find no longer returns the model.
	ChipModel *flow = ChipModel::find("thoneflow", 0);
	ASSERT_NE(flow, nullptr);
	EXPECT_STREQ(flow->place(), "ttyS2");
	EXPECT_NE(hostsim("status").out.find("ublox 0: ttyS0 ok\n"), std::string::npos);
	EXPECT_NE(hostsim("status").out.find("thoneflow 0: ttyS2 ok\n"), std::string::npos) << "after the board's models";
	EXPECT_EQ(hostsim("fault thoneflow 0 stop").status, 0);
	// A plugged model takes faults by name and index just as the board's own models do.
	EXPECT_EQ(flow->fault(), ChipFault::stop);

	// The messages name the port in its short form even when /dev/ was typed. The bmi270 row aims
	// at an occupied port and still gets the message about the model, so the model's name is
	// checked before the port's use.
	const struct {
		const char *words;
		const char *message; // null: the usage
	} refused[] = {
		{"plug thoneflow /dev/ttyS2", "hostsim: a device is plugged into ttyS2 already\n"},
		{"plug tfmini ttyS0", "hostsim: a device is plugged into ttyS0 already\n"},
		{"plug bmi270 ttyS2", "hostsim: no serial device model bmi270\n"},
		{"plug thoneflow ttyS7", "hostsim: no serial port ttyS7\n"},
		{"plug thoneflow com2", "hostsim: no serial port com2\n"},
		{"plug thoneflow", nullptr},
		{"unplug", nullptr},
		{"unplug ttyS2 now", nullptr},
	};

	for (const auto &c : refused) {
		SCOPED_TRACE(c.words);
		r = hostsim(c.words);
		EXPECT_EQ(r.status, 1);

		if (c.message != nullptr) {
			// The whole output is compared: unlike a refused number, these messages are not
			// followed by the usage.
			EXPECT_EQ(r.out, c.message);

		} else {
			EXPECT_NE(r.out.find("plug thoneflow|tfmini|ulanding <port>"), std::string::npos) << r.out;
		}
	}

	EXPECT_EQ(ChipModel::find("tfmini", 0), nullptr) << "a refused plug leaves no model";

	// Unplugged with the long name although it was plugged with the short one: both mean the same
	// port.
	EXPECT_EQ(hostsim("unplug /dev/ttyS2").status, 0);
	EXPECT_EQ(ChipModel::find("thoneflow", 0), nullptr);
	EXPECT_EQ(hostsim("status").out.find("thoneflow"), std::string::npos);
	EXPECT_NE(ChipModel::find("ublox", 0), nullptr) << "the other models stay";
	// A second unplug is refused, so the first one really emptied the port.
	EXPECT_EQ(hostsim("unplug ttyS2").out, "hostsim: nothing plugged into ttyS2\n");

	// The port is free again, for another sensor.
	EXPECT_EQ(hostsim("plug ulanding ttyS2").status, 0);
	EXPECT_NE(ChipModel::find("ulanding", 0), nullptr);
}

TEST_F(HostsimTest, TheUsbCableIsInFromThePopulatedStartAndCanBePulledAndPluggedAgain)
{
	// The full start of the simulation, not just sim_populate, since the cable's initial state is
	// part of what is tested.
	ASSERT_EQ(vyr_sim_start(), 0);
	// The function returns 0 while USB power is present and 1 without it, so the expected values
	// read the opposite way round from "plugged".
	EXPECT_EQ(board_read_VBUS_state(), 0) << "powered from the computer";
	EXPECT_EQ(hostsim("usb unplug").status, 0);
	EXPECT_EQ(board_read_VBUS_state(), 1);
	EXPECT_EQ(hostsim("usb plug").status, 0);
	EXPECT_EQ(board_read_VBUS_state(), 0);
	EXPECT_EQ(hostsim("usb sideways").status, 1);
}

TEST_F(HostsimTest, ThePowerModulesLinesFollowTheBattery)
{
	// Both lines are active low: the module's regulator runs from a battery above 6 V.
	const uint32_t power_in = VYR_GPIO_PORTC | VYR_GPIO_PIN(5);
	// The second of the two lines; both are expected to change together in every check below.
	const uint32_t brick_valid = VYR_GPIO_PORTB | VYR_GPIO_PIN(10);
	ASSERT_EQ(vyr_sim_start(), 0);
	EXPECT_FALSE(vyr_gpio_read(brick_valid)) << "the default 16 V battery";
	EXPECT_FALSE(vyr_gpio_read(power_in));
	// 5.5 V is below the regulator's 6 V, so both active-low lines go high. The 14.5 V further
	// down brings them low again, which shows that they follow the battery in both directions.
	EXPECT_EQ(hostsim("set battery 5.5 0").status, 0);
	EXPECT_TRUE(vyr_gpio_read(brick_valid));
	EXPECT_TRUE(vyr_gpio_read(power_in));
	EXPECT_EQ(hostsim("set battery 14.5 3").status, 0);
	EXPECT_FALSE(vyr_gpio_read(brick_valid));
	EXPECT_FALSE(vyr_gpio_read(power_in));
}

TEST_F(HostsimTest, FaultsReachTheNamedModelAndResumeUndoesThem)
{
	// The board carries two bmi270, index 0 on SPI1 and index 1 on SPI4. That lets the test fault
	// one and watch the other.
	ASSERT_EQ(vyr::sim::sim_populate(vyr::sim::board_population, vyr::sim::board_population_size), 0);
	ChipModel *first = ChipModel::find("bmi270", 0);
	ChipModel *second = ChipModel::find("bmi270", 1);
	ASSERT_NE(first, nullptr);
	ASSERT_NE(second, nullptr);
	// The index counts models of the same name from 0, so a third bmi270 isn't found.
	EXPECT_EQ(ChipModel::find("bmi270", 2), nullptr);
	EXPECT_EQ(first->index(), 0);
	EXPECT_EQ(second->index(), 1);

	// There is no resume between the rows: each fault replaces the one before, and the last row
	// clears them. The status word can differ from the command word, as in stop and stopped.
	const struct {
		const char *word;
		ChipFault fault;
		const char *state;
	} table[] = {
		{"stop", ChipFault::stop, "stopped"}, {"stale", ChipFault::stale, "stale"},
		{"garbage", ChipFault::garbage, "garbage"}, {"nack", ChipFault::nack, "nack"},
		{"resume", ChipFault::none, "ok"},
	};

	for (const auto &row : table) {
		SCOPED_TRACE(row.word);
		EXPECT_EQ(hostsim(std::string("fault bmi270 1 ") + row.word).status, 0);
		EXPECT_EQ(second->fault(), row.fault);
		EXPECT_EQ(first->fault(), ChipFault::none) << "the other model is untouched";
		EXPECT_NE(hostsim("status").out.find(std::string("bmi270 1: SPI4 ") + row.state + "\n"), std::string::npos);
	}
}

TEST_F(HostsimTest, TheSdCardsSizeAndFaults)
{
	// The fixture doesn't reset the card model, so the test does it here and again at its end to
	// keep its faults and sizes out of other tests.
	vyr_sdcard_reset();
	// The card has its line in the status without any population having run.
	EXPECT_NE(hostsim("status").out.find("sdcard 0: fs/microsd ok\n"), std::string::npos);

	// The card knows stop, nack and resume only. The last two rows are refused and expect "ok"
	// because the resume row before them cleared the fault, so they must stay after it.
	const struct {
		const char *words;
		int status;
		const char *state;
	} faults[] = {
		{"fault sdcard 0 stop", 0, "stopped"}, {"fault sdcard 0 nack", 0, "nack"}, {"fault sdcard 0 resume", 0, "ok"},
		{"fault sdcard 0 stale", 1, "ok"}, {"fault sdcard 1 stop", 1, "ok"},
	};

	for (const auto &row : faults) {
		SCOPED_TRACE(row.words);
		EXPECT_EQ(hostsim(row.words).status, row.status);
		EXPECT_NE(hostsim("status").out.find(std::string("sdcard 0: fs/microsd ") + row.state + "\n"), std::string::npos);
	}

	EXPECT_EQ(vyr_sdcard_fault_state(), VYR_SDCARD_OK);

	// Only the second number may be "auto". It is refused when it exceeds the first, as 9000 does
	// 8000, and a first number of 0 is refused too.
	const struct {
		const char *words;
		int status;
	} sizes[] = {
		{"set sdcard 8000 250", 0}, {"set sdcard 8000 auto", 0}, {"set sdcard 8000 9000", 1}, {"set sdcard 0 0", 1},
		{"set sdcard 8000", 1}, {"set sdcard 8000 x", 1},
	};

	for (const auto &row : sizes) {
		SCOPED_TRACE(row.words);
		EXPECT_EQ(hostsim(row.words).status, row.status);
	}

	vyr_sdcard_reset();
}

// The CAN bus is the model "can 0": its faults act on the wire, nack on the board's controller.
TEST_F(HostsimTest, CanBusFaultsActOnTheBusAndTheBoardsController)
{
	// The bus and the controller are shared objects that outlive this test, so what it does to
	// them has to be undone at the end.
	vyr::can::Bus &bus = vyr::can::host_can_bus();
	vyr::can::FdcanModel &fdcan = vyr::can::fdcan1();
	// The board's start may have made it already.
	std::unique_ptr<vyr::sim::CanBusChip> made;

	// Made only when none exists, because the commands below address index 0. The pointer keeps a
	// model made here alive until the test ends.
	if (ChipModel::find("can", 0) == nullptr) {
		made = std::make_unique<vyr::sim::CanBusChip>(bus);
	}

	// Dereferenced without a check: either the model was there already or the lines above have
	// just made one.
	const ChipModel &chip = *ChipModel::find("can", 0);

	// The bus fault and the controller's bus-off state are checked apart. Stop and garbage act on
	// the bus alone; nack clears the bus fault left by the row before it and drives the controller
	// to bus-off instead. The resume row expects bus-off to be still true, so it depends on
	// following nack.
	const struct {
		const char *word;
		vyr::can::BusFault bus_fault;
		bool bus_off;
		const char *state;
	} table[] = {
		{"stop", vyr::can::BusFault::stop, false, "stopped"},
		{"garbage", vyr::can::BusFault::garbage, false, "garbage"},
		{"nack", vyr::can::BusFault::none, true, "nack"},
		{"resume", vyr::can::BusFault::none, true, "ok"}, // the driver's recovery ends bus-off
	};

	for (const auto &row : table) {
		SCOPED_TRACE(row.word);
		EXPECT_EQ(hostsim(std::string("fault can 0 ") + row.word).status, 0);
		EXPECT_EQ(bus.fault(), row.bus_fault);
		EXPECT_EQ(fdcan.bus_off(), row.bus_off);
		EXPECT_NE(hostsim("status").out.find(std::string("can 0: CAN1 ") + row.state + "\n"), std::string::npos);
	}

	// A fault that exists for other chips but not for this one gets a message and no usage, and
	// leaves the state as resume left it.
	const vyr_test::CommandResult stale = hostsim("fault can 0 stale");
	EXPECT_EQ(stale.status, 1);
	EXPECT_EQ(stale.out, "hostsim: can 0 has no fault stale\n");
	EXPECT_EQ(chip.fault(), ChipFault::none);
	// The table ends with the controller still in bus-off, which would otherwise carry over into
	// later tests.
	fdcan.reset();
}

TEST_F(HostsimTest, AnUnknownChipOrATakenPlaceFailsThePopulation)
{
	// The name is looked up among the known chip models, and an unknown one comes back as a
	// negative errno value.
	const vyr::sim::ChipPlacement unknown[] = {{"nosuchchip", vyr::sim::BusKind::spi, 1, 0, 0, ROTATION_NONE}};
	EXPECT_EQ(vyr::sim::sim_populate(unknown, 1), -ENOENT);

	// The board's first row, the bmi270 on SPI1, given twice: the second copy wants a place that
	// the first has just taken.
	const vyr::sim::ChipPlacement twice[] = {vyr::sim::board_population[0], vyr::sim::board_population[0]};
	// A failed population isn't rolled back: the rows before the failing one stay until TearDown
	// depopulates.
	EXPECT_EQ(vyr::sim::sim_populate(twice, 2), -EEXIST);
	EXPECT_NE(ChipModel::find("bmi270", 0), nullptr) << "the first row's model stays";
	EXPECT_EQ(ChipModel::find("bmi270", 1), nullptr) << "the refused one is gone";
}

} // namespace

namespace
{

TEST_F(HostsimTest, OutputsShowWhatTheTimersPutOnThePins)
{
	// The timers' state isn't part of the fixture, so it is cleared before the first check and
	// again at the end of the test.
	vyr_test::reset_timer_outputs();
	EXPECT_EQ(hostsim("outputs").out,
		  "ch1: none 0 off 0\nch2: none 0 off 0\nch3: none 0 off 0\nch4: none 0 off 0\n"
		  "ch5: none 0 off 0\nch6: none 0 off 0\nch7: none 0 off 0\nch8: none 0 off 0\n"
		  "ch9: none 0 off 0\nch10: none 0 off 0\nch11: none 0 off 0\nch12: none 0 off 0\n");

	// Outputs 1-2 PWM at 400 Hz (output 2 not switched on), 3-6 OneShot, 7-10 DShot300, 11-12 free.
	ASSERT_EQ(up_pwm_servo_init(0x03f), 0x03f);
	// A group is the set of outputs that share a timer and therefore a rate. Group 0 is outputs 1
	// and 2.
	ASSERT_EQ(up_pwm_servo_set_rate_group_update(0, 400), 0);
	// A rate of 0 selects OneShot. Group 2 is outputs 3 to 6; the 2 passed to up_pwm_servo_set
	// below is a channel index instead and means output 3.
	ASSERT_EQ(up_pwm_servo_set_rate_group_update(2, 0), 0);
	ASSERT_EQ(up_pwm_servo_set(0, 1500), 0);
	ASSERT_EQ(up_pwm_servo_set(2, 1250), 0);
	// The mask has bit n for output n + 1: 0x03d is binary 111101, which leaves out bit 1 and so
	// output 2. 0x3c0 below is bits 6 to 9, outputs 7 to 10.
	ASSERT_EQ(up_pwm_servo_arm(true, 0x03d), 0);
	ASSERT_EQ(up_dshot_init(0x3c0, 300000, false), 0x3c0);
	ASSERT_EQ(up_dshot_arm(true), 0);
	dshot_motor_data_set(6, 1102, false);
	// Sent with the telemetry bit set, which must not show in the value. The frame is 12, the
	// telemetry bit and 4 checksum bits: (12 * 2 + 1) * 16 = 400 plus the checksum, and shifting
	// that right by 5 gives 12 again.
	dshot_motor_data_set(7, 12, true);
	// The printed DShot values are decoded from the timer's burst, so the frames have to be sent
	// before the outputs are read. Setting the motor data alone isn't enough.
	up_dshot_trigger();

	const vyr_test::CommandResult r = hostsim("outputs");
	EXPECT_EQ(r.status, 0);
	// Output 2 has its timer's rate but is off with a compare value of 0. Output 3 prints raw 8
	// MHz counts: 1250 is a pulse of 156.25 us. The 300000 is the timer's count rate of 6 MHz
	// divided by the 20 counts of a bit.
	EXPECT_EQ(r.out,
		  "ch1: pwm 400 on 1500\nch2: pwm 400 off 0\nch3: oneshot 0 on 1250\nch4: oneshot 0 on 0\n"
		  "ch5: oneshot 0 on 0\nch6: oneshot 0 on 0\nch7: dshot 300000 on 1102\nch8: dshot 300000 on 12\n"
		  "ch9: dshot 300000 on 0\nch10: dshot 300000 on 0\nch11: none 0 off 0\nch12: none 0 off 0\n");

	EXPECT_EQ(hostsim("outputs extra").status, 1);
	vyr_test::reset_timer_outputs();
}

// The world's own map of the output pins is the board's: every output the firmware's driver
// drives shows on the pin of that number.
TEST_F(HostsimTest, EveryOutputShowsOnItsOwnPin)
{
	vyr_test::reset_timer_outputs();
	ASSERT_EQ(up_pwm_servo_init(0xfff), 0xfff);

	// The four groups are the four timers behind the 12 outputs. A rate above 0 puts each of them
	// in PWM mode, which the check below expects on every pin.
	for (unsigned group = 0; group < 4; group++) {
		ASSERT_EQ(up_pwm_servo_set_rate_group_update(group, 400), 0) << group;
	}

	for (unsigned i = 0; i < 12; i++) {
		// Each output gets a value of its own, from 1010 for the first to 1120 for the last, so
		// two swapped pins in the map would show as wrong values.
		ASSERT_EQ(up_pwm_servo_set(i, static_cast<uint16_t>(1010 + 10 * i)), 0) << i;
	}

	ASSERT_EQ(up_pwm_servo_arm(true, 0xfff), 0);
	ASSERT_EQ(vyr::sim::output_pin_count(), 12u);

	for (unsigned i = 0; i < 12; i++) {
		SCOPED_TRACE(i);
		const vyr::sim::OutputPin pin = vyr::sim::output_pin(i);
		EXPECT_STREQ(pin.mode, "pwm");
		EXPECT_TRUE(pin.on);
		EXPECT_EQ(pin.value, static_cast<long>(1010 + 10 * i));
	}

	// Index 12 is one past the last output and must be answered with an empty result rather than
	// read beyond the table.
	EXPECT_STREQ(vyr::sim::output_pin(12).mode, "none") << "no pin 13";
	vyr_test::reset_timer_outputs();
}

} // namespace

namespace
{

TEST_F(HostsimTest, TheTransmitterAndTheReceiverOnTheRcPort)
{
	using vyr::sim::TransmitterMode;
	// A reference to the shared transmitter; its state() is asked again after each command.
	const vyr::sim::Transmitter &tx = vyr::sim::transmitter();

	// Without the board's RC port there is no receiver to plug in.
	vyr_test::CommandResult r = hostsim("rc 1500");
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, "hostsim: no serial port /dev/ttyS3\n");
	// The refused command must not have switched the transmitter on, even though its channel value
	// was valid.
	EXPECT_EQ(tx.state().mode, TransmitterMode::off);

	char folder[] = "/tmp/vyr_hostsim_XXXXXX";
	ASSERT_NE(mkdtemp(folder), nullptr);
	ASSERT_EQ(vyr_fs_set_root(folder), 0);
	ASSERT_EQ(vyr_serial_port_create("/dev/ttyS3"), 0);

	EXPECT_NE(hostsim("status").out.find("rc: sbus off, 0 channels\n"), std::string::npos);

	// 874 and 2153 are the two ends of the accepted range; the refusals below try 873 and 2154.
	r = hostsim("rc 1750 1500 874 2153");
	EXPECT_EQ(r.status, 0) << r.out;
	vyr::sim::TransmitterState s = tx.state();
	EXPECT_EQ(s.mode, TransmitterMode::on);
	EXPECT_EQ(s.channels_given, 4);
	// Six channels are compared although four were given: the two after them must hold the default
	// of 1500.
	EXPECT_EQ(std::vector<uint16_t>(s.channels_us, s.channels_us + 6), (std::vector<uint16_t> {1750, 1500, 874, 2153, 1500, 1500}));
	EXPECT_NE(hostsim("status").out.find("rc: sbus on, 4 channels\n"), std::string::npos);

	vyr_serial_line line{};
	ASSERT_EQ(vyr_serial_port_line("/dev/ttyS3", &line), 0);
	EXPECT_EQ(line.wiring, VYR_SERIAL_WIRING_INVERTED) << "the receiver is wired as SBUS is";
	EXPECT_EQ(line.wiring_baud, 100000u);

	EXPECT_EQ(hostsim("rc failsafe").status, 0);
	EXPECT_NE(hostsim("status").out.find("rc: sbus failsafe, 4 channels\n"), std::string::npos);
	EXPECT_EQ(tx.state().channels_us[0], 1750) << "the last channels stay";
	EXPECT_EQ(hostsim("rc off").status, 0);
	EXPECT_NE(hostsim("status").out.find("rc: sbus off, 4 channels\n"), std::string::npos);
	// Sixteen channels is the most that the command takes. The odd value at the end shows that the
	// last one lands at index 15. Giving channels also switches the transmitter from off back to
	// on, which the refusals below rely on.
	EXPECT_EQ(hostsim("rc 1000 1000 1000 1000 1000 1000 1000 1000 1000 1000 1000 1000 1000 1000 1000 2000").status, 0);
	EXPECT_EQ(tx.state().channels_given, 16);
	EXPECT_EQ(tx.state().channels_us[15], 2000);

	// Refusals change nothing.
	const struct {
		const char *words;
		const char *message; // null: the usage
	} refused[] = {
		{"rc", nullptr},
		{"rc 1500 1500 1500 1500 1500 1500 1500 1500 1500 1500 1500 1500 1500 1500 1500 1500 1500", nullptr},
		{"rc off 1500", nullptr},
		{"rc failsafe now", nullptr},
		{"rc 873", "hostsim: 873 is not a whole number from 874 to 2153\n"},
		{"rc 1500 2154", "hostsim: 2154 is not a whole number from 874 to 2153\n"},
		{"rc 1500.5", "hostsim: 1500.5 is not a whole number from 874 to 2153\n"},
		{"rc on", "hostsim: not a finite number: on\n"},
		{"rc 1500 nan", "hostsim: not a finite number: nan\n"},
	};

	for (const auto &c : refused) {
		SCOPED_TRACE(c.words);
		r = hostsim(c.words);
		EXPECT_EQ(r.status, 1);

		if (c.message != nullptr) {
			EXPECT_EQ(r.out.rfind(c.message, 0), 0u) << r.out; // then the usage

		} else {
			EXPECT_NE(r.out.find("rc <ch1_us> [<ch2_us> ... <ch16_us>]"), std::string::npos) << r.out;
		}

		// Sixteen channels and "on" are what the last accepted command left. "rc 1500 2154" would
		// make the count 2 if its valid first channel were applied, and "rc off 1500" would change
		// the mode.
		EXPECT_EQ(tx.state().channels_given, 16);
		EXPECT_EQ(tx.state().mode, TransmitterMode::on);
	}

	// The receiver is stopped before the port it is plugged into is removed.
	vyr::sim::rc_receiver().stop();
	vyr_serial_port_remove("/dev/ttyS3");
	vyr_fs_set_root(nullptr);
	std::error_code ec;
	std::filesystem::remove_all(folder, ec);
}

// hostsim prints its usage on its own, but it must read as the other commands' usage does: each
// form as the commands' usage printer lays it out. The printer cuts a line at the log's line size;
// hostsim prints such a form whole, the printer's part of it unchanged.
TEST_F(HostsimTest, TheUsageIsInTheCommandsUsageLayout)
{
	std::string expected;
	{
		// The capture lives in a block of its own, so it has ended before the next one starts and
		// before hostsim runs.
		vyr_test::StdoutCapture printed;
		PRINT_MODULE_USAGE_NAME_SIMPLE("hostsim", "command");
		expected = printed.text();
	}

	for (size_t i = 0; i < vyr::sim::hostsim_usage_size; i++) {
		const vyr::sim::UsageEntry &entry = vyr::sim::hostsim_usage[i];
		SCOPED_TRACE(entry.command);
		std::string line;
		{
			vyr_test::StdoutCapture printed;
			PRINT_MODULE_USAGE_COMMAND_DESCR(entry.command, entry.description);
			line = printed.text();
		}

		// A line of this length has filled the log's buffer, one place of which is the terminating
		// null, and is taken as cut.
		if (line.size() == VYR_LOG_LINE_SIZE - 1) {
			const std::string description = entry.description;
			// Rebuilds the uncut form: the printer's own part, up to where the first 16 characters
			// of the description begin, then the full description and a newline.
			const std::string whole = line.substr(0, line.find(description.substr(0, 16))) + description + "\n";
			ASSERT_LT(line.size(), whole.size());
			// The last character is left out, because the cut line ends there while the whole one
			// goes on.
			EXPECT_EQ(whole.substr(0, line.size() - 1), line.substr(0, line.size() - 1));
			line = whole;
		}

		expected += line;
	}

	const vyr_test::CommandResult r = hostsim("");
	EXPECT_EQ(r.status, 1);
	// The entire output is compared, so hostsim must print the name line and then each entry in
	// table order, with nothing before, between or after them.
	EXPECT_EQ(r.out, expected);
}

} // namespace
