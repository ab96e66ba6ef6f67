/*
 * Pins the exact text of the module usage printers, down to spaces and newlines. The first test
 * walks a table in which each row pairs a call with its expected output, and the second checks
 * that several calls in a row join into one readable block. Both print while a ConsoleCapture is
 * alive and then compare its text, so the capture has to be constructed before the first print. A
 * change to a format string in the printers needs the matching change here.
 */
#include <vyr_platform_common/module_usage.h>

#include "test_console.h"

#include <gtest/gtest.h>

#include <functional>
#include <math.h>

namespace
{

TEST(ModuleUsage, EachEntryPrintsItsLayout)
{
	// The rows below are filled by position, so the field order has to stay name, call, expected
	// text. Wrapping the call in a std::function lets printers with different parameter lists
	// share one table.
	struct Case {
		const char *name;
		std::function<void()> print;
		const char *expected;
	};

	// Rows come in groups that cover the branches of a printer: optional against required, default
	// against none. The markers for no default are -1 for int, NAN for float and nullptr for
	// string. "calibrate_all" has exactly 13 characters, so it fills the command column without
	// padding and only the space in the format string separates it from its description. The two
	// driver rows show that the bus, frequency and quiet options appear for either bus type, while
	// chip-select and mode appear for SPI alone.
	const Case cases[] = {
		{"name", [] { PRINT_MODULE_USAGE_NAME("sensors", "system"); },
		 "Usage: sensors <command> [arguments...]\n Commands:\n"},
		{"simple name", [] { PRINT_MODULE_USAGE_NAME_SIMPLE("perf", "command"); }, "Usage: perf [arguments...]\n"},
		{"subcategory", [] { PRINT_MODULE_USAGE_SUBCATEGORY("imu"); }, ""},
		{"verb with description", [] { PRINT_MODULE_USAGE_COMMAND_DESCR("status", "print status info"); },
		 "\n   status        print status info\n"},
		{"verb longer than its column", [] { PRINT_MODULE_USAGE_COMMAND_DESCR("calibrate_all", "x"); },
		 "\n   calibrate_all x\n"},
		{"verb without description", [] { PRINT_MODULE_USAGE_COMMAND_DESCR("start", nullptr); }, "\n   start\n"},
		{"comment", [] { PRINT_MODULE_USAGE_PARAM_COMMENT("Prints all"); }, "\n Prints all\n"},
		{"optional flag", [] { PRINT_MODULE_USAGE_PARAM_FLAG('v', "verbose", true); }, "     [-v]        verbose\n"},
		{"required flag", [] { PRINT_MODULE_USAGE_PARAM_FLAG('v', "verbose", false); }, "     -v          verbose\n"},
		{"optional int with default", [] { PRINT_MODULE_USAGE_PARAM_INT('r', 250, 1, 1000, "rate", true); },
		 "     [-r <val>]  rate\n                 default: 250\n"},
		{"optional int without default", [] { PRINT_MODULE_USAGE_PARAM_INT('r', -1, 1, 1000, "rate", true); },
		 "     [-r <val>]  rate\n"},
		{"required int", [] { PRINT_MODULE_USAGE_PARAM_INT('r', 250, 1, 1000, "rate", false); },
		 "     -r <val>    rate\n"},
		{"optional float with default", [] { PRINT_MODULE_USAGE_PARAM_FLOAT('g', 9.81f, 0.f, 20.f, "gain", true); },
		 "     [-g <val>]  gain\n                 default: 9.8\n"},
		{"optional float without default", [] { PRINT_MODULE_USAGE_PARAM_FLOAT('g', NAN, 0.f, 20.f, "gain", true); },
		 "     [-g <val>]  gain\n"},
		{"required float", [] { PRINT_MODULE_USAGE_PARAM_FLOAT('g', 1.f, 0.f, 20.f, "gain", false); },
		 "     -g <val>    gain\n"},
		{"string with values and default", [] { PRINT_MODULE_USAGE_PARAM_STRING('m', "auto", "auto|manual", "mode", true); },
		 "     [-m <val>]  mode\n                 values: auto|manual, default: auto\n"},
		{"string with values only", [] { PRINT_MODULE_USAGE_PARAM_STRING('m', nullptr, "a|b", "mode", false); },
		 "     -m <val>    mode\n                 values: a|b\n"},
		{"string with default only", [] { PRINT_MODULE_USAGE_PARAM_STRING('d', "/dev/ttyS1", nullptr, "device", true); },
		 "     [-d <val>]  device\n                 default: /dev/ttyS1\n"},
		{"string with neither", [] { PRINT_MODULE_USAGE_PARAM_STRING('d', nullptr, nullptr, "device", true); },
		 "     [-d <val>]  device\n"},
		{"optional argument", [] { PRINT_MODULE_USAGE_ARG("<file>", "log file", true); }, "     [<file>   ] log file\n"},
		{"required argument", [] { PRINT_MODULE_USAGE_ARG("<file>", "log file", false); }, "     <file>      log file\n"},
		{"I2C address", [] { PRINT_MODULE_USAGE_PARAMS_I2C_ADDRESS(0x76); },
		 "     [-a <val>]  I2C address\n                 default: 118\n"},
		{"keep running flag", [] { PRINT_MODULE_USAGE_PARAMS_I2C_KEEP_RUNNING_FLAG(); },
		 "     [-k]        if initialization (probing) fails, keep retrying periodically\n"},
		{"I2C driver options", [] { PRINT_MODULE_USAGE_PARAMS_I2C_SPI_DRIVER(true, false); },
		 "     [-I]        Internal I2C bus(es)\n"
		 "     [-X]        External I2C bus(es)\n"
		 "     [-b <val>]  board-specific bus (default=all) (external SPI: n-th bus (default=1))\n"
		 "     [-f <val>]  bus frequency in kHz\n"
		 "     [-q]        quiet startup (no message if no device found)\n"},
		{"SPI driver options", [] { PRINT_MODULE_USAGE_PARAMS_I2C_SPI_DRIVER(false, true); },
		 "     [-s]        Internal SPI bus(es)\n"
		 "     [-S]        External SPI bus\n"
		 "     [-b <val>]  board-specific bus (default=all) (external SPI: n-th bus (default=1))\n"
		 "     [-c <val>]  chip-select pin (for internal SPI) or index (for external SPI)\n"
		 "     [-m <val>]  SPI mode\n"
		 "     [-f <val>]  bus frequency in kHz\n"
		 "     [-q]        quiet startup (no message if no device found)\n"},
	};

	for (const Case &c : cases) {
		// Adds the row's name to a failure message, since every row fails at the same EXPECT_EQ
		// line.
		SCOPED_TRACE(c.name);
		// A new capture per row starts with an empty file, so text() holds this row's output
		// alone. Its destructor points the output back to stdout at the end of each pass, also
		// after a mismatch, because EXPECT_EQ doesn't leave the loop.
		vyr_test::ConsoleCapture console;
		c.print();
		EXPECT_EQ(console.text(), c.expected);
	}
}

TEST(ModuleUsage, ACompleteUsageReadsAsOneBlock)
{
	// One capture spans all five calls, so the comparison also covers the joins between entries,
	// which the table can't show.
	vyr_test::ConsoleCapture console;
	PRINT_MODULE_USAGE_NAME("gyro_fft", "system");
	PRINT_MODULE_USAGE_COMMAND_DESCR("start", nullptr);
	// The option belongs to "start" only because it is printed right after it. With -1 as default
	// it takes a single line.
	PRINT_MODULE_USAGE_PARAM_INT('r', -1, 0, 8000, "sample rate", true);
	PRINT_MODULE_USAGE_COMMAND_DESCR("stop", nullptr);
	PRINT_MODULE_USAGE_COMMAND_DESCR("status", "print status info");

	// The empty lines come from the newline that opens each command entry; the header and the
	// option add none. "start" and "stop" end right after the name, while "status" is padded to 13
	// characters before its description.
	EXPECT_EQ(console.text(),
		  "Usage: gyro_fft <command> [arguments...]\n"
		  " Commands:\n"
		  "\n"
		  "   start\n"
		  "     [-r <val>]  sample rate\n"
		  "\n"
		  "   stop\n"
		  "\n"
		  "   status        print status info\n");
}

} // namespace
