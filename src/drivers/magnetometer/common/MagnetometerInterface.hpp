/*
 * Bus-interface objects of the magnetometers that keep the chip apart from the bus (HMC5883,
 * LIS3MDL, MMC5983MA, RM3100, IIS2MDC): one register-access device on I2C or on SPI that the
 * driver reads and writes through device::Device's read() and write(), and that checks the
 * chip's identity when it starts.
 *
 * I2C: a read writes the register address, then reads count bytes after a repeated start (or,
 * for chips that want it, in a transfer of its own); a write sends the address and at most 31
 * data bytes in one transfer. SPI: the first byte is the address with the chip's read flag for
 * a read, then at most 31 data bytes; a write sends the address and the data.
 *
 * Identity: count bytes from a register must read the expected ones. On I2C the retry count
 * becomes 1 before the check or after a passed one, as the chip wants. A mismatch prints its
 * line when debug output is on; the check fails with -EIO.
 */
#pragma once

#include <lib/drivers/device/I2C.hpp>
#include <lib/drivers/device/SPI.hpp>
#include <lib/perf/perf_counter.h>

#include <stdint.h>

struct MagnetometerIdentity {
	uint8_t reg;
	uint8_t count;              // 1 to 3 bytes
	uint8_t expected[3];
	const char *mismatch;       // debug line: "%s" the name, then the byte(s) read as %02x
	const char *read_failed;    // debug line: "%s" the name
	bool retries_before_check;  // I2C: retry count 1 before the check, else after it passed
};

class MagnetometerI2C : public device::I2C
{
public:
	/* separate_read: the read of the data is a transfer of its own after the address. */
	MagnetometerI2C(const I2CSPIDriverConfig &config, const MagnetometerIdentity &identity,
			bool separate_read = false);

	// The bus's file operations stay callable beside the register ones overridden here.
	using device::I2C::read;
	using device::I2C::write;
	int read(unsigned address, void *data, unsigned count) override;
	int write(unsigned address, void *data, unsigned count) override;

protected:
	int probe() override;

private:
	const MagnetometerIdentity &_identity;
	const bool _separate_read;
};

class MagnetometerSPI : public device::SPI
{
public:
	/* read_flag: what a read sets in the address byte (0x80, or 0xC0 with auto-increment). */
	MagnetometerSPI(const I2CSPIDriverConfig &config, const MagnetometerIdentity &identity, uint8_t read_flag);

	// The bus's file operations stay callable beside the register ones overridden here.
	using device::SPI::read;
	using device::SPI::write;
	int read(unsigned address, void *data, unsigned count) override;
	int write(unsigned address, void *data, unsigned count) override;

protected:
	int probe() override;

private:
	const MagnetometerIdentity &_identity;
	const uint8_t _read_flag;
};

/* One register through an interface: the value, or 0 when the read failed (counted in
 * errors, which may be null). */
uint8_t interface_read_reg(device::Device &interface, uint8_t reg, perf_counter_t errors);
/* 0, or the failed transfer's error (counted in errors). */
int interface_write_reg(device::Device &interface, uint8_t reg, uint8_t value, perf_counter_t errors);
