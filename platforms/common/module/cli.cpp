/*
 * Turns the text of command options and arguments into numbers, accepting a text only when the
 * whole of it converts and the result is in range. Both vyr_get_parameter_value() overloads zero
 * their output first and let "p:NAME" stand for a parameter's current value, resolved by
 * find_parameter(). The two vyr_parse functions take literal numbers only and leave the output
 * untouched on failure.
 */
#include <vyr_platform_common/cli.h>

#include <lib/parameters/param.h>
#include <vyr_common/log.h>

#include <errno.h>
#include <limits.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

namespace
{

// The parameter of a "p:NAME" option of the expected type, or the error to return.
int find_parameter(const char *option, param_type_t expected, const char *type_name, param_t *param)
{
	// Skips the "p:", so callers must have checked names_parameter() first.
	const char *name = option + 2;
	*param = param_find(name);

	if (*param == PARAM_INVALID) {
		vyr_log_modulename(VYR_LOG_LEVEL_ERROR, "cli", "param name '%s' not found", name);
		return -ENXIO;
	}

	if (param_type(*param) != expected) {
		vyr_log_modulename(VYR_LOG_LEVEL_ERROR, "cli", "Type of param '%s' is different from %s", name, type_name);
		return -EINVAL;
	}

	return 0;
}

bool names_parameter(const char *option)
{
	return strncmp(option, "p:", 2) == 0;
}

} // namespace

int vyr_get_parameter_value(const char *option, int &value)
{
	value = 0;

	if (option == nullptr) {
		return -EINVAL;
	}

	if (names_parameter(option)) {
		param_t param;
		const int ret = find_parameter(option, PARAM_TYPE_INT32, "INT32", &param);

		if (ret != 0) {
			return ret;
		}

		int32_t v = 0;
		const int got = param_get(param, &v);
		value = v;
		return got;
	}

	char *end = nullptr;
	errno = 0;
	// Base 0 follows the C prefixes: "0x10" gives 16 and "010" gives 8.
	const long v = strtol(option, &end, 0);

	if (end == option || *end != '\0' || errno == ERANGE || v < INT_MIN || v > INT_MAX) {
		return -EINVAL;
	}

	value = static_cast<int>(v);
	return 0;
}

int vyr_get_parameter_value(const char *option, float &value)
{
	value = 0.f;

	if (option == nullptr) {
		return -EINVAL;
	}

	if (names_parameter(option)) {
		param_t param;
		const int ret = find_parameter(option, PARAM_TYPE_FLOAT, "FLOAT", &param);

		if (ret != 0) {
			return ret;
		}

		return param_get(param, &value);
	}

	char *end = nullptr;
	errno = 0;
	const float v = strtof(option, &end);

	// A number too large for a float, such as "1e39", converts to infinity, so isfinite() rejects
	// it without a look at errno.
	if (end == option || *end != '\0' || !isfinite(v)) {
		return -EINVAL;
	}

	value = v;
	return 0;
}

int vyr_parse_integer(const char *text, long min, long max, long &value)
{
	if (text == nullptr) {
		return -EINVAL;
	}

	char *end = nullptr;
	errno = 0;
	// Base 10 reads "010" as 10 and stops at the x of "0x5", which the *end check then rejects.
	const long v = strtol(text, &end, 10);

	if (end == text || *end != '\0' || errno == ERANGE || v < min || v > max) {
		return -EINVAL;
	}

	value = v;
	return 0;
}

int vyr_parse_float(const char *text, double min, double max, double &value)
{
	if (text == nullptr) {
		return -EINVAL;
	}

	char *end = nullptr;
	const double v = strtod(text, &end);

	if (end == text || *end != '\0' || !isfinite(v) || v < min || v > max) {
		return -EINVAL;
	}

	value = v;
	return 0;
}
