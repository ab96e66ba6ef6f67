/*
 * bmp581: driver of the BMP581 barometer on I2C or SPI.
 *
 * Owns one chip through a bus-interface object (IBMP581). At start it resets the chip, checks
 * its identity and sets oversampling (x32 pressure, x2 temperature), the 50 Hz output rate, the
 * IIR filters and the data-ready interrupt flag, then runs it in normal mode (continuous
 * conversions). Every 23.3 ms on the work queue of its bus it reads the data-ready flag and, when
 * set, the new conversion, and publishes it on sensor_baro (one instance per chip, pressure in Pa,
 * temperature in degC). A failed read or a pressure outside 30,000 to 125,000 Pa is counted in
 * "bmp581: comms_errors", which is also the published error count; the driver never stops on its
 * own once started.
 */
#pragma once

#include "bmp581_registers.hpp"

#include <drivers/drv_hrt.h>
#include <lib/drivers/device/I2C.hpp>
#include <lib/drivers/device/SPI.hpp>
#include <lib/drivers/device/SensorPublication.hpp>
#include <lib/drivers/i2c_spi_buses/i2c_spi_buses.h>
#include <lib/perf/perf_counter.h>
#include <vEDO/topics/sensor_baro.h>

/* Register access to the chip over one bus. get_reg returns the byte (0 when the read failed);
 * the others return 0 or a negative error. */
class IBMP581
{
public:
	virtual ~IBMP581() = default;

	virtual int init() = 0;
	virtual uint8_t get_reg(uint8_t addr) = 0;
	virtual int get_reg_buf(uint8_t addr, uint8_t *buf, uint8_t len) = 0;
	virtual int set_reg(uint8_t value, uint8_t addr) = 0;

	virtual uint32_t get_device_id() const = 0;
	virtual uint8_t get_device_address() const = 0;
};

class BMP581_I2C : public device::I2C, public IBMP581
{
public:
	explicit BMP581_I2C(const I2CSPIDriverConfig &config) : I2C(config) {}

	int init() override { return device::I2C::init(); }
	uint8_t get_reg(uint8_t addr) override;
	int get_reg_buf(uint8_t addr, uint8_t *buf, uint8_t len) override;
	int set_reg(uint8_t value, uint8_t addr) override;

	uint32_t get_device_id() const override { return device::I2C::get_device_id(); }
	uint8_t get_device_address() const override { return device::I2C::get_device_address(); }
};

class BMP581_SPI : public device::SPI, public IBMP581
{
public:
	explicit BMP581_SPI(const I2CSPIDriverConfig &config) : SPI(config) {}

	int init() override { return device::SPI::init(); }
	uint8_t get_reg(uint8_t addr) override;
	int get_reg_buf(uint8_t addr, uint8_t *buf, uint8_t len) override;
	int set_reg(uint8_t value, uint8_t addr) override;

	uint32_t get_device_id() const override { return device::SPI::get_device_id(); }
	uint8_t get_device_address() const override { return device::SPI::get_device_address(); }
};

class BMP581 : public I2CSPIDriver<BMP581>
{
public:
	/* Takes ownership of the interface; intf tells which bus it is on. */
	BMP581(const I2CSPIDriverConfig &config, IBMP581 *interface, bmp5_intf intf);
	~BMP581() override;

	static I2CSPIDriverBase *instantiate(const I2CSPIDriverConfig &config, int runtime_instance);
	static void print_usage();

	/* Resets and configures the chip, enters normal mode and schedules the cycle: 0 or -EIO. */
	int init();
	void print_status() override;

	void RunImpl();

	/* The chip's power mode as its registers tell it (BMP5_POWERMODE_UNKNOWN when they do not). */
	bmp5_powermode get_power_mode();
	/* Changes the power mode through standby, as the chip requires: 0 or -EIO. */
	int set_power_mode(bmp5_powermode powermode);

private:
	static constexpr uint8_t OVERSAMPLING_TEMPERATURE = 1;
	static constexpr uint8_t OVERSAMPLING_PRESSURE = 5;
	static constexpr uint8_t OUTPUT_DATA_RATE = 15;
	static constexpr uint8_t PRESSURE_ENABLE = 1;
	static constexpr uint8_t IIR_FILTER_COEFF_TEMPERATURE = 1;
	static constexpr uint8_t IIR_FILTER_COEFF_PRESSURE = 1;
	static constexpr uint8_t INTERRUPT_MODE = 0;     // pulsed
	static constexpr uint8_t INTERRUPT_POLARITY = 1; // active high
	static constexpr uint8_t INTERRUPT_DRIVE = 0;    // push-pull
	static constexpr unsigned kMeasureInterval_us = 23300;

	int soft_reset();
	int set_config();
	int set_osr_odr_press_config();
	int set_iir_config();
	int configure_interrupt();
	int int_source_select();
	int leave_deep_standby();
	int collect(bmp5_sensor_data *data);

	device::SensorPublication<sensor_baro_s> _sensor_baro_pub{ORB_ID::sensor_baro};

	IBMP581 *_interface;
	const bmp5_intf _intf;

	unsigned _measure_interval{0};

	perf_counter_t _sample_perf;
	perf_counter_t _measure_perf;
	perf_counter_t _comms_errors;

	uint8_t _chip_id{0};
	uint8_t _chip_rev_id{0};
};
