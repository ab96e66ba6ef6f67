/*
 * Register-level model of the RM3100 magnetometer (see the header).
 */
#include "rm3100_model.hpp"

#include <string.h>

namespace vyr
{
namespace sim
{
namespace rm3100
{
namespace
{

// Simulates the chip once for both buses, with the register logic in a template over the bus
// class. A poll starts one measurement or self test, while the continuous mode and rate registers
// set a repeating schedule; complete() handles the outcome of either and raises data ready.
// Reading the last byte of z, or starting a new poll, drops it.
constexpr uint8_t POLL = 0x00;
constexpr uint8_t CMM = 0x01;
constexpr uint8_t CCX = 0x04;
constexpr uint8_t TMRC = 0x0B;
constexpr uint8_t MX = 0x24;
constexpr uint8_t MZ_LAST = 0x2C;
constexpr uint8_t BIST = 0x33;
constexpr uint8_t STATUS = 0x34;
constexpr uint8_t HSHAKE = 0x35;
constexpr uint8_t REVID = 0x36;

constexpr MagnetometerModel::AxisMap kAxes{{0, 1, 2}, {1, 1, 1}};

} // namespace
} // namespace rm3100

template<class Bus>
template<class... BusArgs>
Rm3100ModelOn<Bus>::Rm3100ModelOn(BusArgs... bus_args) :
	Bus(bus_args...), MagnetometerModel("rm3100", *static_cast<Bus *>(this), rm3100::kAxes, 0.002f)
{
	power_on();
}

// Takes effect when the next self test completes, which copies the low three bits into its result.
template<class Bus>
void Rm3100ModelOn<Bus>::set_self_test_passes(uint8_t axes)
{
	BusModelLock lock;
	_self_test_passes = axes;
}

template<class Bus>
uint32_t Rm3100ModelOn<Bus>::self_tests() const
{
	BusModelLock lock;
	return _self_tests;
}

template<class Bus>
void Rm3100ModelOn<Bus>::power_on()
{
	uint8_t *regs = this->_regs;
	memset(regs, 0, sizeof(this->_regs));

	// Each cycle count starts at 0x00C8 = 200, high byte first.
	for (int i = 0; i < 3; i++) {
		regs[rm3100::CCX + 2 * i] = 0x00;
		regs[rm3100::CCX + 2 * i + 1] = 0xC8;
	}

	regs[rm3100::TMRC] = 0x96;
	regs[rm3100::HSHAKE] = 0x1B;
	regs[rm3100::REVID] = 0x22;
}

template<class Bus>
void Rm3100ModelOn<Bus>::apply_continuous()
{
	const uint8_t *regs = this->_regs;
	// The clamp keeps the shift below within 0..13; a smaller register value would make it
	// negative. The default 0x96 shifts by 4: 16000000 / 600 = 26666 us, about 37.5 Hz.
	const uint8_t rate = regs[rm3100::TMRC] < 0x92 ? 0x92 : (regs[rm3100::TMRC] > 0x9F ? 0x9F : regs[rm3100::TMRC]);

	if ((regs[rm3100::CMM] & 0x01) && (regs[rm3100::CMM] & 0x70)) {
		// 600 Hz at 0x92, half as fast at each step after it.
		convert_every((1000000ull << (rate - 0x92)) / 600);

	} else {
		stop_converting();
	}
}

template<class Bus>
void Rm3100ModelOn<Bus>::complete(bool fresh, uint32_t missed)
{
	uint8_t *regs = this->_regs;

	// A self test leaves the measurement registers alone and reports through BIST: with bit 7 set
	// and passes 0x05 (x and z) it reads 0xD0.
	if (_self_test_pending) {
		_self_test_pending = false;
		_self_tests++;
		regs[rm3100::BIST] = static_cast<uint8_t>((regs[rm3100::BIST] & 0x8F) | (_self_test_passes & 0x07) << 4);
		regs[rm3100::STATUS] = 0x80;
		return;
	}

	if (fresh) {
		int32_t counts[3];

		if (!held_counts(counts)) {
			const matrix::Vector3f field = sensed_field(world_state());

			for (int i = 0; i < 3; i++) {
				const float cycles = static_cast<float>(regs[rm3100::CCX + 2 * i] << 8 | regs[rm3100::CCX + 2 * i + 1]);
				// One gauss is 100 uT, hence the last factor: 200 cycles give 0.375 x 200 x 100 =
				// 7500 counts per gauss.
				const float counts_per_gauss = 0.375f * cycles * 100.f;
				counts[i] = to_counts(field(i), 1.f / counts_per_gauss, -8388608, 8388607);
			}
		}

		// Two's complement in 24 bits, high byte first: 3750 is stored as 00 0E A6, and -1 as FF
		// FF FF.
		for (int i = 0; i < 3; i++) {
			regs[rm3100::MX + 3 * i] = static_cast<uint8_t>((counts[i] >> 16) & 0xff);
			regs[rm3100::MX + 3 * i + 1] = static_cast<uint8_t>((counts[i] >> 8) & 0xff);
			regs[rm3100::MX + 3 * i + 2] = static_cast<uint8_t>(counts[i] & 0xff);
		}
	}

	regs[rm3100::STATUS] = 0x80;
}

template<class Bus>
uint8_t Rm3100ModelOn<Bus>::read_register(uint8_t reg)
{
	const uint8_t value = this->_regs[reg];

	if (reg == rm3100::MZ_LAST) {
		this->_regs[rm3100::STATUS] = 0;
	}

	return value;
}

template<class Bus>
void Rm3100ModelOn<Bus>::write_register(uint8_t reg, uint8_t value)
{
	uint8_t *regs = this->_regs;

	switch (reg) {
	case rm3100::POLL:
		if (value & 0x70) {
			// The kind of run is fixed at the poll, so BIST has to be enabled before it; a later
			// write to BIST does not change the pending run.
			_self_test_pending = (regs[rm3100::BIST] & 0x80) != 0;
			// Drops the old data ready, so a reader waiting on it sees this run's end.
			regs[rm3100::STATUS] = 0;
			convert_once(_self_test_pending ? 2000 : 6000);
		}

		break;

	case rm3100::CMM:
	case rm3100::TMRC:
		regs[reg] = value;
		apply_continuous();
		break;

	case rm3100::BIST:
		regs[rm3100::BIST] = value & 0x8F; // the result bits are the chip's
		break;

	case rm3100::STATUS:
	case rm3100::REVID:
		break; // read-only

	default:
		if (reg >= rm3100::MX && reg <= rm3100::MZ_LAST) {
			break;
		}

		regs[reg] = value;
		break;
	}
}

// The template's members are defined in this .cpp, so another bus class needs its own
// instantiation here. The constructor is itself a template and is not covered by these lines; the
// two constructors below instantiate it.
template class Rm3100ModelOn<I2CRegisterModel>;
template class Rm3100ModelOn<SPIRegisterModel>;

Rm3100Model::Rm3100Model() {}

Rm3100SPIModel::Rm3100SPIModel() : Rm3100ModelOn<SPIRegisterModel>(uint8_t{0x80}) {}

} // namespace sim
} // namespace vyr
