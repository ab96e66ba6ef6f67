/*
 * BMP581 driver: start-up checks, power modes and the collect cycle.
 */
#define MODULE_NAME "bmp581"

#include "bmp581.hpp"

#include <lib/drivers/i2c_spi_buses/interface_driver.hpp>
#include <vyr/clock.h>
#include <vyr/print.h>
#include <vyr_common/log.h>
#include <vyr_platform_common/module_usage.h>

using namespace Bosch_BMP581;

BMP581::BMP581(const I2CSPIDriverConfig &config, IBMP581 *interface, bmp5_intf intf) :
	I2CSPIDriver(config),
	_interface(interface),
	_intf(intf),
	_sample_perf(perf_alloc(PC_ELAPSED, MODULE_NAME": read")),
	_measure_perf(perf_alloc(PC_ELAPSED, MODULE_NAME": measure")),
	_comms_errors(perf_alloc(PC_COUNT, MODULE_NAME": comms_errors"))
{
}

BMP581::~BMP581()
{
	perf_free(_sample_perf);
	perf_free(_measure_perf);
	perf_free(_comms_errors);
	// The interface's virtual destructor lets this delete destroy the I2C or SPI object behind the
	// pointer.
	delete _interface;
}

I2CSPIDriverBase *BMP581::instantiate(const I2CSPIDriverConfig &config, int runtime_instance)
{
	// Stays nullptr when the bus is neither I2C nor SPI or when the allocation fails, since new is
	// used with std::nothrow; instantiate_on_interface receives it as it is.
	IBMP581 *interface = nullptr;
	bmp5_intf intf = BMP5_SPI_INTF;

	if (config.bus_type == BOARD_I2C_BUS) {
		interface = new (std::nothrow) BMP581_I2C(config);
		intf = BMP5_I2C_INTF;

	} else if (config.bus_type == BOARD_SPI_BUS) {
		interface = new (std::nothrow) BMP581_SPI(config);
	}

	return instantiate_on_interface<BMP581>(config, interface, intf);
}

void BMP581::print_usage()
{
	PRINT_MODULE_USAGE_NAME("bmp581", "driver");
	PRINT_MODULE_USAGE_SUBCATEGORY("baro");
	PRINT_MODULE_USAGE_COMMAND_DESCR("start", nullptr);
	PRINT_MODULE_USAGE_PARAMS_I2C_SPI_DRIVER(true, true);
	PRINT_MODULE_USAGE_PARAMS_I2C_ADDRESS(I2C_ADDRESS_DEFAULT);
	PRINT_MODULE_USAGE_COMMAND_DESCR("stop", nullptr);
	PRINT_MODULE_USAGE_COMMAND_DESCR("status", "print status info");
}

int BMP581::init()
{
	if (soft_reset() != 0) {
		return -EIO;
	}

	_chip_id = _interface->get_reg(BMP5_REG_CHIP_ID);

	if (_chip_id != CHIP_ID_PRIM && _chip_id != CHIP_ID_SEC) {
		VYR_WARN("id of your baro is not: 0x%02x or 0x%02x", CHIP_ID_PRIM, CHIP_ID_SEC);
		return -EIO;
	}

	_chip_rev_id = _interface->get_reg(BMP5_REG_REV_ID);

	if (set_config() != 0) {
		VYR_WARN("failed to set_config");
		return -EIO;
	}

	if (set_power_mode(BMP5_POWERMODE_NORMAL) != 0) {
		perf_count(_comms_errors);
	}

	// Has to follow set_config, which sets _measure_interval. The first run comes after 3 x 23300
	// = 69900 us, the next ones every 23300 us.
	ScheduleOnInterval(_measure_interval, 3 * _measure_interval);
	return 0;
}

int BMP581::soft_reset()
{
	// On SPI the chip listens to SPI only after a first selection (also after the reset).
	if (_intf == BMP5_SPI_INTF) {
		(void)_interface->get_reg(BMP5_REG_CHIP_ID);
	}

	if (_interface->set_reg(BMP5_SOFT_RESET_CMD, BMP5_REG_CMD) != 0) {
		return -EIO;
	}

	// Gives the chip time to restart before its registers are read again.
	vyr_usleep(2000);

	if (_intf == BMP5_SPI_INTF) {
		(void)_interface->get_reg(BMP5_REG_CHIP_ID);
	}

	const uint8_t status = _interface->get_reg(BMP5_REG_STATUS);

	// Ready must be set and the error bit clear; ready together with an error fails too. A failed
	// read returns 0 and so fails as well.
	if ((status & (BMP5_INT_NVM_RDY | BMP5_INT_NVM_ERR)) != BMP5_INT_NVM_RDY) {
		return -EIO;
	}

	const uint8_t int_status = _interface->get_reg(BMP5_REG_INT_STATUS);
	return (int_status & BMP5_INT_ASSERTED_POR_SOFTRESET_COMPLETE) ? 0 : -EIO;
}

int BMP581::set_config()
{
	// The order matters, and || stops at the first failure. Standby comes first because the
	// settings are changed there; int_source_select comes last because configure_interrupt
	// switches the interrupt sources off.
	if (set_power_mode(BMP5_POWERMODE_STANDBY) != 0 || set_osr_odr_press_config() != 0 || set_iir_config() != 0
	    || configure_interrupt() != 0 || int_source_select() != 0) {
		return -EIO;
	}

	return 0;
}

bmp5_powermode BMP581::get_power_mode()
{
	const uint8_t odr_config = _interface->get_reg(BMP5_REG_ODR_CONFIG);
	const uint8_t mode = odr_config & BMP5_POWERMODE_MSK;

	// A mode other than standby is reported as it stands. Standby with deep standby disabled is
	// plain standby; only the remaining case needs the other registers.
	if (mode != BMP5_POWERMODE_STANDBY || (odr_config & BMP5_DEEP_DISABLE)) {
		return static_cast<bmp5_powermode>(mode);
	}

	// Standby with deep standby allowed: the chip is in deep standby only when nothing needs
	// it awake (a slow rate, no IIR filter, no FIFO).
	const uint8_t odr = (odr_config >> 2) & 0x1F;

	// Larger rate codes mean slower rates. These are the same three conditions that set_power_mode
	// establishes for deep standby.
	if (odr > BMP5_DEEP_STANDBY_ODR_MIN && (_interface->get_reg(BMP5_REG_DSP_IIR) & 0x3F) == 0
	    && (_interface->get_reg(BMP5_REG_FIFO_SEL) & 0x03) == 0) {
		return BMP5_POWERMODE_DEEP_STANDBY;
	}

	// Callers treat this as "not in standby", so set_power_mode writes standby explicitly before
	// it goes on.
	return BMP5_POWERMODE_UNKNOWN;
}

int BMP581::set_power_mode(bmp5_powermode powermode)
{
	const bmp5_powermode current = get_power_mode();

	// Every change goes through standby.
	if (current != BMP5_POWERMODE_STANDBY) {
		const uint8_t odr_config = _interface->get_reg(BMP5_REG_ODR_CONFIG);

		// Clears the mode bits, which selects standby, and disables deep standby so that the chip
		// does not slip into it; the output rate is kept.
		if (_interface->set_reg(static_cast<uint8_t>((odr_config & ~BMP5_POWERMODE_MSK) | BMP5_DEEP_DISABLE),
					BMP5_REG_ODR_CONFIG) != 0) {
			return -EIO;
		}

		ScheduleDelayed(2500);
	}

	switch (powermode) {
	case BMP5_POWERMODE_NORMAL:
	case BMP5_POWERMODE_FORCED:
	case BMP5_POWERMODE_CONTINOUS: {
			// Read again because the step to standby may have just rewritten this register; the
			// old value would bring back the old bits.
			const uint8_t odr_config = _interface->get_reg(BMP5_REG_ODR_CONFIG);
			return _interface->set_reg(static_cast<uint8_t>(powermode | (odr_config & ~BMP5_POWERMODE_MSK) | BMP5_DEEP_DISABLE),
						   BMP5_REG_ODR_CONFIG) == 0 ? 0 : -EIO;
		}

	case BMP5_POWERMODE_DEEP_STANDBY: {
			const uint8_t odr_config = _interface->get_reg(BMP5_REG_ODR_CONFIG);

			// Only the mode bits survive the mask, so the deep-standby disable bit is cleared, and
			// 0x70 puts the code 0x70 >> 2 = 28 into the rate field. The previous output rate is
			// lost.
			if (_interface->set_reg(static_cast<uint8_t>((odr_config & BMP5_POWERMODE_MSK) | 0x70), BMP5_REG_ODR_CONFIG) != 0) {
				return -EIO;
			}

			const uint8_t iir = _interface->get_reg(BMP5_REG_DSP_IIR);

			// Switches both IIR filters off, and the write after it empties the FIFO selection:
			// either one would keep the chip out of deep standby.
			if (_interface->set_reg(static_cast<uint8_t>(iir & 0xC0), BMP5_REG_DSP_IIR) != 0) {
				return -EIO;
			}

			const uint8_t fifo_sel = _interface->get_reg(BMP5_REG_FIFO_SEL);
			return _interface->set_reg(static_cast<uint8_t>(fifo_sel & 0xFC), BMP5_REG_FIFO_SEL) == 0 ? 0 : -EIO;
		}

	case BMP5_POWERMODE_STANDBY:
		// Nothing left to do: the chip was in standby already or the step above put it there.
		return 0;

	default:
		return -EINVAL;
	}
}

int BMP581::leave_deep_standby()
{
	// Does nothing in any other mode, so a caller can use it before register writes without
	// disturbing a running chip.
	return get_power_mode() == BMP5_POWERMODE_DEEP_STANDBY ? set_power_mode(BMP5_POWERMODE_STANDBY) : 0;
}

int BMP581::set_osr_odr_press_config()
{
	// Longer than the 20 ms period of the 50 Hz output rate, so a run normally finds a new
	// conversion.
	_measure_interval = kMeasureInterval_us;

	if (leave_deep_standby() != 0) {
		return -EIO;
	}

	const uint8_t osr = _interface->get_reg(BMP5_REG_OSR_CONFIG);
	const uint8_t odr = _interface->get_reg(BMP5_REG_ODR_CONFIG);
	// The settings add up to 1 << 6 | 5 << 3 | 1 = 0x69; the mask keeps the two top bits of the
	// old value.
	const uint8_t new_osr = static_cast<uint8_t>((osr & 0xC0) | PRESSURE_ENABLE << 6 | OVERSAMPLING_PRESSURE << 3
				| OVERSAMPLING_TEMPERATURE);
	// Changes only the rate field: 0x83 keeps the mode bits and the deep-standby disable bit, and
	// 15 << 2 = 0x3C goes in between, so 0x80 becomes 0xBC.
	const uint8_t new_odr = static_cast<uint8_t>((odr & 0x83) | OUTPUT_DATA_RATE << 2);

	if (_interface->set_reg(new_osr, BMP5_REG_OSR_CONFIG) != 0 || _interface->set_reg(new_odr, BMP5_REG_ODR_CONFIG) != 0) {
		return -EIO;
	}

	return 0;
}

int BMP581::set_iir_config()
{
	const bmp5_powermode previous = get_power_mode();

	// The filters may only change in standby.
	if (previous != BMP5_POWERMODE_STANDBY && set_power_mode(BMP5_POWERMODE_STANDBY) != 0) {
		return -EIO;
	}

	const uint8_t dsp_config = _interface->get_reg(BMP5_REG_DSP_CONFIG);
	(void)_interface->get_reg(BMP5_REG_DSP_IIR);

	if (_interface->set_reg(static_cast<uint8_t>(dsp_config | 0x2C), BMP5_REG_DSP_CONFIG) != 0
	    || _interface->set_reg(static_cast<uint8_t>(IIR_FILTER_COEFF_PRESSURE << 3 | IIR_FILTER_COEFF_TEMPERATURE),
				   BMP5_REG_DSP_IIR) != 0) {
		return -EIO;
	}

	// Only the converting modes are restored. Deep standby is not, because entering it would clear
	// the filters that were just set.
	if (previous == BMP5_POWERMODE_NORMAL || previous == BMP5_POWERMODE_FORCED
	    || previous == BMP5_POWERMODE_CONTINOUS) {
		return set_power_mode(previous);
	}

	return 0;
}

int BMP581::configure_interrupt()
{
	const uint8_t int_config = _interface->get_reg(BMP5_REG_INT_CONFIG);

	// Sources off and old flags cleared before the pin's configuration changes.
	if (_interface->set_reg(0, BMP5_REG_INT_SOURCE) != 0) {
		return -EIO;
	}

	(void)_interface->get_reg(BMP5_REG_INT_STATUS);

	// The settings contribute 0 | 1 << 1 | 0 << 2 | 0x08 = 0x0A.
	const uint8_t value = static_cast<uint8_t>((int_config & 0xFA) | INTERRUPT_MODE | INTERRUPT_POLARITY << 1
			      | INTERRUPT_DRIVE << 2 | 0x08);
	return _interface->set_reg(value, BMP5_REG_INT_CONFIG) == 0 ? 0 : -EIO;
}

int BMP581::int_source_select()
{
	const uint8_t int_source = _interface->get_reg(BMP5_REG_INT_SOURCE);
	// Clears bits 1 to 3 and leaves data-ready as the source wanted here; its mask in the status
	// register serves for the source register too.
	return _interface->set_reg(static_cast<uint8_t>((int_source & 0xF1) | BMP5_INT_ASSERTED_DRDY), BMP5_REG_INT_SOURCE) == 0
	       ? 0 : -EIO;
}

int BMP581::collect(bmp5_sensor_data *data)
{
	uint8_t raw[6] {};

	// One access fetches both values, temperature in the first three bytes and pressure in the
	// last three, lowest byte first.
	if (_interface->get_reg_buf(BMP5_REG_TEMP_DATA_XLSB, raw, sizeof(raw)) != 0) {
		return -EIO;
	}

	// Temperature: signed 24-bit, 1/65536 degC; pressure: unsigned 24-bit, 1/64 Pa.
	const int32_t temperature = static_cast<int32_t>(static_cast<uint32_t>(raw[2]) << 24 | static_cast<uint32_t>(raw[1]) << 16
				    | static_cast<uint32_t>(raw[0]) << 8) >> 8;
	// Bytes 40 F3 62 give 0x62F340 = 6484800, that is 101325 Pa. A float holds every 24-bit
	// integer exactly, so the conversion loses nothing.
	const uint32_t pressure = static_cast<uint32_t>(raw[5]) << 16 | static_cast<uint32_t>(raw[4]) << 8 | raw[3];
	data->temperature = static_cast<float>(temperature) / 65536.f;
	data->pressure = static_cast<float>(pressure) / 64.f;

	// The fields are already filled in at this point, so the caller has to go by the result and
	// not by the data.
	if (data->pressure < BMP5_PRESSURE_MIN_PA || data->pressure > BMP5_PRESSURE_MAX_PA) {
		return -EINVAL;
	}

	return 0;
}

void BMP581::RunImpl()
{
	perf_begin(_sample_perf);
	// Taken before the bus accesses, so their duration does not shift the sample's time.
	const hrt_abstime timestamp_sample = hrt_absolute_time();

	// Read with its result: a failed bus access is a comms error, not "no new conversion".
	uint8_t int_status = 0;

	if (_interface->get_reg_buf(BMP5_REG_INT_STATUS, &int_status, 1) != 0) {
		perf_count(_comms_errors);
		// Cancelled runs stay out of the elapsed-time statistics, which then cover only runs that
		// published.
		perf_cancel(_sample_perf);
		return;
	}

	// Reading the status register clears its flags, so a conversion is reported once. If collect
	// then fails, that conversion is given up and the next one is awaited.
	if (!(int_status & BMP5_INT_ASSERTED_DRDY)) {
		perf_cancel(_sample_perf); // no new conversion yet
		return;
	}

	bmp5_sensor_data data{};

	if (collect(&data) != 0) {
		perf_count(_comms_errors);
		perf_cancel(_sample_perf);
		return;
	}

	sensor_baro_s report{};
	report.timestamp_sample = timestamp_sample;
	report.device_id = _interface->get_device_id();
	report.pressure = data.pressure;
	report.temperature = data.temperature;
	report.error_count = static_cast<uint32_t>(perf_event_count(_comms_errors));
	report.timestamp = hrt_absolute_time();
	_sensor_baro_pub.publish(report);

	perf_end(_sample_perf);
}

void BMP581::print_status()
{
	I2CSPIDriverBase::print_status();
	vyr_printf("chip id: 0x%02x rev id: 0x%02x\n", _chip_id, _chip_rev_id);
	perf_print_counter(_sample_perf);
	perf_print_counter(_measure_perf);
	perf_print_counter(_comms_errors);
	vyr_printf("measurement interval: %u us \n", _measure_interval);
}
