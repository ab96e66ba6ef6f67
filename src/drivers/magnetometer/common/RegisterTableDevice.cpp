/*
 * Register table, register helpers and read-cycle bookkeeping of the table-driven magnetometers.
 */
#include "RegisterTableDevice.hpp"

#include <vyr/print.h>

// The size is capped before the copy loop uses it: a table of 8 entries would keep its first 6. At
// least one entry is needed, since the round robin divides by the size.
RegisterTableDevice::RegisterTableDevice(const I2CSPIDriverConfig &config, const register_config_t *table,
		uint8_t size, const char *bad_register_name, const char *bad_transfer_name) :
	I2C(config),
	_bad_register_perf(perf_alloc(PC_COUNT, bad_register_name)),
	_bad_transfer_perf(perf_alloc(PC_COUNT, bad_transfer_name)),
	size_register_cfg(size < kMaxRegisters ? size : kMaxRegisters)
{
	for (uint8_t i = 0; i < size_register_cfg; i++) {
		_register_cfg[i] = table[i];
	}
}

RegisterTableDevice::~RegisterTableDevice()
{
	perf_free(_bad_register_perf);
	perf_free(_bad_transfer_perf);
}

int RegisterTableDevice::init()
{
	const int ret = I2C::init();

	if (ret != 0) {
		if (_debug_enabled) {
			vyr_printf("%s I2C::init failed (%i)\n", _name, ret);
		}

		return ret;
	}

	// The virtual Reset() runs here and not in the constructor, where the derived class would not
	// exist yet.
	return Reset() ? 0 : -1;
}

int RegisterTableDevice::RegisterRead(uint8_t reg)
{
	uint8_t value = 0;
	// The int result keeps a register value of 0xFF (255) distinct from the failure value -1.
	return transfer(&reg, 1, &value, 1) == 0 ? value : -1;
}

int RegisterTableDevice::RegisterRead(uint8_t reg, uint8_t *buffer, unsigned count)
{
	return transfer(&reg, 1, buffer, count) == 0 ? 0 : -1;
}

int RegisterTableDevice::RegisterWrite(uint8_t reg, uint8_t value)
{
	const uint8_t buffer[2] {reg, value};
	return transfer(buffer, sizeof(buffer), nullptr, 0) == 0 ? 0 : -1;
}

void RegisterTableDevice::RegisterSetAndClearBits(uint8_t reg, uint8_t setbits, uint8_t clearbits)
{
	const int orig = RegisterRead(reg);

	// Merging into -1 would write ones to every bit not being cleared.
	if (orig < 0) {
		return;
	}

	// Clearing comes before setting, so a bit in both masks ends up set. From 0x1F, clearing 0x0C
	// and setting 0x40 gives 0x53.
	const uint8_t val = static_cast<uint8_t>((orig & ~clearbits) | setbits);

	if (orig != val) {
		RegisterWrite(reg, val);
	}
}

bool RegisterTableDevice::RegisterCheck(const register_config_t &reg_cfg)
{
	const int value = RegisterRead(reg_cfg.reg);

	// -1 has all bits set and would pass any entry that has no clear bits.
	if (value < 0) {
		return false;
	}

	return (value & reg_cfg.set_bits) == reg_cfg.set_bits && (value & reg_cfg.clear_bits) == 0;
}

int RegisterTableDevice::ReadStatusAndAxes(uint8_t reg, uint8_t ready_bits, int16_t xyz[3])
{
	uint8_t buffer[7] {};

	if (RegisterRead(reg, buffer, sizeof(buffer)) != 0) {
		perf_count(_bad_transfer_perf);
		return -1;
	}

	// One ready bit of the mask is enough; without any, xyz keeps its old values.
	if (!(buffer[0] & ready_bits)) {
		return 0;
	}

	for (int i = 0; i < 3; i++) {
		xyz[i] = combine(buffer[1 + 2 * i], buffer[2 + 2 * i]);
	}

	return 1;
}

int RegisterTableDevice::ReadAxesAndStatus(uint8_t reg, uint8_t status_offset, int16_t xyz[3], uint8_t &status)
{
	uint8_t buffer[kMaxAxesAndStatusBytes] {};

	// An offset below 6 would fall inside the axes, one of 16 or more outside the buffer. Neither
	// starts a transfer or counts as a bad one.
	if (status_offset < 6 || status_offset >= sizeof(buffer)) {
		return -1;
	}

	// With an offset of 8 this reads 9 bytes: six of axes, two passed over, then the status.
	if (RegisterRead(reg, buffer, status_offset + 1u) != 0) {
		perf_count(_bad_transfer_perf);
		return -1;
	}

	for (int i = 0; i < 3; i++) {
		xyz[i] = combine(buffer[2 * i], buffer[2 * i + 1]);
	}

	status = buffer[status_offset];
	return 0;
}

int RegisterTableDevice::ProbeIdentity(uint8_t first_reg, uint8_t id_reg, uint8_t id)
{
	_retries = 1;

	for (int i = 0; i < 3; i++) {
		// The identity is read only after the first register answered, and a failed read gives -1,
		// which no 8-bit id equals.
		if (RegisterRead(first_reg) >= 0 && RegisterRead(id_reg) == id) {
			return 0;
		}
	}

	return -1;
}

bool RegisterTableDevice::ConfigureRegisters()
{
	for (uint8_t i = 0; i < size_register_cfg; i++) {
		RegisterSetAndClearBits(_register_cfg[i].reg, _register_cfg[i].set_bits, _register_cfg[i].clear_bits);
	}

	bool success = true;

	// Checking in a second pass also catches an entry upset by a later write. It goes through the
	// whole table even after a failure.
	for (uint8_t i = 0; i < size_register_cfg; i++) {
		if (!RegisterCheck(_register_cfg[i])) {
			success = false;
		}
	}

	return success;
}

bool RegisterTableDevice::CheckNextRegister(hrt_abstime now)
{
	// A failed entry moves neither the index nor the timestamp, so the next check takes the same
	// entry again.
	if (RegisterCheck(_register_cfg[_checked_register])) {
		_last_config_check_timestamp = now;
		_checked_register = static_cast<uint8_t>((_checked_register + 1) % size_register_cfg);
		return true;
	}

	perf_count(_bad_register_perf);
	return false;
}

bool RegisterTableDevice::ReadDone(bool success, hrt_abstime now)
{
	if (success) {
		if (_failure_count > 0) {
			_failure_count--;
		}

		// Microseconds: at exactly 100000 the last check still counts as recent.
		if (now - _last_config_check_timestamp <= 100000) {
			return true;
		}

	} else {
		// From a score of 0, ten failures in a row are tolerated as long as the register checks
		// pass; the eleventh returns false without a check. Each tolerated failure checks a
		// register at once, however recent the last check was.
		_failure_count++;

		if (_failure_count > 10) {
			return false;
		}
	}

	return CheckNextRegister(now);
}
