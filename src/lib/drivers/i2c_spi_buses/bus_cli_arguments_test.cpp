// Parsing of the common bus options and the walk over the board's buses that they select.

#include "i2c_spi_buses.h"

#include <support/stdout_capture.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

// A mutable argument vector (the parser reorders it).
class Args
{
public:
	// The pointers are taken from _words after the move, not from the parameter: a short
	// std::string keeps its characters inside the object, so pointers into words would dangle once
	// the constructor returns.
	explicit Args(std::vector<std::string> words) : _words(std::move(words))
	{
		for (std::string &w : _words) {
			// &w[0] gives writable, null-terminated storage, which c_str() would not, and the
			// parser takes char **.
			_argv.push_back(&w[0]);
		}

		// argv[argc] is null, as it is for main(). argc() counts the words only, so {"drv", "-s"}
		// gives argc 2 and three entries here.
		_argv.push_back(nullptr);
	}

	int argc() const { return static_cast<int>(_words.size()); }
	char **argv() { return _argv.data(); }

private:
	std::vector<std::string> _words;
	std::vector<char *> _argv;
};

// Arguments of a driver that supports both bus types, with a different default clock for each, so
// that a test can tell from bus_frequency which default was taken. The nonzero address makes -a
// one of the common options.
BusCLIArguments both_buses()
{
	BusCLIArguments cli{true, true};
	cli.default_i2c_frequency = 400000;
	cli.default_spi_frequency = 8000000;
	cli.i2c_address = 0x1e;
	return cli;
}

// Each row parses one command line from the same starting point and compares the fields the common
// options can change, so a row also proves that the options it does not use leave their fields
// alone.
TEST(BusCLIArguments, CommonOptionsFillTheirFields)
{
	// Expected state after parsing. A bus or chipselect of -1 means that none was requested, and a
	// null verb means that the words end without one.
	struct Case {
		const char *name;
		std::vector<std::string> args;
		I2CSPIBusOption bus_option;
		int bus;
		int frequency;
		int chipselect;
		int mode;
		int address;
		Rotation rotation;
		bool quiet;
		const char *verb;
	} const cases[] = {
		{"defaults, I2C", {"drv", "-I", "start"}, I2CSPIBusOption::I2CInternal, -1, 400000, -1, 3, 0x1e, ROTATION_NONE, false, "start"},
		{"external I2C, address in hex, bus", {"drv", "-X", "-a", "0x1f", "-b", "1", "start"}, I2CSPIBusOption::I2CExternal, 1, 400000, -1, 3, 0x1f, ROTATION_NONE, false, "start"},
		{"address in decimal", {"drv", "-I", "-a", "30", "start"}, I2CSPIBusOption::I2CInternal, -1, 400000, -1, 3, 30, ROTATION_NONE, false, "start"},
		{"SPI defaults", {"drv", "-s", "start"}, I2CSPIBusOption::SPIInternal, -1, 8000000, -1, 3, 0x1e, ROTATION_NONE, false, "start"},
		{"external SPI with chip select, mode, kHz", {"drv", "-S", "-c", "2", "-m", "0", "-f", "1000", "start"}, I2CSPIBusOption::SPIExternal, -1, 1000000, 2, 0, 0x1e, ROTATION_NONE, false, "start"},
		{"rotation and quiet", {"drv", "-R", "10", "-b", "1", "-s", "-q", "start"}, I2CSPIBusOption::SPIInternal, 1, 8000000, -1, 3, 0x1e, ROTATION_ROLL_180_YAW_90, true, "start"},
		{"options after the verb", {"drv", "start", "-s", "-R", "8"}, I2CSPIBusOption::SPIInternal, -1, 8000000, -1, 3, 0x1e, ROTATION_ROLL_180, false, "start"},
		{"no bus option keeps frequency 0", {"drv", "stop"}, I2CSPIBusOption::All, -1, 0, -1, 3, 0x1e, ROTATION_NONE, false, "stop"},
		{"no verb", {"drv", "-s"}, I2CSPIBusOption::SPIInternal, -1, 8000000, -1, 3, 0x1e, ROTATION_NONE, false, nullptr},
	};

	// The parser reorders the vector and writes into the arguments object, so both are built anew
	// for each row; otherwise one row's options would leak into the next.
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		Args args(c.args);
		BusCLIArguments cli = both_buses();
		const char *verb = cli.parseDefaultArguments(args.argc(), args.argv());

		if (c.verb) {
			// A missing verb ends the whole test here, later rows included; the other checks only
			// record the failure and go on.
			ASSERT_NE(verb, nullptr);
			EXPECT_STREQ(verb, c.verb);

		} else {
			EXPECT_EQ(verb, nullptr);
		}

		EXPECT_EQ(cli.bus_option, c.bus_option);
		EXPECT_EQ(cli.requested_bus, c.bus);
		// -f is given in kHz and stored in Hz, so "1000" becomes 1000000. Without -f the default
		// of the selected bus type is taken, 400000 for -I or -X and 8000000 for -s or -S, and
		// with no bus option it stays 0.
		EXPECT_EQ(cli.bus_frequency, c.frequency);
		EXPECT_EQ(cli.chipselect, c.chipselect);
		EXPECT_EQ(cli.spi_mode, c.mode);
		// Selecting SPI does not clear the address: the -s and -S rows still expect the default
		// 0x1e.
		EXPECT_EQ(cli.i2c_address, c.address);
		// -R takes the number of the enum entry: 8 is expected as ROTATION_ROLL_180 and 10 as
		// ROTATION_ROLL_180_YAW_90.
		EXPECT_EQ(cli.rotation, c.rotation);
		EXPECT_EQ(cli.quiet_start, c.quiet);
	}
}

TEST(BusCLIArguments, OptionsOfBusKindsTheDriverLacksAreNotCommonOnes)
{
	// An SPI-only driver may use the I2C letters for itself; -a only exists with a default address.
	BusCLIArguments cli{false, true};
	// i2c_address is not set here, which together with the missing I2C support leaves both -X and
	// -a free for the driver.
	cli.default_spi_frequency = 1000000;
	Args args({"drv", "-X", "-a", "7", "-s", "start"});
	std::string own;
	int ch;

	// getOpt() deals with the common options itself and returns just the driver's own letters. The
	// first call gives 'X', the second 'a' with the value "7", and the third takes -s internally
	// and returns -1, so own ends as "Xa7".
	while ((ch = cli.getOpt(args.argc(), args.argv(), "Xa:")) != -1) {
		own += static_cast<char>(ch);

		if (ch == 'a') {
			// During the loop optArg() is the value of the letter just returned, so it has to be
			// read before the next getOpt() call.
			own += cli.optArg();
		}
	}

	EXPECT_EQ(own, "Xa7");
	EXPECT_EQ(cli.bus_option, I2CSPIBusOption::SPIInternal);
	// After the final -1 the same getter yields the verb instead of an option value.
	EXPECT_STREQ(cli.optArg(), "start");
}

// The same command line is parsed twice: support_keep_running decides whether -k sets the common
// field or is left for the driver to declare and handle.
TEST(BusCLIArguments, KeepRunningIsCommonOnlyForDriversThatSupportIt)
{
	BusCLIArguments with{true, false};
	with.default_i2c_frequency = 100000;
	with.support_keep_running = true;
	Args a({"drv", "-k", "-I", "start"});
	// The first call already returns -1 because -k and -I are both common here and the driver gets
	// no letter to handle.
	EXPECT_EQ(with.getOpt(a.argc(), a.argv(), ""), -1);
	EXPECT_TRUE(with.keep_running);

	BusCLIArguments without{true, false};
	without.default_i2c_frequency = 100000;
	Args b({"drv", "-k", "-I", "start"});
	// The letter comes back to the caller and keep_running stays untouched, so such a driver can
	// give -k a meaning of its own.
	EXPECT_EQ(without.getOpt(b.argc(), b.argv(), "k"), 'k');
	EXPECT_FALSE(without.keep_running);
}

// Covers the ways parsing can fail: a missing default clock, own letters that clash or do not fit,
// and option values that are malformed or out of range. Each must end in the same failed state,
// which a caller sees as -1 with a null verb.
TEST(BusCLIArguments, RefusedConfigurations)
{
	// A frequency of -1 stands for a default the driver did not set. It only matters for a bus
	// type that the row enables, so the SPI-only rows leave the I2C one at -1.
	struct Case {
		const char *name;
		bool i2c;
		bool spi;
		int i2c_frequency;
		int spi_frequency;
		const char *own_options;
		std::vector<std::string> args;
		const char *output;
	} const cases[] = {
		{"I2C driver without its default frequency", true, false, -1, -1, "", {"drv", "-I", "start"},
		 "ERROR [SPI_I2C] Bug: driver unknown does not set default_i2c_frequency\n"},
		{"SPI driver without its default frequency", false, true, -1, -1, "", {"drv", "-s", "start"},
		 "ERROR [SPI_I2C] Bug: driver unknown does not set default_spi_frequency\n"},
		{"own letter clashes with -b", false, true, -1, 1000, "b:", {"drv", "-s", "start"},
		 "ERROR [SPI_I2C] conflicting option: b\n"},
		{"own letter clashes with -R", false, true, -1, 1000, "R:", {"drv", "-s", "start"},
		 "ERROR [SPI_I2C] conflicting option: R\n"},
		{"more letters than the option buffer holds", true, true, 1000, 1000, "ABCDEFGHJKLMNOPQT",
		 {"drv", "-s", "start"}, "ERROR [SPI_I2C] too many options\n"},
		{"unknown option", false, true, -1, 1000, "", {"drv", "-x", "start"}, ""},
		{"value missing at the end", false, true, -1, 1000, "", {"drv", "start", "-b"}, ""},
		{"rotation outside the table", false, true, -1, 1000, "", {"drv", "-R", "41", "start"},
		 "ERROR [SPI_I2C] invalid rotation 41\n"},
		{"rotation not a number", false, true, -1, 1000, "", {"drv", "-R", "x", "start"},
		 "ERROR [SPI_I2C] invalid rotation x\n"},
		{"bus not a number", false, true, -1, 1000, "", {"drv", "-b", "one", "start"}, "ERROR [SPI_I2C] invalid bus one\n"},
		{"bus out of range", false, true, -1, 1000, "", {"drv", "-b", "-1", "start"}, "ERROR [SPI_I2C] invalid bus -1\n"},
		{"chip select with trailing characters", false, true, -1, 1000, "", {"drv", "-c", "2x", "start"},
		 "ERROR [SPI_I2C] invalid chip select 2x\n"},
		{"frequency 0", false, true, -1, 1000, "", {"drv", "-f", "0", "start"}, "ERROR [SPI_I2C] invalid bus frequency 0 kHz\n"},
		{"frequency not a number", false, true, -1, 1000, "", {"drv", "-f", "fast", "start"},
		 "ERROR [SPI_I2C] invalid bus frequency fast kHz\n"},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		BusCLIArguments cli{c.i2c, c.spi};
		cli.default_i2c_frequency = c.i2c_frequency;
		cli.default_spi_frequency = c.spi_frequency;
		Args args(c.args);
		// The capture spans both getOpt() calls, so the exact comparison below also proves that
		// the message is printed once and not repeated by the second call.
		vyr_test::StdoutCapture out;
		EXPECT_EQ(cli.getOpt(args.argc(), args.argv(), c.own_options), -1);
		// -1 alone also marks the normal end of the options. The null verb is what keeps a caller
		// from going on to start something after a refused option.
		EXPECT_EQ(cli.optArg(), nullptr);
		EXPECT_EQ(cli.getOpt(args.argc(), args.argv(), c.own_options), -1) << "stays failed";
		EXPECT_EQ(out.text(), c.output);
	}

	// The longest accepted set: every common letter and as many own ones as fit in 31.
	BusCLIArguments full{true, true};
	full.default_i2c_frequency = 1000;
	full.default_spi_frequency = 1000;
	// A nonzero address brings in -a and the next line brings in -k, so that the set of common
	// letters is complete.
	full.i2c_address = 1;
	full.support_keep_running = true;
	Args args({"drv", "-A", "start"});
	// The common options used in these tests take 18 characters, counting the colon after a, b, c,
	// f, m and R. The 13 own letters bring that to 31. Getting 'A' back instead of -1 shows that
	// the set was accepted.
	EXPECT_EQ(full.getOpt(args.argc(), args.argv(), "ABCDEFGHJKLMN"), 'A');
}

// Positions (bus, device slot) an iterator visits for the options.
std::vector<std::pair<int, int>> positions(I2CSPIBusOption option, int bus, int chipselect, uint16_t devtype)
{
	// The iterator copies the selection when it is constructed, so the fields must be set before
	// that.
	BusCLIArguments cli{true, true};
	cli.bus_option = option;
	cli.requested_bus = bus;
	cli.chipselect = chipselect;
	std::vector<std::pair<int, int>> out;
	BusInstanceIterator it("iter", cli, devtype);

	// next() reports a position whether or not an instance runs there, so this walk shows the
	// board's table and the filters alone.
	while (it.next()) {
		out.emplace_back(it.bus(), it.busDeviceIndex());
	}

	return out;
}

// The expected pairs follow from the bus tables of the board the test is built for, so a change to
// those tables changes them too. I2C rows expect slot -1 because an I2C bus has no chip select
// slots.
TEST(BusInstanceIterator, SelectsTheBoardsBusesAndChipSelects)
{
	using P = std::vector<std::pair<int, int>>;
	// A bus or chipselect of -1 accepts any. The device type matters on internal SPI buses, where
	// it must match an entry of the board's table.
	struct Case {
		const char *name;
		I2CSPIBusOption option;
		int bus;
		int chipselect;
		uint16_t devtype;
		P expected;
	} const cases[] = {
		{"internal SPI, type 55: both IMU buses", I2CSPIBusOption::SPIInternal, -1, -1, 0x37, P{{1, 0}, {4, 0}}},
		{"internal SPI, type 40: the second slot of the shared chip selects", I2CSPIBusOption::SPIInternal, -1, -1, 0x28, P{{1, 1}, {4, 1}}},
		{"internal SPI, -b 1", I2CSPIBusOption::SPIInternal, 1, -1, 0x37, P{{1, 0}}},
		{"internal SPI, -c 11 (pin E11)", I2CSPIBusOption::SPIInternal, -1, 11, 0x37, P{{4, 0}}},
		{"internal SPI, type 111 on bus 1", I2CSPIBusOption::SPIInternal, -1, -1, 0x6f, P{{1, 2}}},
		{"internal SPI, a type the board does not list", I2CSPIBusOption::SPIInternal, -1, -1, 0x99, P{}},
		{"non-sensor ids are never picked", I2CSPIBusOption::SPIInternal, 2, -1, 3, P{}},
		{"external SPI: the board has none", I2CSPIBusOption::SPIExternal, -1, -1, 0x37, P{}},
		{"internal I2C", I2CSPIBusOption::I2CInternal, -1, -1, 1, P{{2, -1}}},
		{"external I2C", I2CSPIBusOption::I2CExternal, -1, -1, 1, P{{1, -1}}},
		{"external I2C, -b 2 (internal)", I2CSPIBusOption::I2CExternal, 2, -1, 1, P{}},
		{"internal I2C, -b 1 (external)", I2CSPIBusOption::I2CInternal, 1, -1, 1, P{}},
	};

	// positions() destroys its iterator before it returns, which releases the instance list's
	// mutex for the next row.
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(positions(c.option, c.bus, c.chipselect, c.devtype), c.expected);
	}

	BusCLIArguments cli{true, false};
	cli.bus_option = I2CSPIBusOption::I2CExternal;
	BusInstanceIterator it("iter", cli, 1);
	// The getters below describe the current position, so they are meaningful only after a
	// successful next().
	ASSERT_TRUE(it.next());
	EXPECT_TRUE(it.external());
	EXPECT_EQ(it.externalBusIndex(), 1);
	EXPECT_EQ(it.busType(), BOARD_I2C_BUS);
	// Device ids come from the SPI table, so an I2C position reports 0.
	EXPECT_EQ(it.devid(), 0u);
	EXPECT_EQ(it.instance(), nullptr);
}

// For a match on an internal SPI bus the getters must hand on the id from the matched table entry,
// since that is what I2CSPIDriverConfig passes to the driver.
TEST(BusInstanceIterator, SPIPositionsCarryTheChipSelectId)
{
	BusCLIArguments cli{false, true};
	cli.bus_option = I2CSPIBusOption::SPIInternal;
	BusInstanceIterator it("iter", cli, 0x28);
	ASSERT_TRUE(it.next());
	EXPECT_EQ(it.devid(), VYR_SPIDEV_SENSOR(0x28));
	EXPECT_EQ(it.DRDYGPIO(), 0u);
	EXPECT_FALSE(it.external());
	EXPECT_EQ(it.busType(), BOARD_SPI_BUS);
}

} // namespace
