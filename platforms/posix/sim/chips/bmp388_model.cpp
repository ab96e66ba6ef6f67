/*
 * Register-level model of the BMP388 barometer (see the header).
 */
#include "bmp388_model.hpp"

#include <sim/world.hpp>
#include <vyr/clock.h>

#include <math.h>
#include <string.h>

namespace vyr
{
namespace sim
{
namespace bmp388
{
namespace
{

constexpr uint8_t CHIP_ID = 0x00;
constexpr uint8_t REV_ID = 0x01;
constexpr uint8_t ERR_REG = 0x02;
constexpr uint8_t STATUS = 0x03;
constexpr uint8_t DATA_0 = 0x04;
constexpr uint8_t DATA_3 = 0x07;
constexpr uint8_t DATA_5 = 0x09;
constexpr uint8_t PWR_CTRL = 0x1B;
constexpr uint8_t OSR = 0x1C;
constexpr uint8_t CALIB_CRC = 0x30;
constexpr uint8_t CALIB_DATA = 0x31;
constexpr uint8_t CMD = 0x7E;

constexpr uint8_t kRevision = 0x01;
constexpr uint8_t kCmdReady = 0x10;
constexpr uint8_t kPressureReady = 0x20;
constexpr uint8_t kTemperatureReady = 0x40;
constexpr uint8_t kCmdError = 0x02;
constexpr uint8_t kPressureOn = 0x01;
constexpr uint8_t kTemperatureOn = 0x02;
constexpr uint32_t kRawMax = (1u << 24) - 1;

// The coefficients in the units of the compensation (integers as stored).
struct Coefficients {
	double t1, t2, t3, p1, p2, p3, p4, p5, p6, p7, p8, p9, p10, p11;
};

// Decodes the same image that power_on() copies into the registers, so model and driver work from
// equal coefficients. Words are low byte first, and the cast to the signed type before double
// keeps the sign: 0xFE, 0xFF is -2, not 65534.
Coefficients coefficients()
{
	const uint8_t *b = Bmp388Coefficients::kRegisterImage;
	const auto u16 = [b](int i) { return static_cast<double>(static_cast<uint16_t>(b[i] | b[i + 1] << 8)); };
	const auto i16 = [b](int i) { return static_cast<double>(static_cast<int16_t>(b[i] | b[i + 1] << 8)); };
	const auto i8 = [b](int i) { return static_cast<double>(static_cast<int8_t>(b[i])); };
	return Coefficients{u16(0), u16(2), i8(4), i16(5), i16(7), i8(9), i8(10), u16(11), u16(13), i8(15), i8(16),
			    i16(17), i8(19), i8(20)};
}

// The compensation without its integer truncations: the temperature term (degC x 65536) of a
// raw temperature, and the pressure (Pa) of a raw pressure at a temperature term.
double t_lin_of(const Coefficients &c, double raw)
{
	const double d1 = raw - 256.0 * c.t1;
	return (c.t2 * d1 * 262144.0 + d1 * d1 * c.t3) / 4294967296.0;
}

double pressure_of(const Coefficients &c, double raw, double t_lin)
{
	// The pressure is a cubic in raw: an offset, a linear term and the square and cube terms.
	// Offset, sensitivity and the square term depend on t_lin, so it has to match the temperature
	// count the driver reads. The last division turns hundredths of a pascal into pascal.
	const double p1 = t_lin * t_lin;
	const double p3 = p1 / 64.0 * t_lin / 256.0;
	const double offset = c.p5 * 140737488355328.0 + c.p8 * p3 / 32.0 + c.p7 * p1 * 16.0 + c.p6 * t_lin * 4194304.0;
	const double sensitivity = (c.p1 - 16384.0) * 70368744177664.0 + c.p4 * p3 / 32.0 + c.p3 * p1 * 4.0
				   + (c.p2 - 16384.0) * t_lin * 2097152.0;
	const double q1 = sensitivity / 16777216.0 * raw;
	const double q5 = raw * raw * (c.p10 * t_lin + 65536.0 * c.p9) / 8192.0 / 512.0;
	const double q3 = c.p11 * raw * raw * raw / 65536.0 / 128.0;
	return (offset / 4.0 + q1 + q5 + q3) * 25.0 / 1099511627776.0 / 100.0;
}

// The count in [0, kRawMax] whose value f is nearest to target, f monotonic over the range.
template<class F>
uint32_t invert(F f, double target)
{
	// Bisection, about 24 steps for the 24-bit range. Comparing with rising lets one loop serve
	// both directions: where f falls, a value below the target means the count is too high. A
	// target outside the range ends at 0 or kRawMax.
	uint32_t lo = 0;
	uint32_t hi = kRawMax;
	const bool rising = f(hi) > f(lo);

	while (hi - lo > 1) {
		const uint32_t mid = lo + (hi - lo) / 2;

		if ((f(mid) < target) == rising) {
			lo = mid;

		} else {
			hi = mid;
		}
	}

	// The two neighbours left are compared so that the result is the nearest count; a tie goes to
	// the lower one.
	return fabs(f(lo) - target) <= fabs(f(hi) - target) ? lo : hi;
}

} // namespace
} // namespace bmp388

// Before C++17 a static constexpr array whose address is used needs this definition outside the
// class.
constexpr uint8_t Bmp388Coefficients::kRegisterImage[21];

// The target is in the units of t_lin: 25 degC is 1638400. t_lin must not be null. It receives the
// term of the rounded count and not of degc, because the driver can work from the count alone.
uint32_t Bmp388Coefficients::raw_temperature(double degc, double *t_lin)
{
	const bmp388::Coefficients c = bmp388::coefficients();
	const uint32_t raw = bmp388::invert([&c](uint32_t r) { return bmp388::t_lin_of(c, r); }, degc * 65536.0);
	*t_lin = bmp388::t_lin_of(c, raw);
	return raw;
}

// Needs the t_lin that raw_temperature() returned for the same sample; with another one the
// driver's pressure would be off.
uint32_t Bmp388Coefficients::raw_pressure(double pa, double t_lin)
{
	const bmp388::Coefficients c = bmp388::coefficients();
	return bmp388::invert([&c, t_lin](uint32_t r) { return bmp388::pressure_of(c, r, t_lin); }, pa);
}

template<class Bus>
Bmp388Model<Bus>::Bmp388Model() : BarometerModel<Bus>("bmp388", bmp388::CHIP_ID, kChipIdBmp388)
{
	power_on();
}

// Clearing wipes the coefficients and their CRC, so both are written again; taking the CRC from
// _stored_crc keeps a value set by a test. A conversion under way is dropped.
template<class Bus>
void Bmp388Model<Bus>::power_on()
{
	this->clear_registers();
	this->_regs[bmp388::REV_ID] = bmp388::kRevision;
	this->_regs[bmp388::STATUS] = bmp388::kCmdReady;
	this->_regs[bmp388::OSR] = 0x02;
	this->_regs[bmp388::CALIB_CRC] = _stored_crc;
	memcpy(&this->_regs[bmp388::CALIB_DATA], Bmp388Coefficients::kRegisterImage, sizeof(Bmp388Coefficients::kRegisterImage));
	_converting = false;
}

// Kept in the member for the next power_on() and written to the register for reads before that.
template<class Bus>
void Bmp388Model<Bus>::set_stored_crc(uint8_t value)
{
	BusModelLock lock;
	_stored_crc = value;
	this->_regs[bmp388::CALIB_CRC] = value;
}

// Takes effect when a conversion completes: the data and the conversion count still advance, but
// the masked flags are not raised. 0x20 hides pressure ready. Flags already raised stay until they
// are read away.
template<class Bus>
void Bmp388Model<Bus>::suppress_ready_bits(uint8_t mask)
{
	BusModelLock lock;
	_suppressed_ready = mask;
}

// Each enabled sensor adds a fixed part and 2020 us per oversample. With both on and the default
// OSR 0x02 (pressure 4 samples, temperature 1) that is 234 + 392 + 8080 + 163 + 2020 = 10889 us.
template<class Bus>
uint64_t Bmp388Model<Bus>::conversion_time_us() const
{
	const uint8_t pwr = this->_regs[bmp388::PWR_CTRL];
	const uint8_t osr = this->_regs[bmp388::OSR];
	uint64_t us = 234;

	if (pwr & bmp388::kPressureOn) {
		us += 392 + 2020u * (1u << (osr & 0x07));
	}

	if (pwr & bmp388::kTemperatureOn) {
		us += 163 + 2020u * (1u << ((osr >> 3) & 0x07));
	}

	return us;
}

// Time moves on when a register is accessed: both register methods call this first, so a
// conversion whose time has passed is completed before its result is looked at. The sample is thus
// taken from the world at that access, not at the due time.
template<class Bus>
void Bmp388Model<Bus>::advance(uint64_t now_us)
{
	if (_converting && now_us >= _conversion_done_us) {
		_converting = false;
		// Clears the mode bits but keeps the sensor enables, which complete_conversion() reads
		// next.
		this->_regs[bmp388::PWR_CTRL] &= static_cast<uint8_t>(~0x30); // back to sleep
		complete_conversion();
	}
}

template<class Bus>
void Bmp388Model<Bus>::complete_conversion()
{
	// A stopped chip raises no ready flag and counts no conversion; a stale one does both but
	// keeps its old data.
	if (this->fault() == ChipFault::stop) {
		return;
	}

	const uint8_t pwr = this->_regs[bmp388::PWR_CTRL];

	if (this->fault() != ChipFault::stale) {
		const WorldState w = world().state();
		// Both counts are worked out even if one sensor is off, as the pressure needs the
		// temperature term. The enable bits decide below which registers change.
		double t_lin = 0.0;
		const uint32_t raw_t = Bmp388Coefficients::raw_temperature(w.temperature_degc + this->sensor_noise(w, kTemperatureNoise_degc),
				       &t_lin);
		const uint32_t raw_p = Bmp388Coefficients::raw_pressure(w.static_pressure_pa + this->sensor_noise(w, kPressureNoise_pa), t_lin);

		for (int i = 0; i < 3; i++) {
			if (pwr & bmp388::kPressureOn) {
				this->_regs[bmp388::DATA_0 + i] = static_cast<uint8_t>(raw_p >> (8 * i));
			}

			if (pwr & bmp388::kTemperatureOn) {
				this->_regs[bmp388::DATA_3 + i] = static_cast<uint8_t>(raw_t >> (8 * i));
			}
		}
	}

	const uint8_t ready = ((pwr & bmp388::kPressureOn) ? bmp388::kPressureReady : 0) | ((pwr & bmp388::kTemperatureOn) ? bmp388::kTemperatureReady : 0);
	// Flags are added, so one left unread from an earlier conversion stays up.
	this->_regs[bmp388::STATUS] |= ready & static_cast<uint8_t>(~_suppressed_ready);
	this->_conversions++;
}

template<class Bus>
uint8_t Bmp388Model<Bus>::read_register(uint8_t reg)
{
	advance(vyr_clock_us());
	// The value is saved before the side effects: reading the error register clears it, and
	// reading any one byte of a result clears that result's ready flag.
	const uint8_t value = this->_regs[reg];

	if (reg == bmp388::ERR_REG) {
		this->_regs[bmp388::ERR_REG] = 0;

	} else if (reg >= bmp388::DATA_0 && reg < bmp388::DATA_3) {
		this->_regs[bmp388::STATUS] &= static_cast<uint8_t>(~bmp388::kPressureReady);

	} else if (reg >= bmp388::DATA_3 && reg <= bmp388::DATA_5) {
		this->_regs[bmp388::STATUS] &= static_cast<uint8_t>(~bmp388::kTemperatureReady);
	}

	return value;
}

template<class Bus>
void Bmp388Model<Bus>::write_register(uint8_t reg, uint8_t value)
{
	advance(vyr_clock_us());

	switch (reg) {
	case bmp388::CMD:
		// A value that soft_reset_command() does not accept raises the command error, which stays
		// until ERR_REG is read.
		if (!this->soft_reset_command(value)) {
			this->_regs[bmp388::ERR_REG] |= bmp388::kCmdError;
		}

		break;

	case bmp388::PWR_CTRL: {
			// The register is stored first because conversion_time_us() reads the enables from it.
			// The due time is fixed here, so OSR has to be written before the mode; a later change
			// does not move it. 0x13 with the default OSR is due after 10889 us.
			this->_regs[bmp388::PWR_CTRL] = value & 0x33;
			const uint8_t mode = (value >> 4) & 0x03;
			// A new mode ends a conversion under way.
			_converting = mode == 1 || mode == 2;

			if (_converting) {
				_conversion_done_us = vyr_clock_us() + conversion_time_us();
			}
		}
		break;

	default:
		// Identity, status, data and coefficients are read-only.
		if (reg > bmp388::DATA_5 && reg < bmp388::CALIB_CRC) {
			this->_regs[reg] = value;
		}

		break;
	}
}

// The member definitions are in this source file, so both bus variants have to be instantiated
// here for other sources to link against them.
template class Bmp388Model<I2CRegisterModel>;
template class Bmp388Model<SPIRegisterModel>;

} // namespace sim
} // namespace vyr
