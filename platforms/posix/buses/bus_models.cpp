/*
 * Device-model base classes and the register-file helpers.
 */
#include "bus_internal.h"

#include <vyr/bus_model.h>

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

namespace vyr
{
namespace buses
{

// Recursive, so a thread that already holds it, for example through a BusModelLock, can lock it
// again without hanging.
pthread_mutex_t g_lock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

// Does not return: abort() ends the process, so callers need no error path after it, as in
// vyr_i2c_transfer().
void fault(const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	fprintf(stderr, "bus model: ");
	vfprintf(stderr, fmt, args);
	fprintf(stderr, "\n");
	va_end(args);
	abort();
}

} // namespace buses

using buses::Lock;

BusModelLock::BusModelLock()
{
	pthread_mutex_lock(&buses::g_lock);
	vyr_lockstep_model_lock(true);
}

BusModelLock::~BusModelLock()
{
	vyr_lockstep_model_lock(false);
	pthread_mutex_unlock(&buses::g_lock);
}

BusDeviceModel::~BusDeviceModel()
{
	// A model that goes away while attached (a test that ended early) leaves its place, so a
	// bus never calls into a destroyed model.
	Lock lock;

	if (_attached) {
		buses::i2c_detach_locked(this);
		buses::spi_detach_locked(this);
		_attached = false;
	}
}

// A positive count hits that many transfers, a negative one every transfer until the next call,
// and 0 none; begin_transfer() uses the count up.
void BusDeviceModel::inject_fault(BusFault fault, int count)
{
	Lock lock;
	_fault = fault;
	_fault_count = fault == BusFault::none ? 0 : count;
}

uint32_t BusDeviceModel::transfer_count() const
{
	Lock lock;
	return _transfers;
}

uint32_t BusDeviceModel::faulted_count() const
{
	Lock lock;
	return _faulted;
}

uint32_t BusDeviceModel::misuse_count() const
{
	Lock lock;
	return _misuse;
}

void BusDeviceModel::set_max_frequency(uint32_t hz)
{
	Lock lock;
	_max_frequency_hz = hz;
}

// Decides the fault for one transfer and does the counting; the caller must hold the lock, since
// none is taken here. With a count of 2 the first call leaves 1, the second leaves 0 and clears
// the fault, and the third returns none. A negative count is not decremented.
BusFault BusDeviceModel::begin_transfer(uint32_t frequency_hz)
{
	_transfers++;

	if (_max_frequency_hz != 0 && frequency_hz > _max_frequency_hz) {
		_misuse++;
	}

	if (_fault == BusFault::none || _fault_count == 0) {
		return BusFault::none;
	}

	const BusFault fault = _fault;

	if (_fault_count > 0 && --_fault_count == 0) {
		_fault = BusFault::none;
	}

	_faulted++;
	return fault;
}

void BusDeviceModel::noise(uint8_t *data, size_t len)
{
	for (size_t i = 0; i < len; i++) {
		// xorshift32: reproducible noise, different from one byte to the next.
		_noise_state ^= _noise_state << 13;
		_noise_state ^= _noise_state >> 17;
		_noise_state ^= _noise_state << 5;
		data[i] = static_cast<uint8_t>(_noise_state >> 24);
	}
}

void SPIDeviceModel::set_supported_modes(uint8_t mode_mask)
{
	Lock lock;
	_modes = mode_mask;
}

uint8_t RegisterFile::get_register(uint8_t reg) const
{
	Lock lock;
	return _regs[reg];
}

void RegisterFile::set_register(uint8_t reg, uint8_t value)
{
	Lock lock;
	_regs[reg] = value;
}

// One bit per register in 32-bit words: register 69 is bit 5 of word 2.
void RegisterFile::fail_register(uint8_t reg, bool fail)
{
	Lock lock;

	if (fail) {
		_fail[reg / 32] |= 1u << (reg % 32);

	} else {
		_fail[reg / 32] &= ~(1u << (reg % 32));
	}
}

uint32_t RegisterFile::register_writes(uint8_t reg) const
{
	Lock lock;
	return _writes[reg];
}

uint8_t RegisterFile::access_read(uint8_t reg)
{
	return read_register(reg);
}

void RegisterFile::access_write(uint8_t reg, uint8_t value)
{
	_writes[reg]++;
	write_register(reg, value);
}

// The first byte sets the register pointer and the rest go to successive registers: 0x10, 1, 2
// writes 1 to 0x10 and 2 to 0x11. A lone byte only sets the pointer for a later i2c_read(). A
// failing register ends the write with the earlier bytes already written.
int I2CRegisterModel::i2c_write(const uint8_t *data, size_t len)
{
	if (len == 0) {
		return 0;
	}

	_pointer = data[0];

	for (size_t i = 1; i < len; i++) {
		if (register_fails(_pointer)) {
			return -EIO;
		}

		access_write(_pointer++, data[i]);
	}

	return 0;
}

int I2CRegisterModel::i2c_read(uint8_t *data, size_t len)
{
	for (size_t i = 0; i < len; i++) {
		if (register_fails(_pointer)) {
			return -EIO;
		}

		data[i] = access_read(_pointer++);
	}

	return 0;
}

void SPIRegisterModel::spi_select()
{
	_have_address = false;
	_reading = false;
	transaction_start();
}

void SPIRegisterModel::spi_exchange(const uint8_t *tx, uint8_t *rx, size_t len)
{
	for (size_t i = 0; i < len; i++) {
		const uint8_t out = tx ? tx[i] : 0;
		uint8_t in = 0xff; // nothing driven while the address byte goes out

		if (!_have_address) {
			_have_address = true;
			_reading = (out & _read_flag) != 0;
			// A device without an increment flag steps through its registers on every transaction;
			// with one, the address byte decides.
			_increment = _increment_flag == 0 || (out & _increment_flag) != 0;
			_pointer = static_cast<uint8_t>(out & ~(_read_flag | _increment_flag));

		} else {
			if (register_fails(_pointer)) {
				// nothing driven

			} else if (_reading) {
				in = access_read(_pointer);

			} else {
				access_write(_pointer, out);
			}

			// The pointer moves on past a failing register too, so later bytes still line up with
			// their registers.
			if (_increment) {
				_pointer++;
			}
		}

		if (rx) {
			rx[i] = in;
		}
	}
}

} // namespace vyr

void vyr_bus_models_reset(void)
{
	vyr::buses::Lock lock;
	vyr::buses::i2c_reset_locked();
	vyr::buses::spi_reset_locked();
}
