/*
 * Checks the conversion of command-line text to numbers, both for options that may name a
 * parameter and for plain arguments with a range. The option tests share a fixture that gives two
 * parameters known values and resets them all afterwards. Each table row is run with a sentinel in
 * the output variable, so the tests also pin down what a failed call leaves there.
 */
#include <vyr_platform_common/cli.h>

#include <drivers/drv_hrt.h>
#include <lib/parameters/param.h>
#include <lib/parameters/vyr_parameters.hpp>
#include <vEDO/vEDO.h>

#include "test_console.h"

#include <gtest/gtest.h>

#include <errno.h>

namespace
{

class CliValue : public ::testing::Test
{
protected:
	static void SetUpTestSuite()
	{
		hrt_init();
		ASSERT_EQ(vedo_start(), 0);
	}

	void SetUp() override
	{
		// One INT32 and one FLOAT parameter, so each table can name one of the right type and one
		// of the wrong type.
		const int32_t autostart = 4001;
		ASSERT_EQ(param_set(param_find("SYS_AUTOSTART"), &autostart), 0);
		const float brightness = 0.25f;
		ASSERT_EQ(param_set(param_find("SYS_RGB_MAXBRT"), &brightness), 0);
	}

	void TearDown() override { param_reset_all(); }
};

TEST_F(CliValue, IntegerOptionsAreNumbersOrIntegerParameters)
{
	struct Case {
		const char *name;
		const char *text;
		int expected_result;
		int expected_value;
		const char *expected_log;
	};

	// "99999999999" is above INT_MAX (2147483647): a 64-bit long holds it and the range comparison
	// rejects it, while a 32-bit long overflows and sets ERANGE. Rows with an empty log also
	// require that malformed numbers are rejected silently; only parameter lookups report an
	// error.
	const Case cases[] = {
		{"decimal", "42", 0, 42, ""},
		{"negative", "-7", 0, -7, ""},
		{"hexadecimal", "0x10", 0, 16, ""},
		{"trailing characters", "12abc", -EINVAL, 0, ""},
		{"empty", "", -EINVAL, 0, ""},
		{"out of range", "99999999999", -EINVAL, 0, ""},
		{"parameter", "p:SYS_AUTOSTART", 0, 4001, ""},
		{"unknown parameter", "p:NO_SUCH_PARAM", -ENXIO, 0, "ERROR [cli] param name 'NO_SUCH_PARAM' not found\n"},
		{"float parameter", "p:SYS_RGB_MAXBRT", -EINVAL, 0,
		 "ERROR [cli] Type of param 'SYS_RGB_MAXBRT' is different from INT32\n"},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		vyr_test::ConsoleCapture console;
		// Starts away from 0, so the failing rows prove that the output is cleared rather than
		// left alone.
		int value = 99;
		EXPECT_EQ(vyr_get_parameter_value(c.text, value), c.expected_result);
		EXPECT_EQ(value, c.expected_value);
		EXPECT_EQ(console.text(), c.expected_log);
	}
}

TEST_F(CliValue, FloatOptionsAreNumbersOrFloatParameters)
{
	struct Case {
		const char *name;
		const char *text;
		int expected_result;
		float expected_value;
		const char *expected_log;
	};

	// "1e39" is well formed but exceeds the largest float, about 3.4e38, so it fails like "inf".
	const Case cases[] = {
		{"decimal", "0.5", 0, 0.5f, ""},
		{"exponent", "-1e3", 0, -1000.f, ""},
		{"trailing characters", "3x", -EINVAL, 0.f, ""},
		{"not a number", "nan", -EINVAL, 0.f, ""},
		{"infinite", "inf", -EINVAL, 0.f, ""},
		{"beyond a float", "1e39", -EINVAL, 0.f, ""},
		{"parameter", "p:SYS_RGB_MAXBRT", 0, 0.25f, ""},
		{"integer parameter", "p:SYS_AUTOSTART", -EINVAL, 0.f,
		 "ERROR [cli] Type of param 'SYS_AUTOSTART' is different from FLOAT\n"},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		vyr_test::ConsoleCapture console;
		float value = 99.f;
		EXPECT_EQ(vyr_get_parameter_value(c.text, value), c.expected_result);
		// Every expected value is exactly representable: compare exactly.
		EXPECT_EQ(value, c.expected_value);
		EXPECT_EQ(console.text(), c.expected_log);
	}
}

// Needs no fixture, as these two parsers never touch a parameter. Both get the same text and the
// range -3 to 10, whose ends are accepted.
TEST(CliArgument, NumbersAreTakenWholeAndWithinTheirRange)
{
	const struct {
		const char *text;
		int integer_result;
		long integer;
		int float_result;
		double number;
	} cases[] = {
		{"7", 0, 7, 0, 7.0},
		{"-3", 0, -3, 0, -3.0},
		{"10", 0, 10, 0, 10.0},
		{"11", -EINVAL, 99, -EINVAL, 99.0},   // above the range
		{"-4", -EINVAL, 99, -EINVAL, 99.0},   // below
		{"2.5", -EINVAL, 99, 0, 2.5},         // not an integer
		{"1e1", -EINVAL, 99, 0, 10.0},
		{"010", 0, 10, 0, 10.0},              // decimal, never octal
		{"0x5", -EINVAL, 99, 0, 5.0},         // a C number, hexadecimal included
		{"abc", -EINVAL, 99, -EINVAL, 99.0},
		{"5 ", -EINVAL, 99, -EINVAL, 99.0},
		{"", -EINVAL, 99, -EINVAL, 99.0},
		{"nan", -EINVAL, 99, -EINVAL, 99.0},
		{"inf", -EINVAL, 99, -EINVAL, 99.0},
		{"1e30", -EINVAL, 99, -EINVAL, 99.0},
		{"99999999999999999999", -EINVAL, 99, -EINVAL, 99.0},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		// Here 99 must survive a failure, the opposite of vyr_get_parameter_value(). It lies
		// outside the range, so no accepted text could produce it.
		long integer = 99;
		EXPECT_EQ(vyr_parse_integer(c.text, -3, 10, integer), c.integer_result);
		EXPECT_EQ(integer, c.integer);
		double number = 99.0;
		EXPECT_EQ(vyr_parse_float(c.text, -3.0, 10.0, number), c.float_result);
		EXPECT_EQ(number, c.number);
	}

	long integer = 0;
	double number = 0.0;
	EXPECT_EQ(vyr_parse_integer(nullptr, 0, 1, integer), -EINVAL);
	EXPECT_EQ(vyr_parse_float(nullptr, 0.0, 1.0, number), -EINVAL);
}

TEST_F(CliValue, NamingAParameterMarksItUsed)
{
	// Must be a parameter that no other code in this test program touches, or the check before the
	// call fails.
	const param_t param = vyr::param_handle(vyr::params::CBRK_USB_CHK);
	ASSERT_FALSE(param_used(param)) << "nothing else in this program uses it";
	int value = 0;
	// cli.cpp never calls param_set_used() itself, so the mark has to come from the parameter
	// calls it makes during the lookup and read.
	EXPECT_EQ(vyr_get_parameter_value("p:CBRK_USB_CHK", value), 0);
	EXPECT_TRUE(param_used(param));
}

} // namespace
