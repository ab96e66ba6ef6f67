/*
 * Model of the ICM20948 nine-axis package: an accelerometer and gyroscope chip (identity 0xEA)
 * with four register banks and a FIFO, an I2C master on its auxiliary bus, and the AK09916
 * magnetometer on that bus (sim/chips/ak09916_model.hpp). On SPI (mode 0 or 3) or on I2C.
 *
 * Registers: REG_BANK_SEL (0x7F in every bank) picks the bank of the other addresses. SPI: the
 * first byte is the register, bit 7 set for a read, then the data without a dummy byte; I2C: the
 * first written byte sets the register pointer. Bursts go on to the next register, but stay on
 * FIFO_R_W (so one read from FIFO_COUNTH gives the count and then the records). A device reset
 * (PWR_MGMT_1 bit 7) restores every register: the chip then sleeps (PWR_MGMT_1 0x41).
 *
 * Sensors run while the chip is awake. With the gyroscope's and the accelerometer's filters
 * bypassed (FCHOICE 0) they run at 9 kHz and 4.5 kHz, else at 1.125 kHz / (1 + divider).
 * FIFO (512 bytes, while USER_CTRL FIFO_EN): one record per gyroscope sample with the enabled
 * parts of accelerometer x, y, z then gyroscope x, y, z (16-bit, high byte first); the
 * accelerometer value is held between its own samples. Snapshot mode (FIFO_MODE 1) stops when full,
 * cutting the last record; stream mode drops the oldest bytes. FIFO_RST flushes it.
 *
 * I2C master (USER_CTRL I2C_MST_EN, awake): each cycle (1.1 kHz / 2^ODR_CONFIG, and only every
 * 1 + I2C_MST_DLY cycles when slave 0's delay is enabled) runs slave 0 when enabled: a read of I2C_SLV0_CTRL length bytes from I2C_SLV0_REG into EXT_SLV_SENS_DATA_00..,
 * or a write of I2C_SLV0_DO; an address nobody acknowledges sets I2C_MST_STATUS bit 0. With the
 * master off and INT_PIN_CFG BYPASS_EN set, the auxiliary bus is joined to the host's I2C bus (the
 * I2C model then answers for the magnetometer at 0x0C too, see bypass()). USER_CTRL I2C_IF_DIS
 * makes the chip deaf on I2C.
 *
 * Values: gyroscope and accelerometer in counts of their ranges (n / 32768), chip y and z
 * opposite the board frame's (its driver negates them); temperature (T - 21) x 333.87. The
 * magnetometer sits turned as the package.
 */
#pragma once

#include "ak09916_model.hpp"

#include <sim/chip_model.hpp>
#include <sim/world.hpp>

#include <vyr/bus_model.h>

#include <stddef.h>
#include <stdint.h>

namespace vyr
{
namespace sim
{

/* Register banks, sensors, FIFO and I2C master of the package, behind either interface. */
class Icm20948Core
{
public:
	static constexpr size_t kFifoSize = 512;
	static constexpr float kGyroNoise_rad_s = 0.004f;
	static constexpr float kAccelNoise_m_s2 = 0.05f;

	explicit Icm20948Core(ChipModel &chip, Ak09916Model &aux) : _chip(chip), _aux(aux) { power_on(); }

	/* Brings sensors, FIFO and master up to now. */
	void advance(uint64_t now_us);

	uint8_t read(uint8_t address);
	void write(uint8_t address, uint8_t value);
	/* The address after address in a burst. */
	uint8_t next_address(uint8_t address) const;

	bool i2c_interface_disabled() const { return _banks[0][0x03] & 0x10; }
	bool bypass() const;

	/* Test handle. */
	size_t fifo_count() const { return _fifo_tail - _fifo_head; }
	bool push_fifo(const uint8_t *data, size_t len);
	void flush_fifo() { _fifo_head = _fifo_tail = 0; }
	uint8_t bank_register(int bank, uint8_t reg) const { return _banks[bank][reg & 0x7f]; }
	uint32_t device_resets() const { return _device_resets; }
	uint32_t master_transactions() const { return _master_transactions; }
	bool awake() const { return !(_banks[0][0x06] & 0x40); }

	// Mounting of the package (for the magnetometer, which turns with it).
	matrix::Dcmf board_to_chip;

private:
	void power_on();
	void add_record(const WorldState &w, uint64_t tick);
	void append(const uint8_t *data, size_t len);
	void master_cycle();
	double gyro_rate_hz() const;
	double accel_rate_hz() const;

	ChipModel &_chip;
	Ak09916Model &_aux;
	uint8_t _banks[4][128] {};
	uint8_t _bank{0};

	uint8_t _fifo[kFifoSize] {};
	size_t _fifo_head{0};
	size_t _fifo_tail{0};
	uint16_t _fifo_count_latch{0};

	bool _running{false};
	uint64_t _start_us{0};       // time of tick 0 of the gyroscope
	uint64_t _ticks_done{0};
	double _tick_rate_hz{0};
	int16_t _gyro[3] {};
	int16_t _accel[3] {};
	int16_t _temperature{0};

	uint64_t _next_master_us{0};
	uint32_t _master_transactions{0};
	uint32_t _device_resets{0};
};

/* The package on SPI. */
class Icm20948Model : public SPIDeviceModel, public ChipModel
{
public:
	Icm20948Model();

	/* Core access for tests: hold BusModelLock around it. */
	Icm20948Core &core() { return _core; }
	Ak09916Model &magnetometer() { return _aux; }

	/* Test handle (takes the lock): FIFO bytes now, records of the test's choice, a flush. */
	size_t fifo_count();
	bool push_fifo(const uint8_t *data, size_t len);
	void flush_fifo();

	void set_place(const char *place) override;
	void set_mount(Rotation mount) override;

	void spi_select() override;
	void spi_exchange(const uint8_t *tx, uint8_t *rx, size_t len) override;

protected:
	void catch_up() override;

private:
	Ak09916Model _aux;
	Icm20948Core _core;
	size_t _byte_index{0};
	bool _reading{false};
	uint8_t _pointer{0};
};

/* The package on I2C (address 0x68 or 0x69). Its bypass() device answers for the magnetometer
 * on the same bus while the chip's bypass is on. */
class Icm20948I2CModel : public I2CDeviceModel, public ChipModel
{
public:
	Icm20948I2CModel();

	Icm20948Core &core() { return _core; }
	Ak09916Model &magnetometer() { return _aux; }
	/* Attach at Ak09916Model::kAddress of the same bus. */
	I2CDeviceModel &bypass() { return _gate; }

	void set_place(const char *place) override;
	void set_mount(Rotation mount) override;

	bool i2c_acknowledges() override;
	void i2c_start() override;
	int i2c_write(const uint8_t *data, size_t len) override;
	int i2c_read(uint8_t *data, size_t len) override;

protected:
	void catch_up() override;

private:
	// The auxiliary bus seen from the host bus: the magnetometer while the bypass is on.
	class Gate : public I2CDeviceModel
	{
	public:
		explicit Gate(Icm20948I2CModel &owner) : _owner(owner) {}
		bool i2c_acknowledges() override;
		void i2c_start() override { _owner._aux.i2c_start(); }
		int i2c_write(const uint8_t *data, size_t len) override { return _owner._aux.i2c_write(data, len); }
		int i2c_read(uint8_t *data, size_t len) override { return _owner._aux.i2c_read(data, len); }
		void i2c_stop() override { _owner._aux.i2c_stop(); }

	private:
		Icm20948I2CModel &_owner;
	};

	Ak09916Model _aux;
	Icm20948Core _core;
	Gate _gate{*this};
	uint8_t _pointer{0};
};

} // namespace sim
} // namespace vyr
