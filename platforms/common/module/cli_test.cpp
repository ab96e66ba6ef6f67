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

	const Case cases[] = {
		{"decimal", "0.5", 0, 0.5f, ""},
		{"exponent", "-1e3", 0, -1000.f, ""},
		{"trailing characters", "3x", -EINVAL, 0.f, ""},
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

TEST_F(CliValue, NamingAParameterMarksItUsed)
{
	const param_t param = vyr::param_handle(vyr::params::CBRK_USB_CHK);
	ASSERT_FALSE(param_used(param)) << "nothing else in this program uses it";
	int value = 0;
	EXPECT_EQ(vyr_get_parameter_value("p:CBRK_USB_CHK", value), 0);
	EXPECT_TRUE(param_used(param));
}

} // namespace
