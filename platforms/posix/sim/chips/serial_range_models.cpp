/*
 * Serial range finders and flow sensor of the host world (see the header).
 */
#include "serial_range_models.hpp"

#include "../world.hpp"

#include <math.h>
#include <stdio.h>

namespace vyr
{
namespace sim
{
namespace serial_range
{
namespace
{

// Gives the one-sigma scale handed to sensor_noise, in metres, shared by the range finders here.
constexpr float kNoise_m = 0.01f;

// The distance in cm, or -1 without a return or beyond max_m.
int32_t measured_cm(ChipModel &chip, const WorldState &w, float max_m)
{
	const float range = World::range_down(w);

	// The limit is tested on the range before noise, so a range just under max_m can still read
	// slightly above it. Exactly max_m still counts as a return.
	if (range <= 0.f || range > max_m) {
		return -1;
	}

	// Held at zero because a negative result would look like the -1 that tells callers there is no
	// return.
	const float m = fmaxf(range + chip.sensor_noise(w, kNoise_m), 0.f);
	return static_cast<int32_t>(lroundf(m * 100.f));
}

} // namespace
} // namespace serial_range

constexpr uint64_t ThoneflowModel::kFrameUs;
constexpr float ThoneflowModel::kRadPerCount;

TfminiModel::TfminiModel() : SerialReceiverModel("tfmini", 115200, 10) {}

void TfminiModel::on_epoch(const GnssSolution &s, const WorldState &w, uint64_t epoch_us)
{
	(void)s;
	(void)epoch_us;
	const int32_t cm = serial_range::measured_cm(*this, w, 12.f);
	const uint16_t d = cm < 0 ? 0xFFFF : static_cast<uint16_t>(cm);
	const uint16_t strength = cm < 0 ? 0 : 300;
	// At 1.23 m the distance bytes are 0x7B 0x00 and the strength bytes 0x2C 0x01. The first eight
	// bytes then add up to 353, and the checksum keeps the low byte, 0x61.
	uint8_t f[9] = {0x59, 0x59, static_cast<uint8_t>(d & 0xff), static_cast<uint8_t>(d >> 8),
			static_cast<uint8_t>(strength & 0xff), static_cast<uint8_t>(strength >> 8), 0, 7, 0
		       };
	unsigned sum = 0;

	for (int i = 0; i < 8; i++) {
		sum += f[i];
	}

	f[8] = static_cast<uint8_t>(sum);
	send(f, sizeof(f));
}

LightwareSerialModel::LightwareSerialModel(bool simple_serial, uint32_t baud) :
	SerialReceiverModel("lightware_serial", baud, 1000), _simple(simple_serial)
{
}

uint32_t LightwareSerialModel::requests() const
{
	BusModelLock lock;
	return _requests;
}

std::string LightwareSerialModel::heard() const
{
	BusModelLock lock;
	return _heard;
}

void LightwareSerialModel::on_byte(uint8_t b, uint64_t now_us)
{
	(void)now_us;

	// The cap bounds the log only; a 'd' beyond the first 64 bytes is still counted and answered.
	if (_heard.size() < 64) {
		_heard += static_cast<char>(b);
	}

	if (b != 'd') {
		return;
	}

	_requests++;
	// The world is sampled when the request arrives, not at an epoch, so each answer has the range
	// of that moment.
	const WorldState w = world().state();
	const int32_t measured = serial_range::measured_cm(*this, w, 100.f);
	const int32_t cm = measured < 0 ? 0 : measured;

	if (_simple) {
		// The top bit marks the first byte, and the second stays below 128, so a reader can find
		// the start of a pair. 1234 cm gives 9 and 82, sent as 0x89 0x52.
		const uint8_t pair[2] = {static_cast<uint8_t>(0x80 | ((cm / 128) & 0x7F)), static_cast<uint8_t>(cm % 128)};
		reply(pair, sizeof(pair));

	} else {
		char line[24];
		snprintf(line, sizeof(line), "\r\n%ld.%02ld\r\n", static_cast<long>(cm / 100), static_cast<long>(cm % 100));
		reply_text(line);
	}
}

UlandingModel::UlandingModel() : SerialReceiverModel("ulanding", 115200, 20) {}

void UlandingModel::on_epoch(const GnssSolution &s, const WorldState &w, uint64_t epoch_us)
{
	(void)s;
	(void)epoch_us;
	const int32_t measured = serial_range::measured_cm(*this, w, 50.f);
	const uint16_t cm = measured < 0 ? 0 : static_cast<uint16_t>(measured);
	const uint8_t lo = static_cast<uint8_t>(cm & 0xff);
	const uint8_t hi = static_cast<uint8_t>(cm >> 8);
	const uint8_t snr = 40;
	// The checksum leaves out the 0xFE start byte: at 1.23 m it is 2 + 123 + 0 + 40 = 165.
	const uint8_t f[6] = {0xFE, 0x02, lo, hi, snr, static_cast<uint8_t>(0x02 + lo + hi + snr)};
	send(f, sizeof(f));
}

ThoneflowModel::ThoneflowModel() : SerialReceiverModel("thoneflow", 19200, 10)
{
	// The base constructor takes whole milliseconds, so its 10 ms is replaced here by the exact
	// frame time.
	set_period_us(kFrameUs);
}

void ThoneflowModel::on_epoch(const GnssSolution &s, const WorldState &w, uint64_t epoch_us)
{
	(void)s;
	(void)epoch_us;
	const matrix::Vector2f rate = World::flow_rate(w);
	int16_t counts[2];

	for (int i = 0; i < 2; i++) {
		// A rate of 1 rad/s turns 0.010526 rad in a frame, or 5.98 counts, sent as 6.
		const float c = rate(i) * (static_cast<float>(kFrameUs) * 1e-6f) / kRadPerCount;
		// Clamped before the cast, since converting an out-of-range float to int16_t is undefined.
		counts[i] = static_cast<int16_t>(fmaxf(fminf(roundf(c), 32767.f), -32768.f));
	}

	uint8_t f[9] = {0xFE, 0x04,
			static_cast<uint8_t>(counts[0] & 0xff), static_cast<uint8_t>((counts[0] >> 8) & 0xff),
			static_cast<uint8_t>(counts[1] & 0xff), static_cast<uint8_t>((counts[1] >> 8) & 0xff),
			0, w.surface_quality, 0xAA
		       };
	f[6] = static_cast<uint8_t>(f[2] + f[3] + f[4] + f[5]);
	send(f, sizeof(f));
}

} // namespace sim
} // namespace vyr
