/*
 * Models of the PixArt optical-flow sensors (see the header).
 */
#include "pixart_flow_models.hpp"

#include "../world.hpp"

#include <vyr/clock.h>

#include <math.h>
#include <string.h>

namespace vyr
{
namespace sim
{
namespace pixart_flow
{
namespace
{

constexpr uint8_t kProductId = 0x00;
constexpr uint8_t kRevisionId = 0x01;
constexpr uint8_t kMotion = 0x02;
constexpr uint8_t kDeltaXL = 0x03;
constexpr uint8_t kSqual = 0x07;
constexpr uint8_t kMotionBurst = 0x16;
constexpr uint8_t kPowerUpReset = 0x3A;
constexpr uint8_t kInverseProductId = 0x5F;
constexpr uint8_t kBankSelect = 0x7F;
constexpr float kExposureScale = 200000.f;
constexpr uint8_t kNominalSum = 100;

// The inverse id is the bitwise complement of the product id, 0x49 and 0xB6 for instance. The
// burst length of 0 on the PMW3901 makes 0x16 an ordinary register there.
const PixartFlowModel::Identity kPaw3902{"paw3902", 0x49, 0x01, 0xB6, 12, 0x1FFF, 1.f / 0.0021319448f};
const PixartFlowModel::Identity kPaa3905{"paa3905", 0xA2, 0x00, 0x5D, 14, 0x7FFFFF, 1.f / 0.0021319448f};
const PixartFlowModel::Identity kPmw3901{"pmw3901", 0x49, 0x00, 0xB6, 0, 0x1FFF, 385.f};

// Takes the whole counts and leaves the signed fraction: 2.7 yields 2 and keeps 0.7, -2.7 yields
// -2 and keeps -0.7. Whole counts beyond 16 bits are lost, not carried: 40000 yields 32767.
int16_t take_counts(float *carry)
{
	const float whole = truncf(*carry);
	*carry -= whole;
	return static_cast<int16_t>(fmaxf(fminf(whole, 32767.f), -32768.f));
}

} // namespace
} // namespace pixart_flow

PixartFlowModel::PixartFlowModel(const Identity &identity) :
	ChipModel(identity.chip, *static_cast<SPIDeviceModel *>(this)),
	_identity(identity)
{
	// Without this the first frame would integrate the flow over all the time since the clock's
	// zero.
	_last_frame_us = vyr_clock_us();
}

void PixartFlowModel::force_exposure(int32_t shutter, int32_t raw_sum)
{
	BusModelLock lock;
	_forced_shutter = shutter;
	_forced_sum = raw_sum;
}

void PixartFlowModel::force_motion(int16_t dx, int16_t dy)
{
	BusModelLock lock;
	_motion_forced = true;
	_forced_dx = dx;
	_forced_dy = dy;
}

// Frames taken while motion was forced moved _last_frame_us on, so the world's motion during that
// time is not caught up afterwards.
void PixartFlowModel::clear_forced_motion()
{
	BusModelLock lock;
	_motion_forced = false;
}

void PixartFlowModel::break_observation(bool broken)
{
	BusModelLock lock;
	_observation_broken = broken;
}

uint32_t PixartFlowModel::resets() const
{
	BusModelLock lock;
	return _resets;
}

uint32_t PixartFlowModel::bursts() const
{
	BusModelLock lock;
	return _bursts;
}

// Takes the lock around current_mode(), the form without a lock that take_frame() uses.
PixartFlowModel::Mode PixartFlowModel::mode() const
{
	BusModelLock lock;
	return current_mode();
}

uint8_t PixartFlowModel::bank_register(uint8_t bank, uint8_t reg) const
{
	BusModelLock lock;
	return stored(bank, reg);
}

// Serves the PMW3901, which does not override it.
PixartFlowModel::Mode PixartFlowModel::current_mode() const
{
	return Mode::bright;
}

// Forced values, the broken observation flag and the counters survive. load_defaults() must come
// after the memset, which would otherwise wipe the values it stores.
void PixartFlowModel::power_up_reset()
{
	memset(_banks, 0, sizeof(_banks));
	_bank = 0;
	_carry_x = 0.f;
	_carry_y = 0.f;
	_frame = Frame{};
	_last_frame_us = vyr_clock_us();
	load_defaults();
}

void PixartFlowModel::take_frame()
{
	const uint64_t now = vyr_clock_us();
	const float dt = static_cast<float>(now - _last_frame_us) * 1e-6f;
	// Moved on before the fault checks, so the time spent in a fault does not appear as one large
	// jump when it ends.
	_last_frame_us = now;

	if (fault() == ChipFault::stale) {
		return;
	}

	const WorldState w = world().state();
	Frame f{};

	// Under the stop fault only the displacement stays zero; the exposure and surface values below
	// are still updated.
	if (fault() != ChipFault::stop) {
		if (_motion_forced) {
			f.dx = _forced_dx;
			f.dy = _forced_dy;

		} else {
			const matrix::Vector2f rate = World::flow_rate(w);
			// 0.5 rad/s over 10 ms at 469.06 counts per radian is 2.35 counts: 2 are reported and
			// 0.35 waits for the next frame. Slow motion would vanish without the carry.
			_carry_x += rate(0) * dt * _identity.counts_per_rad;
			_carry_y += rate(1) * dt * _identity.counts_per_rad;
			f.dx = pixart_flow::take_counts(&_carry_x);
			f.dy = pixart_flow::take_counts(&_carry_y);
		}
	}

	const Mode mode = current_mode();
	f.motion = (f.dx != 0 || f.dy != 0) ? 0x80 : 0x00;
	// The mode fills bits 7-6, so low light reads 0x7F. Unconfigured is reported as 0, the same as
	// bright.
	f.observation = static_cast<uint8_t>((_observation_broken ? 0x3E : 0x3F) |
					     ((mode == Mode::unconfigured ? 0 : static_cast<uint8_t>(mode)) << 6));
	f.squal = w.surface_quality;

	const float gain = mode == Mode::low_light ? 0.25f : mode == Mode::super_low_light ? 0.05f : 1.f;
	// The floor on lux avoids a division by zero in the dark.
	const float needed = pixart_flow::kExposureScale / fmaxf(w.surface_lux, 1e-3f) * gain;
	const float max = static_cast<float>(_identity.shutter_max);
	f.shutter = static_cast<uint32_t>(fmaxf(fminf(needed, max), 1.f));
	// At 10 lux bright mode needs 20000, above the PAW3902's 8191, so the sum drops to 100 x 8191
	// / 20000, or 41. Low light mode needs only 5000 and keeps 100.
	f.raw_sum = static_cast<uint8_t>(needed <= max ? pixart_flow::kNominalSum : lroundf(pixart_flow::kNominalSum * max / needed));

	if (_forced_shutter >= 0) {
		// shutter_max has all its low bits set, so it also works as the mask for the register's
		// width.
		f.shutter = static_cast<uint32_t>(_forced_shutter) & _identity.shutter_max;
	}

	if (_forced_sum >= 0) {
		f.raw_sum = static_cast<uint8_t>(_forced_sum);
	}

	_frame = f;
}

// Takes a frame of its own, so a burst uses up the motion just as reading Motion does.
void PixartFlowModel::fill_burst()
{
	take_frame();
	const Frame &f = _frame;
	uint8_t *b = _burst;
	memset(_burst, 0, sizeof(_burst));
	*b++ = f.motion;
	*b++ = f.observation;
	*b++ = static_cast<uint8_t>(f.dx & 0xff);
	*b++ = static_cast<uint8_t>((f.dx >> 8) & 0xff);
	*b++ = static_cast<uint8_t>(f.dy & 0xff);
	*b++ = static_cast<uint8_t>((f.dy >> 8) & 0xff);

	// The longer record has one reserved byte and a three-byte shutter: 6 + 1 + 4 + 3 = 14,
	// against 6 + 4 + 2 = 12.
	if (_identity.burst_length == 14) {
		*b++ = 0; // reserved
	}

	*b++ = f.squal;
	*b++ = f.raw_sum;
	*b++ = static_cast<uint8_t>(f.raw_sum * 2 > 255 ? 255 : f.raw_sum * 2); // maximum raw data
	*b++ = static_cast<uint8_t>(f.raw_sum / 2);                          // minimum raw data

	// The shutter goes high byte first, unlike the deltas above.
	if (_identity.burst_length == 14) {
		*b++ = static_cast<uint8_t>((f.shutter >> 16) & 0x7F);
		*b++ = static_cast<uint8_t>((f.shutter >> 8) & 0xff);
		*b++ = static_cast<uint8_t>(f.shutter & 0xff);

	} else {
		*b++ = static_cast<uint8_t>((f.shutter >> 8) & 0x1F);
		*b++ = static_cast<uint8_t>(f.shutter & 0xff);
	}

	_bursts++;
}

uint8_t PixartFlowModel::read_register(uint8_t reg)
{
	switch (reg) {
	case pixart_flow::kProductId: return _identity.product_id;

	case pixart_flow::kRevisionId: return _identity.revision_id;

	case pixart_flow::kInverseProductId: return _identity.inverse_product_id;

	// Only this read takes a new frame. The delta and SQUAL registers return the stored one, so
	// Motion must be read first, and both axes then belong to the same interval.
	case pixart_flow::kMotion:
		take_frame();
		return _frame.motion;

	case pixart_flow::kDeltaXL: return static_cast<uint8_t>(_frame.dx & 0xff);

	case pixart_flow::kDeltaXL + 1: return static_cast<uint8_t>((_frame.dx >> 8) & 0xff);

	case pixart_flow::kDeltaXL + 2: return static_cast<uint8_t>(_frame.dy & 0xff);

	case pixart_flow::kDeltaXL + 3: return static_cast<uint8_t>((_frame.dy >> 8) & 0xff);

	case pixart_flow::kSqual: return _frame.squal;

	default: return stored(_bank, reg);
	}
}

void PixartFlowModel::write_register(uint8_t reg, uint8_t value)
{
	// Tested before anything is stored, so the bank can be changed from any bank; five bits cover
	// the 32 banks.
	if (reg == pixart_flow::kBankSelect) {
		_bank = value & 0x1F;

	} else if (reg == pixart_flow::kPowerUpReset && value == 0x5A) {
		_resets++;
		power_up_reset();

	} else {
		store(_bank, reg, value);
	}
}

// Drops a half-finished address and data pair and ends any burst, so the next byte is read as an
// address.
void PixartFlowModel::spi_select()
{
	_have_address = false;
	_in_burst = false;
	_burst_pos = 0;
}

// The pair state lives in members, so an address may arrive in one call and its data byte in the
// next within the same selection. Either buffer may be null: zeros are then taken as sent, or the
// reply is discarded.
void PixartFlowModel::spi_exchange(const uint8_t *tx, uint8_t *rx, size_t len)
{
	for (size_t i = 0; i < len; i++) {
		const uint8_t out = tx != nullptr ? tx[i] : 0;
		uint8_t in = 0;

		if (_in_burst) {
			in = _burst_pos < _identity.burst_length ? _burst[_burst_pos++] : 0;

		} else if (!_have_address) {
			_address = out;
			_have_address = true;

			if (_identity.burst_length != 0 && out == pixart_flow::kMotionBurst) {
				// The record is filled when the address byte arrives, so its bytes all come from
				// one frame; they go out from the next byte on.
				fill_burst();
				_in_burst = true;
			}

		} else {
			// Every data byte needs an address of its own; there is no automatic increment.
			_have_address = false;

			// The bytes 0xBA 0x5A, for example, write 0x5A to register 0x3A, which resets the
			// chip.
			if ((_address & 0x80) != 0) {
				write_register(_address & 0x7F, out);

			} else {
				in = read_register(_address & 0x7F);
			}
		}

		if (rx != nullptr) {
			rx[i] = in;
		}
	}
}

Paw3902Model::Paw3902Model() : PixartFlowModel(pixart_flow::kPaw3902) {}

PixartFlowModel::Mode Paw3902Model::current_mode() const
{
	// Checked first, so it wins whatever register 0x5B holds. After a reset both read 0, which
	// gives unconfigured.
	if (stored(0x0E, 0x48) == 0x04) {
		return Mode::super_low_light;
	}

	switch (stored(0x05, 0x5B)) {
	case 0x32: return Mode::bright;

	case 0x65: return Mode::low_light;

	default: return Mode::unconfigured;
	}
}

Paa3905Model::Paa3905Model() : PixartFlowModel(pixart_flow::kPaa3905) {}

PixartFlowModel::Mode Paa3905Model::current_mode() const
{
	// Until the driver turns automatic switching on, the light has no effect on the mode.
	if (stored(0x08, 0x68) != 0x02) {
		return Mode::bright;
	}

	const float lux = world().state().surface_lux;
	return lux >= 100.f ? Mode::bright : lux >= 10.f ? Mode::low_light : Mode::super_low_light;
}

Pmw3901Model::Pmw3901Model() : PixartFlowModel(pixart_flow::kPmw3901)
{
	// A virtual call made in the base constructor would not reach this class's override, so the
	// trim is stored here; after a reset power_up_reset() stores it again.
	load_defaults();
}

void Pmw3901Model::load_defaults()
{
	store(0x0E, 0x67, 0x80);
	store(0x0E, 0x70, 10);
	store(0x0E, 0x71, 100);
	store(0x0E, 0x73, 0);
}

} // namespace sim
} // namespace vyr
