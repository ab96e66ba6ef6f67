/*
 * Usage text of shell commands, printed line by line in one common layout.
 *
 * A command's usage is its name line, then one entry per verb, option and argument, e.g.
 *
 *   Usage: gyro_fft <command> [arguments...]
 *    Commands:
 *
 *      start
 *        [-r <val>]  rate
 *
 * Everything goes to the calling task's standard output (vyr_log_raw at INFO). The category
 * and subcategory arguments and the limits of numeric options are not printed; they describe
 * the command for documentation.
 */
#pragma once

#include <stdint.h>

/* "Usage: <name> <command> [arguments...]" and " Commands:". */
void PRINT_MODULE_USAGE_NAME(const char *executable_name, const char *category);

/* "Usage: <name> [arguments...]", for a command without verbs. */
void PRINT_MODULE_USAGE_NAME_SIMPLE(const char *executable_name, const char *category);

/* Prints nothing. */
void PRINT_MODULE_USAGE_SUBCATEGORY(const char *subcategory);

/* A verb, with its description when not null, after an empty line. */
void PRINT_MODULE_USAGE_COMMAND_DESCR(const char *name, const char *description);

/* A comment line, after an empty line. */
void PRINT_MODULE_USAGE_PARAM_COMMENT(const char *comment);

/* An option without a value. */
void PRINT_MODULE_USAGE_PARAM_FLAG(char option_char, const char *description, bool is_optional);

/* An option with an integer value; an optional one shows its default unless it is -1. */
void PRINT_MODULE_USAGE_PARAM_INT(char option_char, int default_val, int min_val, int max_val,
				  const char *description, bool is_optional);

/* An option with a float value; an optional one shows a finite default. */
void PRINT_MODULE_USAGE_PARAM_FLOAT(char option_char, float default_val, float min_val, float max_val,
				    const char *description, bool is_optional);

/* An option with a text value, then its possible values and default as far as given. */
void PRINT_MODULE_USAGE_PARAM_STRING(char option_char, const char *default_val, const char *values,
				     const char *description, bool is_optional);

/* A positional argument. */
void PRINT_MODULE_USAGE_ARG(const char *values, const char *description, bool is_optional);

/* The common bus options of I2C and SPI drivers. */
void PRINT_MODULE_USAGE_PARAMS_I2C_SPI_DRIVER(bool i2c_support, bool spi_support);

/* Optional flag -k of I2C drivers that keep probing. */
void PRINT_MODULE_USAGE_PARAMS_I2C_KEEP_RUNNING_FLAG(void);

/* Optional option -a with the driver's default I2C address. */
void PRINT_MODULE_USAGE_PARAMS_I2C_ADDRESS(uint8_t default_address);
