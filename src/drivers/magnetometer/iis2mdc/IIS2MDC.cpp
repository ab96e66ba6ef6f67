/*
 * IIS2MDC driver: configuration and read cycle.
 */
#include "IIS2MDC.hpp"

#include <drivers/magnetometer/common/RegisterTableDevice.hpp>
#include <drivers/magnetometer/common/magnetometer_command.hpp>
#include <vyr/clock.h>

namespace iis2mdc
{
namespace
{

// Polls the chip from a work item that schedules itself again at the end of each run. init()
// writes the three configuration registers, sets the scale and schedules the first run 20 ms
// later; RunImpl() then reads the status and, if it shows new data, fetches the axes and
// temperature in one transfer and publishes them. Failed data reads and polls without new data
// share one error counter, whose value is handed over with the samples.
const MagnetometerIdentity kIdentity{
	IIS2MDC_ADDR_WHO_AM_I, 1, {IIS2MDC_WHO_AM_I, 0, 0}, "%s IIS2MDC bad ID: %02x\n", "%s read_reg fail\n", false,
};

const MagnetometerCommand kCommand{
	"iis2mdc", true, false, I2C_SPEED, 0, I2C_ADDRESS_DEFAULT, DEVTYPE, "magnetometer", "", nullptr, nullptr,
	nullptr, &IIS2MDC::module_start,
};

} // namespace
} // namespace iis2mdc

MAGNETOMETER_COMMAND_ENTRY(iis2mdc, IIS2MDC, iis2mdc::kCommand)

IIS2MDC_I2C::IIS2MDC_I2C(const I2CSPIDriverConfig &config) : MagnetometerI2C(config, iis2mdc::kIdentity) {}

IIS2MDC::IIS2MDC(device::Device *interface, const I2CSPIDriverConfig &config) :
	InterfaceDriver(interface, config)
{
}

IIS2MDC::~IIS2MDC()
{
	perf_free(_sample_count);
	perf_free(_comms_errors);
}

int IIS2MDC::init()
{
	using namespace iis2mdc;

	// The chip needs 20 ms after power-up before it takes its configuration.
	if (hrt_absolute_time() < 20000) {
		vyr_usleep(20000);
	}

	interface_write_reg(*_interface, IIS2MDC_ADDR_CFG_REG_A, CFG_REG_A_VALUE, _comms_errors);
	interface_write_reg(*_interface, IIS2MDC_ADDR_CFG_REG_B, CFG_REG_B_VALUE, _comms_errors);
	interface_write_reg(*_interface, IIS2MDC_ADDR_CFG_REG_C, CFG_REG_C_VALUE, _comms_errors);
	_vyr_mag.set_scale(GAUSS_PER_COUNT);
	ScheduleDelayed(20000);
	return 0;
}

void IIS2MDC::print_status()
{
	I2CSPIDriverBase::print_status();
	perf_print_counter(_sample_count);
	perf_print_counter(_comms_errors);
}

void IIS2MDC::RunImpl()
{
	using namespace iis2mdc;

	const uint8_t status = interface_read_reg(*_interface, IIS2MDC_ADDR_STATUS_REG, _comms_errors);

	// One set bit of the four in the mask is enough to go on to the read.
	if (status & STATUS_NEW_DATA) {
		SensorData data{};

		// One transfer fills the struct in register order; its fields are single bytes, so there
		// is no padding and sizeof(data) is 8.
		if (_interface->read(IIS2MDC_ADDR_OUTX_L_REG, &data, sizeof(data)) != 0) {
			perf_count(_comms_errors);

		} else {
			const int16_t x = combine(data.xout0, data.xout1);
			const int16_t y = combine(data.yout0, data.yout1);
			const int16_t z = negate(combine(data.zout0, data.zout1));
			// Raw -100 gives 25 - 100 / 8 = 12.5 degrees.
			_vyr_mag.set_temperature(25.f + static_cast<float>(combine(data.tout0, data.tout1)) / 8.f);
			_vyr_mag.set_error_count(perf_event_count(_comms_errors));
			_vyr_mag.update(hrt_absolute_time(), x, y, z);
			perf_count(_sample_count);
		}

	} else {
		perf_count(_comms_errors);
	}

	// Reached on every path, because a delayed run happens once: without it the polling would
	// stop.
	ScheduleDelayed(10000);
}
