/*
 * ist8310 command: start, stop and status of IST8310 instances on the I2C buses.
 */
#include "IST8310.hpp"

#include <drivers/magnetometer/common/magnetometer_command.hpp>

extern "C" int ist8310_main(int argc, char *argv[]);

namespace
{

const MagnetometerCommand kCommand{
	"ist8310", true, false, iSentek_IST8310::I2C_SPEED, 0, iSentek_IST8310::I2C_ADDRESS_DEFAULT,
	iSentek_IST8310::DEVTYPE, "magnetometer", "", nullptr, nullptr, nullptr, &IST8310::module_start,
};

} // namespace

void IST8310::print_usage()
{
	magnetometer_usage(kCommand);
}

int ist8310_main(int argc, char *argv[])
{
	return magnetometer_main(kCommand, argc, argv);
}
