/*
 * bmp388: driver of the BMP388 (and BMP390) barometer on I2C or SPI.
 *
 * Owns one chip through a bus-interface object (IBMP388). At start it resets the chip, reads
 * and checks its coefficients and sets the oversampling (x16 pressure, x2 temperature); then,
 * every 43.3 ms on the work queue of its bus, it collects the conversion started one interval
 * before and starts the next one (forced mode). Each collected sample is compensated with the
 * chip's integer algorithm and published on sensor_baro (one instance per chip, pressure in Pa,
 * temperature in degC). Communication errors and conversions without data are counted in
 * "bmp388: comms errors", which is also the published error count; the driver never stops on its
 * own once started.
 */
#pragma once

#include "bmp388_registers.hpp"

#include <drivers/drv_hrt.h>
#include <lib/drivers/device/I2C.hpp>
#include <lib/drivers/device/SPI.hpp>
#include <lib/drivers/device/SensorPublication.hpp>
#include <lib/drivers/i2c_spi_buses/i2c_spi_buses.h>
#include <lib/perf/perf_counter.h>
#include <vEDO/topics/sensor_baro.h>

/* Register access to the chip over one bus. Every operation returns 0 or a negative error. */
class IBMP388
{
public:
	virtual ~IBMP388() = default;

	virtual int init() = 0;
	virtual int get_reg(uint8_t addr, uint8_t *value) = 0;
	virtual int get_reg_buf(uint8_t addr, uint8_t *buf, uint8_t len) = 0;
	virtual int set_reg(uint8_t value, uint8_t addr) = 0;
	/* The coefficient bytes read from addr on, kept in the interface; null when the read failed. */
	virtual const uint8_t *get_calibration(uint8_t addr) = 0;

	virtual uint32_t get_device_id() const = 0;
	virtual uint8_t get_device_address() const = 0;
	virtual void set_device_type(uint8_t devtype) = 0;
};

/* I2C: reads write the register number, then read (repeated start). */
class BMP388_I2C : public device::I2C, public IBMP388
{
public:
	explicit BMP388_I2C(const I2CSPIDriverConfig &config);

	/* Up to 10 attempts, 10 ms apart. */
	int init() override;
	int get_reg(uint8_t addr, uint8_t *value) override;
	int get_reg_buf(uint8_t addr, uint8_t *buf, uint8_t len) override;
	int set_reg(uint8_t value, uint8_t addr) override;
	const uint8_t *get_calibration(uint8_t addr) override;

	uint32_t get_device_id() const override { return device::I2C::get_device_id(); }
	uint8_t get_device_address() const override { return device::I2C::get_device_address(); }
	void set_device_type(uint8_t devtype) override { device::I2C::set_device_type(devtype); }

private:
	uint8_t _cal[Bosch_BMP388::BMP3_CALIB_DATA_LEN] {};
};

/* SPI: a read is one transaction {register | 0x80, then the data}; a write {register & 0x7F,
 * value}. */
class BMP388_SPI : public device::SPI, public IBMP388
{
public:
	explicit BMP388_SPI(const I2CSPIDriverConfig &config);

	int init() override { return device::SPI::init(); }
	int get_reg(uint8_t addr, uint8_t *value) override;
	int get_reg_buf(uint8_t addr, uint8_t *buf, uint8_t len) override;
	int set_reg(uint8_t value, uint8_t addr) override;
	const uint8_t *get_calibration(uint8_t addr) override;

	uint32_t get_device_id() const override { return device::SPI::get_device_id(); }
	uint8_t get_device_address() const override { return device::SPI::get_device_address(); }
	void set_device_type(uint8_t devtype) override { device::SPI::set_device_type(devtype); }

private:
	uint8_t _cal[Bosch_BMP388::BMP3_CALIB_DATA_LEN] {};
};

class BMP388 : public I2CSPIDriver<BMP388>
{
public:
	/* Takes ownership of the interface. */
	BMP388(const I2CSPIDriverConfig &config, IBMP388 *interface);
	~BMP388() override;

	/* Creates the interface for the configuration's bus, then the driver, and starts both. */
	static I2CSPIDriverBase *instantiate(const I2CSPIDriverConfig &config, int runtime_instance);
	static void print_usage();

	/* Resets and configures the chip and schedules the cycle: 0 or -EIO (with a warning). */
	int init();
	void print_status() override;

	void RunImpl();

	/* The chip's identity as read at start. */
	uint8_t chip_id() const { return _chip_id; }

private:
	static constexpr uint8_t osr_t = 1;  // x2
	static constexpr uint8_t osr_p = 4;  // x16
	static constexpr uint8_t odr = 2;
	static constexpr uint8_t iir_coef = 0;
	static constexpr unsigned kMeasureInterval_us = 43300;

	bool soft_reset();
	bool validate_trim_param();
	bool set_sensor_settings();
	bool set_op_mode(uint8_t op_mode);

	void measure();
	void collect();

	device::SensorPublication<sensor_baro_s> _sensor_baro_pub{ORB_ID::sensor_baro};

	IBMP388 *_interface;
	const vyr::wq_config_t &_wq_config;

	unsigned _measure_interval{0};

	perf_counter_t _sample_perf;
	perf_counter_t _measure_perf;
	perf_counter_t _comms_errors;

	bmp3_reg_calib_data _cal{};

	bool _collect_phase{false};
	uint8_t _chip_id{0};
	uint8_t _chip_rev_id{0};
};
