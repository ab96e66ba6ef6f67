/*
 * Prints the help text of command-line modules through vyr_log_raw, one call per usage entry. No
 * state is kept between calls, so the order in which a module makes them is the layout: the usage
 * header first, then each command followed by its own options. Option, argument and command
 * descriptions all start after 17 characters, and the default and values lines are indented by the
 * same 17, so a change to one format string has to be matched in the others. The bus driver
 * helpers at the end are built from the generic option printers.
 */
#include <vyr_platform_common/module_usage.h>

#include <vyr_common/log.h>

#include <math.h>

void PRINT_MODULE_USAGE_NAME(const char *executable_name, const char *category)
{
	vyr_log_raw(VYR_LOG_LEVEL_INFO, "Usage: %s <command> [arguments...]\n", executable_name);
	vyr_log_raw(VYR_LOG_LEVEL_INFO, " Commands:\n");
}

void PRINT_MODULE_USAGE_NAME_SIMPLE(const char *executable_name, const char *category)
{
	vyr_log_raw(VYR_LOG_LEVEL_INFO, "Usage: %s [arguments...]\n", executable_name);
}

void PRINT_MODULE_USAGE_SUBCATEGORY(const char *subcategory)
{
}

// The leading newline sets each command apart from the entry before it. %-13s is a minimum width,
// so a longer name isn't cut but pushes its description to the right. A null description selects
// the form that prints the name alone.
void PRINT_MODULE_USAGE_COMMAND_DESCR(const char *name, const char *description)
{
	if (description) {
		vyr_log_raw(VYR_LOG_LEVEL_INFO, "\n   %-13s %s\n", name, description);

	} else {
		vyr_log_raw(VYR_LOG_LEVEL_INFO, "\n   %s\n", name);
	}
}

void PRINT_MODULE_USAGE_PARAM_COMMENT(const char *comment)
{
	vyr_log_raw(VYR_LOG_LEVEL_INFO, "\n %s\n", comment);
}

void PRINT_MODULE_USAGE_PARAM_FLAG(char option_char, const char *description, bool is_optional)
{
	if (is_optional) {
		vyr_log_raw(VYR_LOG_LEVEL_INFO, "     [-%c]        %s\n", option_char, description);

	} else {
		vyr_log_raw(VYR_LOG_LEVEL_INFO, "     -%c          %s\n", option_char, description);
	}
}

void PRINT_MODULE_USAGE_PARAM_INT(char option_char, int default_val, int min_val, int max_val,
				  const char *description, bool is_optional)
{
	if (is_optional) {
		vyr_log_raw(VYR_LOG_LEVEL_INFO, "     [-%c <val>]  %s\n", option_char, description);

		// -1 means no default to show, so a real default of -1 can't be displayed.
		if (default_val != -1) {
			vyr_log_raw(VYR_LOG_LEVEL_INFO, "                 default: %i\n", default_val);
		}

	} else {
		vyr_log_raw(VYR_LOG_LEVEL_INFO, "     -%c <val>    %s\n", option_char, description);
	}
}

void PRINT_MODULE_USAGE_PARAM_FLOAT(char option_char, float default_val, float min_val, float max_val,
				    const char *description, bool is_optional)
{
	if (is_optional) {
		vyr_log_raw(VYR_LOG_LEVEL_INFO, "     [-%c <val>]  %s\n", option_char, description);

		// Any int-like marker could be a real float value, so NAN or an infinity stands for no
		// default here. One decimal is printed: 9.81 shows as 9.8.
		if (isfinite(default_val)) {
			vyr_log_raw(VYR_LOG_LEVEL_INFO, "                 default: %.1f\n", (double)default_val);
		}

	} else {
		vyr_log_raw(VYR_LOG_LEVEL_INFO, "     -%c <val>    %s\n", option_char, description);
	}
}

void PRINT_MODULE_USAGE_PARAM_STRING(char option_char, const char *default_val, const char *values,
				     const char *description, bool is_optional)
{
	if (is_optional) {
		vyr_log_raw(VYR_LOG_LEVEL_INFO, "     [-%c <val>]  %s\n", option_char, description);

	} else {
		vyr_log_raw(VYR_LOG_LEVEL_INFO, "     -%c <val>    %s\n", option_char, description);
	}

	// Unlike the numeric options, this part also runs for required options. Either pointer may be
	// null, and with both null no second line is printed.
	if (values) {
		if (default_val) {
			vyr_log_raw(VYR_LOG_LEVEL_INFO, "                 values: %s, default: %s\n", values, default_val);

		} else {
			vyr_log_raw(VYR_LOG_LEVEL_INFO, "                 values: %s\n", values);
		}

	} else if (default_val) {
		vyr_log_raw(VYR_LOG_LEVEL_INFO, "                 default: %s\n", default_val);
	}
}

void PRINT_MODULE_USAGE_ARG(const char *values, const char *description, bool is_optional)
{
	if (is_optional) {
		vyr_log_raw(VYR_LOG_LEVEL_INFO, "     [%-9s] %s\n", values, description);

	} else {
		vyr_log_raw(VYR_LOG_LEVEL_INFO, "     %-11s %s\n", values, description);
	}
}

void PRINT_MODULE_USAGE_PARAMS_I2C_SPI_DRIVER(bool i2c_support, bool spi_support)
{
	if (i2c_support) {
		PRINT_MODULE_USAGE_PARAM_FLAG('I', "Internal I2C bus(es)", true);
		PRINT_MODULE_USAGE_PARAM_FLAG('X', "External I2C bus(es)", true);
	}

	if (spi_support) {
		PRINT_MODULE_USAGE_PARAM_FLAG('s', "Internal SPI bus(es)", true);
		PRINT_MODULE_USAGE_PARAM_FLAG('S', "External SPI bus", true);
	}

	// The -1 suppresses the default line; the default is told in the description instead.
	PRINT_MODULE_USAGE_PARAM_INT('b', -1, 0, 16, "board-specific bus (default=all) (external SPI: n-th bus (default=1))", true);

	if (spi_support) {
		PRINT_MODULE_USAGE_PARAM_INT('c', -1, 0, 31, "chip-select pin (for internal SPI) or index (for external SPI)", true);
		PRINT_MODULE_USAGE_PARAM_INT('m', -1, 0, 3, "SPI mode", true);
	}

	PRINT_MODULE_USAGE_PARAM_INT('f', -1, 0, 100000, "bus frequency in kHz", true);
	PRINT_MODULE_USAGE_PARAM_FLAG('q', "quiet startup (no message if no device found)", true);
}

void PRINT_MODULE_USAGE_PARAMS_I2C_KEEP_RUNNING_FLAG(void)
{
	PRINT_MODULE_USAGE_PARAM_FLAG('k', "if initialization (probing) fails, keep retrying periodically", true);
}

void PRINT_MODULE_USAGE_PARAMS_I2C_ADDRESS(uint8_t default_address)
{
	// A uint8_t can't be -1, so the default line is always printed, in decimal: 0x76 shows as 118.
	PRINT_MODULE_USAGE_PARAM_INT('a', default_address, 0, 0xff, "I2C address", true);
}
