/*
 * Model of the SDP3x differential-pressure sensors (see the header).
 */
#include "sdp3x_model.hpp"

#include <sim/world.hpp>
#include <vyr/clock.h>

#include <errno.h>
#include <math.h>

namespace vyr
{
namespace sim
{
namespace
{

// Answers two-byte I2C commands and produces a nine-byte result from the simulated world. A start
// command opens the measuring state, and reads fail until the first result is due. After that a
// read samples pressure and temperature on the spot, so no conversion schedule is needed, and
// sends them with the scale, each word followed by its checksum.
constexpr uint16_t kStartContinuous = 0x3615;
constexpr uint16_t kStopContinuous = 0x3FF9;
constexpr uint64_t kFirstResult_us = 8000;

int16_t saturate(float value)
{
	// The limits are tested before the cast, since converting an out-of-range float to int16_t is
	// undefined.
	const float r = roundf(value);
	return r >= 32767.f ? 32767 : (r <= -32768.f ? -32768 : static_cast<int16_t>(r));
}

} // namespace

Sdp3xModel::Sdp3xModel() : ChipModel("sdp3x", *static_cast<I2CDeviceModel *>(this))
{
}

// CRC-8 with polynomial 0x31, start value 0xFF, high bit first: 0xBE, 0xEF gives 0x92.
uint8_t Sdp3xModel::crc(uint8_t high, uint8_t low)
{
	const uint8_t bytes[2] = {high, low};
	uint8_t c = 0xFF;

	for (uint8_t byte : bytes) {
		c ^= byte;

		for (int bit = 0; bit < 8; bit++) {
			c = (c & 0x80) ? static_cast<uint8_t>((c << 1) ^ 0x31) : static_cast<uint8_t>(c << 1);
		}
	}

	return c;
}

void Sdp3xModel::set_scale(uint16_t scale)
{
	BusModelLock lock;
	_scale = scale;
}

void Sdp3xModel::corrupt_next_checksum()
{
	BusModelLock lock;
	_corrupt = true;
}

bool Sdp3xModel::measuring() const
{
	BusModelLock lock;
	return _measuring;
}

uint32_t Sdp3xModel::starts() const
{
	BusModelLock lock;
	return _starts;
}

int Sdp3xModel::i2c_write(const uint8_t *data, size_t len)
{
	if (len != 2) {
		return -EIO;
	}

	const uint16_t command = static_cast<uint16_t>(data[0] << 8 | data[1]);

	if (command == kStartContinuous) {
		// A repeated start neither restarts the 8 ms wait nor counts again.
		if (!_measuring) {
			_measuring = true;
			_first_result_us = vyr_clock_us() + kFirstResult_us;
			_starts++;
		}

		return 0;
	}

	if (command == kStopContinuous) {
		_measuring = false;
		return 0;
	}

	return -EIO;
}

int Sdp3xModel::i2c_read(uint8_t *data, size_t len)
{
	if (!_measuring || vyr_clock_us() < _first_result_us || fault() == ChipFault::stop) {
		return -EIO;
	}

	// A stale sensor repeats its last result, but must take one first if it has none.
	if (fault() != ChipFault::stale || !_have_result) {
		const WorldState w = world().state();
		// At scale 60, 10 Pa without noise becomes 600.
		_pressure = saturate((w.diff_pressure_pa + sensor_noise(w, kNoise_pa)) * _scale);
		_temperature = saturate(w.temperature_degc * 200.f);
		_have_result = true;
	}

	const uint16_t words[3] = {static_cast<uint16_t>(_pressure), static_cast<uint16_t>(_temperature), _scale};
	uint8_t bytes[9];

	for (int i = 0; i < 3; i++) {
		bytes[3 * i] = static_cast<uint8_t>(words[i] >> 8);
		bytes[3 * i + 1] = static_cast<uint8_t>(words[i] & 0xFF);
		bytes[3 * i + 2] = crc(bytes[3 * i], bytes[3 * i + 1]);
	}

	if (_corrupt) {
		// Spoils the pressure word's checksum for one read.
		bytes[2] ^= 0x01;
		_corrupt = false;
	}

	for (size_t i = 0; i < len; i++) {
		// A short read gets the leading bytes; a longer one is padded with zeros.
		data[i] = i < sizeof(bytes) ? bytes[i] : 0;
	}

	return 0;
}

} // namespace sim
} // namespace vyr
