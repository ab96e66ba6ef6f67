/*
 * Model of the MS5525DSO differential-pressure sensor (see the header).
 */
#include "ms5525dso_model.hpp"

#include <sim/world.hpp>
#include <vyr/clock.h>

#include <errno.h>
#include <math.h>
#include <string.h>

namespace vyr
{
namespace sim
{
namespace
{

constexpr uint8_t CMD_RESET = 0x1E;
constexpr uint8_t CMD_ADC_READ = 0x00;
constexpr uint8_t CMD_PROM = 0xA0;

constexpr double kPaPerPsi = 6894.757;

// Conversion time at oversampling 256, 512, 1024, 2048, 4096 (command bits 3-1).
constexpr uint64_t kConversion_us[5] = {600, 1170, 2280, 4540, 9040};

} // namespace

// Before C++17 a static constexpr array whose address is taken, as memcpy does below, needs this
// definition outside the class, or linking fails.
constexpr uint16_t Ms5525dsoModel::kProm[8];

Ms5525dsoModel::Ms5525dsoModel() : ChipModel("ms5525dso", *static_cast<I2CDeviceModel *>(this))
{
	// Each model works on its own copy, so set_prom_word() changes one instance and leaves the
	// shared constants alone.
	memcpy(_prom, kProm, sizeof(_prom));
}

// Words 1 to 6 also feed counts(), so a replaced coefficient changes the counts as well as what
// the driver reads. An index outside 0-7 is ignored.
void Ms5525dsoModel::set_prom_word(int index, uint16_t value)
{
	BusModelLock lock;

	if (index >= 0 && index < 8) {
		_prom[index] = value;
	}
}

uint32_t Ms5525dsoModel::pressure_conversions() const
{
	BusModelLock lock;
	return _pressure_conversions;
}

uint32_t Ms5525dsoModel::temperature_conversions() const
{
	BusModelLock lock;
	return _temperature_conversions;
}

uint32_t Ms5525dsoModel::empty_reads() const
{
	BusModelLock lock;
	return _empty_reads;
}

uint32_t Ms5525dsoModel::counts(bool pressure)
{
	// Zero means no earlier value, so a stale chip still converts each kind once before it
	// repeats.
	if (fault() == ChipFault::stale && (pressure ? _last_d1 : _last_d2) != 0) {
		return pressure ? _last_d1 : _last_d2;
	}

	const WorldState w = world().state();
	const double c1 = _prom[1], c2 = _prom[2], c3 = _prom[3], c4 = _prom[4], c5 = _prom[5], c6 = _prom[6];
	// The D2 count at 20 degC, where dt is 0: with the default C5 of 32314 it is 4136192. At 25
	// degC, dt is 500 x 2097152 / 28054, rounded to 37377, and D2 is 4173569.
	const double tref = c5 * 128.0;
	// The compensation (temperature = 2000 + dT x C6 / 2^21, in 0.01 degC; pressure = (D1 x SENS
	// / 2^21 - OFF) / 2^15, in 0.0001 psi) solved for the counts.
	const double dt = round((w.temperature_degc * 100.0 - 2000.0) * 2097152.0 / c6);

	if (!pressure) {
		// The upper limit is 2^24 - 1, the largest value the three result bytes can carry.
		_last_d2 = static_cast<uint32_t>(fmin(fmax(tref + dt, 0.0), 16777215.0));
		return _last_d2;
	}

	const double off = c2 * 131072.0 + c4 * dt / 32.0;
	const double sens = c1 * 32768.0 + c3 * dt / 128.0;
	// In units of 0.0001 psi: 689.4757 Pa is 0.1 psi, so p is 1000 before noise.
	const double p = (w.diff_pressure_pa + sensor_noise(w, kNoise_pa)) / kPaPerPsi * 1e4;
	_last_d1 = static_cast<uint32_t>(fmin(fmax(round((p * 32768.0 + off) * 2097152.0 / sens), 0.0), 16777215.0));
	return _last_d1;
}

// No timer runs: every bus access calls this first to finish a conversion that is due, and the
// world is sampled at that access. Under the stop fault _converting stays set, so the conversion
// can still finish once the fault is lifted.
void Ms5525dsoModel::advance(uint64_t now_us)
{
	if (!_converting || now_us < _conversion_done_us || fault() == ChipFault::stop) {
		return;
	}

	_converting = false;
	_result = counts(_converting_pressure);
	(_converting_pressure ? _pressure_conversions : _temperature_conversions)++;
}

int Ms5525dsoModel::i2c_write(const uint8_t *data, size_t len)
{
	advance(vyr_clock_us());

	// An empty write is acknowledged without selecting or starting anything.
	if (len == 0) {
		return 0;
	}

	const uint8_t cmd = data[0];

	if (cmd == CMD_RESET) {
		// A running conversion is abandoned and its result lost; the PROM words and the last
		// counts remain.
		_converting = false;
		_result = 0;
		_selected = Selected::none;

	} else if (cmd == CMD_ADC_READ) {
		_selected = Selected::result;

	} else if ((cmd & 0xF0) == CMD_PROM && !(cmd & 0x01)) {
		_selected = Selected::prom;
		// 0xA6 selects word 3.
		_prom_word = (cmd >> 1) & 0x07;

	} else if (((cmd & 0xF0) == 0x40 || (cmd & 0xF0) == 0x50) && !(cmd & 0x01) && (cmd & 0x0F) <= 0x08) {
		// A conversion command during a conversion is acknowledged but ignored; the running one
		// keeps its kind and its end time.
		if (!_converting) {
			_converting = true;
			_converting_pressure = (cmd & 0xF0) == 0x40;
			// 0x44 gives index 2, so 2280 us. The condition above admits only even low digits up
			// to 8, which keeps the index within 0-4.
			_conversion_done_us = vyr_clock_us() + kConversion_us[(cmd & 0x0F) >> 1];
		}

	} else {
		return -EIO; // not a command of the chip
	}

	return 0;
}

int Ms5525dsoModel::i2c_read(uint8_t *data, size_t len)
{
	advance(vyr_clock_us());
	uint8_t bytes[3] {};
	size_t count = 0;

	if (_selected == Selected::prom) {
		bytes[0] = static_cast<uint8_t>(_prom[_prom_word] >> 8);
		bytes[1] = static_cast<uint8_t>(_prom[_prom_word] & 0xFF);
		count = 2;

	} else if (_selected == Selected::result) {
		if (_result == 0) {
			_empty_reads++;
		}

		bytes[0] = static_cast<uint8_t>(_result >> 16);
		bytes[1] = static_cast<uint8_t>(_result >> 8);
		bytes[2] = static_cast<uint8_t>(_result);
		// A result is handed out once; reading again before another conversion ends gives 0 and
		// counts as an empty read.
		_result = 0;
		count = 3;
	}

	for (size_t i = 0; i < len; i++) {
		data[i] = i < count ? bytes[i] : 0;
	}

	return 0;
}

} // namespace sim
} // namespace vyr
