/*
 * vyrflow: the command of an I2C flow sensor this image carries no driver for. It prints its
 * usage and fails, so a start-up script that starts it learns that nothing runs. It owns no
 * device and reads and publishes no topic.
 */
#include <vyr_platform_common/module_usage.h>

extern "C" int vyrflow_main(int argc, char *argv[]);

int vyrflow_main(int argc, char *argv[])
{
	(void)argc;
	(void)argv;
	PRINT_MODULE_USAGE_NAME("vyrflow", "driver");
	PRINT_MODULE_USAGE_SUBCATEGORY("optical_flow");
	PRINT_MODULE_USAGE_COMMAND_DESCR("start", nullptr);
	PRINT_MODULE_USAGE_PARAMS_I2C_SPI_DRIVER(true, false);
	PRINT_MODULE_USAGE_PARAMS_I2C_ADDRESS(0x42);
	PRINT_MODULE_USAGE_COMMAND_DESCR("stop", nullptr);
	PRINT_MODULE_USAGE_COMMAND_DESCR("status", "print status info");
	return -1;
}
