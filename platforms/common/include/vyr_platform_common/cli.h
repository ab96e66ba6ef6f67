/*
 * Numeric values of shell-command options, which may name a parameter instead of a number.
 *
 * "42", "0x2a", "-1" (integers, with a base prefix) or "0.5" (floats) are converted as numbers;
 * "p:NAME" reads parameter NAME (and marks it used), which must be of the requested type.
 *
 * The value is set to 0 first. Returns 0, or:
 *   -EINVAL  not a number (nothing to convert, trailing characters, out of range), or a
 *            parameter of the other type
 *   -ENXIO   no parameter of that name
 *   -1       the parameter could not be read
 * Parameter errors are logged under the module name "cli". Task context only.
 */
#pragma once

int vyr_get_parameter_value(const char *option, int &value);
int vyr_get_parameter_value(const char *option, float &value);
