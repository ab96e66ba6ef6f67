/*
 * I2C and SPI interface objects of the magnetometers (see the header).
 */
#include "MagnetometerInterface.hpp"

#include <lib/perf/perf_counter.h>
#include <vyr/print.h>

#include <errno.h>
#include <string.h>

namespace
{

// Longest payload of the stack buffers below, which add one byte for the address.
constexpr unsigned kMaxData = 31;

// Whether the identity bytes read match; prints the mismatch line when asked.
bool identity_matches(const MagnetometerIdentity &identity, const uint8_t *data, bool debug, const char *name)
{
	if (memcmp(data, identity.expected, identity.count) == 0) {
		return true;
	}

	if (debug) {
		// Three bytes are passed whatever the count is, so data must hold three; the probes hand
		// in zeroed arrays of that size.
		vyr_printf(identity.mismatch, name, data[0], data[1], data[2]);
	}

	return false;
}

} // namespace

// The identity is kept by reference and read again in probe(), so it must outlive this object.
MagnetometerI2C::MagnetometerI2C(const I2CSPIDriverConfig &config, const MagnetometerIdentity &identity,
				 bool separate_read) :
	I2C(config), _identity(identity), _separate_read(separate_read)
{
}

int MagnetometerI2C::read(unsigned address, void *data, unsigned count)
{
	const uint8_t cmd = static_cast<uint8_t>(address);

	if (_separate_read) {
		// The second transfer carries no register address, so it is only worth making once this
		// one has reached the chip.
		if (transfer(&cmd, 1, nullptr, 0) != 0) {
			return -EIO;
		}

		return transfer(nullptr, 0, static_cast<uint8_t *>(data), count) == 0 ? 0 : -EIO;
	}

	return transfer(&cmd, 1, static_cast<uint8_t *>(data), count) == 0 ? 0 : -EIO;
}

int MagnetometerI2C::write(unsigned address, void *data, unsigned count)
{
	// Must come before the memcpy, which would otherwise run past the buffer. The read above has
	// no such limit because it fills the caller's memory directly.
	if (count > kMaxData) {
		return -EIO;
	}

	uint8_t buffer[kMaxData + 1];
	buffer[0] = static_cast<uint8_t>(address);
	memcpy(&buffer[1], data, count);
	return transfer(buffer, count + 1, nullptr, 0) == 0 ? 0 : -EIO;
}

int MagnetometerI2C::probe()
{
	// Decides whether the identity read itself already runs with one retry. Without the flag it
	// uses the count in force before, and a failed check leaves that count unchanged.
	if (_identity.retries_before_check) {
		_retries = 1;
	}

	uint8_t data[3] {};

	if (read(_identity.reg, data, _identity.count) != 0) {
		if (_debug_enabled) {
			vyr_printf(_identity.read_failed, _name);
		}

		return -EIO;
	}

	if (!identity_matches(_identity, data, _debug_enabled, _name)) {
		return -EIO;
	}

	_retries = 1;
	return 0;
}

MagnetometerSPI::MagnetometerSPI(const I2CSPIDriverConfig &config, const MagnetometerIdentity &identity,
				 uint8_t read_flag) :
	SPI(config), _identity(identity), _read_flag(read_flag)
{
}

int MagnetometerSPI::read(unsigned address, void *data, unsigned count)
{
	if (count > kMaxData) {
		return -EIO;
	}

	// Zeroed because the bytes after the address are sent too, as filler while the chip answers.
	uint8_t buffer[kMaxData + 1] {};
	buffer[0] = static_cast<uint8_t>(address | _read_flag);

	// SPI receives while it sends, so one buffer serves both ways. The byte clocked in during the
	// address lands in buffer[0] and is dropped; reading 3 bytes takes a transfer of 4, with the
	// data from buffer[1] on.
	if (transfer(buffer, buffer, count + 1) != 0) {
		return -EIO;
	}

	memcpy(data, &buffer[1], count);
	return 0;
}

int MagnetometerSPI::write(unsigned address, void *data, unsigned count)
{
	if (count > kMaxData) {
		return -EIO;
	}

	uint8_t buffer[kMaxData + 1];
	buffer[0] = static_cast<uint8_t>(address);
	memcpy(&buffer[1], data, count);
	return transfer(buffer, nullptr, count + 1) == 0 ? 0 : -EIO;
}

int MagnetometerSPI::probe()
{
	uint8_t data[3] {};

	// A failed transfer and a wrong identity both end in -EIO; only the debug line tells them
	// apart.
	if (read(_identity.reg, data, _identity.count) != 0) {
		if (_debug_enabled) {
			vyr_printf(_identity.read_failed, _name);
		}

		return -EIO;
	}

	return identity_matches(_identity, data, _debug_enabled, _name) ? 0 : -EIO;
}

uint8_t interface_read_reg(device::Device &interface, uint8_t reg, perf_counter_t errors)
{
	uint8_t value = 0;

	if (interface.read(reg, &value, 1) != 0) {
		perf_count(errors);
		// A register that holds 0 returns the same, so the errors counter is the only sign of a
		// failure.
		return 0;
	}

	return value;
}

int interface_write_reg(device::Device &interface, uint8_t reg, uint8_t value, perf_counter_t errors)
{
	// The interface takes a non-const pointer; value is this function's own copy, so its address
	// can be passed.
	const int ret = interface.write(reg, &value, 1);

	if (ret != 0) {
		perf_count(errors);
	}

	return ret;
}
