/*
 * Numeric values of shell-command options, which may name a parameter instead of a number.
 *
 * "42", "0x2a", "-1" (integers, with a base prefix) or "0.5" (floats) are converted as numbers;
 * "p:NAME" reads parameter NAME (and marks it used), which must be of the requested type.
 *
 * The value is set to 0 first. Returns 0, or:
 *   -EINVAL  not a number (nothing to convert, trailing characters, out of range, a float that
 *            is NaN or infinite), or a parameter of the other type
 *   -ENXIO   no parameter of that name
 *   -1       the parameter could not be read
 * Parameter errors are logged under the module name "cli". Task context only.
 */
#pragma once

int vyr_get_parameter_value(const char *option, int &value);
int vyr_get_parameter_value(const char *option, float &value);

/*
 * A number typed as a command's argument, taken strictly: the whole text must be a base-10
 * integer (vyr_parse_integer) or a finite number as C reads it (vyr_parse_float, "1e3" too) within
 * [min, max]. 0, or -EINVAL for anything else (no digits, trailing characters, out of range, NaN,
 * infinite, a null text); the value is only set on success. Commands print their usage and fail
 * on -EINVAL, so that a mistyped number is never taken as 0.
 */
int vyr_parse_integer(const char *text, long min, long max, long &value);
int vyr_parse_float(const char *text, double min, double max, double &value);
