/*
 * Register-level model of the ICM20948 package (see the header).
 */
#include "icm20948_model.hpp"

#include "imu_counts.hpp"

#include <vyr/clock.h>

#include <math.h>
#include <stdio.h>
#include <string.h>

namespace vyr
{
namespace sim
{
namespace icm20948
{
namespace
{

// Bank 0.
constexpr uint8_t WHO_AM_I = 0x00;
constexpr uint8_t USER_CTRL = 0x03;
constexpr uint8_t LP_CONFIG = 0x05;
constexpr uint8_t PWR_MGMT_1 = 0x06;
constexpr uint8_t INT_PIN_CFG = 0x0F;
constexpr uint8_t I2C_MST_STATUS = 0x17;
constexpr uint8_t TEMP_OUT_H = 0x39;
constexpr uint8_t TEMP_OUT_L = 0x3A;
constexpr uint8_t EXT_SLV_SENS_DATA_00 = 0x3B;
constexpr uint8_t FIFO_EN_2 = 0x67;
constexpr uint8_t FIFO_RST = 0x68;
constexpr uint8_t FIFO_MODE = 0x69;
constexpr uint8_t FIFO_COUNTH = 0x70;
constexpr uint8_t FIFO_COUNTL = 0x71;
constexpr uint8_t FIFO_R_W = 0x72;
constexpr uint8_t REG_BANK_SEL = 0x7F;
// Bank 2.
constexpr uint8_t GYRO_SMPLRT_DIV = 0x00;
constexpr uint8_t GYRO_CONFIG_1 = 0x01;
constexpr uint8_t ACCEL_SMPLRT_DIV_2 = 0x11;
constexpr uint8_t ACCEL_CONFIG = 0x14;
// Bank 3.
constexpr uint8_t I2C_MST_ODR_CONFIG = 0x00;
constexpr uint8_t I2C_MST_DELAY_CTRL = 0x02;
constexpr uint8_t I2C_SLV4_CTRL = 0x15;
constexpr uint8_t I2C_SLV0_ADDR = 0x03;
constexpr uint8_t I2C_SLV0_REG = 0x04;
constexpr uint8_t I2C_SLV0_CTRL = 0x05;
constexpr uint8_t I2C_SLV0_DO = 0x06;

constexpr uint8_t kWhoAmI = 0xEA;
constexpr uint8_t kUserFifoEn = 0x40;
constexpr uint8_t kUserI2cMstEn = 0x20;
constexpr uint8_t kUserSelfClearing = 0x0E; // DMP_RST, SRAM_RST, I2C_MST_RST
constexpr uint8_t kUserSramRst = 0x04;
constexpr uint8_t kPwrDeviceReset = 0x80;
constexpr uint8_t kBypassEn = 0x02;
constexpr uint8_t kSlv0Nack = 0x01;
constexpr uint8_t kFifoAccel = 0x10;
constexpr uint8_t kFifoGyroX = 0x02;
constexpr uint8_t kFifoGyroY = 0x04;
constexpr uint8_t kFifoGyroZ = 0x08;
constexpr uint8_t kFifoSnapshot = 0x01;

constexpr float kDegToRad = static_cast<float>(M_PI / 180.0);

} // namespace
} // namespace icm20948

// Runs from the constructor and again from write() on a device reset. It restores the register
// defaults, but the reset and transaction counters, the held sensor values and the latched FIFO
// count keep their contents.
void Icm20948Core::power_on()
{
	memset(_banks, 0, sizeof(_banks));
	_banks[0][icm20948::WHO_AM_I] = icm20948::kWhoAmI;
	_banks[0][icm20948::LP_CONFIG] = 0x40;
	_banks[0][icm20948::PWR_MGMT_1] = 0x41;
	_banks[2][icm20948::GYRO_CONFIG_1] = 0x01;
	_banks[2][icm20948::ACCEL_CONFIG] = 0x01;
	_bank = 0;
	_fifo_head = _fifo_tail = 0;
	// With this cleared, the next advance() starts a new time base, so no samples are owed for the
	// time before the reset.
	_running = false;
}

double Icm20948Core::gyro_rate_hz() const
{
	if (!(_banks[2][icm20948::GYRO_CONFIG_1] & 0x01)) {
		return 9000.0; // filter bypassed
	}

	// A divider of 4 gives 1125 / 5 = 225 Hz.
	return 1125.0 / (1.0 + _banks[2][icm20948::GYRO_SMPLRT_DIV]);
}

double Icm20948Core::accel_rate_hz() const
{
	if (!(_banks[2][icm20948::ACCEL_CONFIG] & 0x01)) {
		return 4500.0;
	}

	return 1125.0 / (1.0 + _banks[2][icm20948::ACCEL_SMPLRT_DIV_2]);
}

bool Icm20948Core::bypass() const
{
	// The master's enable bit overrides BYPASS_EN, so the host and the chip's own master do not
	// both drive the auxiliary bus.
	return (_banks[0][icm20948::INT_PIN_CFG] & icm20948::kBypassEn) && !(_banks[0][icm20948::USER_CTRL] & icm20948::kUserI2cMstEn);
}

bool Icm20948Core::push_fifo(const uint8_t *data, size_t len)
{
	// All or nothing: data that does not fit is refused and the FIFO stays as it was. Once this
	// check passes, append() always finds room after moving the bytes down, so it neither cuts nor
	// drops.
	if (len > kFifoSize - fifo_count()) {
		return false;
	}

	append(data, len);
	return true;
}

// There is no timer behind the model. Each bus transaction or test handle calls this first, and it
// computes what the chip would have done since the last call.
void Icm20948Core::advance(uint64_t now_us)
{
	const bool running = awake() && _chip.fault() != ChipFault::stop;
	const double rate = gyro_rate_hz();

	// Comparing the doubles exactly is sound, because unchanged registers give the identical
	// value. A changed rate restarts the tick count, since old ticks cannot be converted to the
	// new period.
	if (!running || !_running || rate != _tick_rate_hz) {
		// Sampling starts (or stays off) now: nothing is owed for the time before.
		_running = running;
		_tick_rate_hz = rate;
		_start_us = now_us;
		_ticks_done = 0;

	} else {
		// Counted from the start time rather than added up per call, so rounding does not
		// accumulate. 1000 us at 9 kHz gives 9 ticks.
		const uint64_t due = static_cast<uint64_t>(static_cast<double>(now_us - _start_us) * rate / 1e6);
		// A full FIFO takes at most this many records: skip older ones without computing them.
		constexpr uint64_t kMaxRecords = kFifoSize / 2 + 1;
		uint64_t first = _ticks_done + 1;

		// The smallest record is 2 bytes, so the limit is 512 / 2 + 1 = 257 records. With 900
		// ticks due and none done, first becomes 644 and ticks 644 to 900 are computed.
		if (due > _ticks_done + kMaxRecords) {
			first = due - kMaxRecords + 1;
		}

		if (due >= first) {
			// One snapshot of the world serves all ticks of this call; just the turn rate is
			// evaluated at each tick's own time.
			const WorldState w = world().state();

			for (uint64_t tick = first; tick <= due; tick++) {
				add_record(w, tick);
			}
		}

		_ticks_done = due;
	}

	if ((_banks[0][icm20948::USER_CTRL] & icm20948::kUserI2cMstEn) && awake()) {
		// At most one cycle runs per call and the next is scheduled from now, so cycles missed
		// between two calls are not made up.
		if (now_us >= _next_master_us) {
			master_cycle();
			// The base period is 909 us after truncation, doubled for each step of the ODR field.
			uint64_t period = static_cast<uint64_t>(1e6 / 1100.0) << (_banks[3][icm20948::I2C_MST_ODR_CONFIG] & 0x0f);

			// With its delay enabled, slave 0 is served only every (1 + I2C_MST_DLY) cycles.
			if (_banks[3][icm20948::I2C_MST_DELAY_CTRL] & 0x01) {
				// A delay field of 31 makes 909 us into 909 * 32 = 29088 us.
				period *= 1u + (_banks[3][icm20948::I2C_SLV4_CTRL] & 0x1f);
			}

			_next_master_us = now_us + period;
		}

	} else {
		// While the master is off its due time follows the clock, so the first advance() after it
		// is enabled runs a cycle at once.
		_next_master_us = now_us;
	}
}

// Ticks count from 1. The held values are updated first and the FIFO record is built from them, so
// a record can repeat an older accelerometer sample.
void Icm20948Core::add_record(const WorldState &w, uint64_t tick)
{
	const uint64_t time_us = _start_us + static_cast<uint64_t>(static_cast<double>(tick) * 1e6 / _tick_rate_hz);
	const double ratio = _tick_rate_hz / accel_rate_hz();
	// Gyroscope ticks per accelerometer sample, rounded: 9000 / 4500 gives 2. An accelerometer as
	// fast as the gyroscope or faster is sampled on every tick.
	const uint64_t accel_every = ratio >= 1.5 ? static_cast<uint64_t>(ratio + 0.5) : 1;

	// A stale chip keeps its last counts but goes on filling the FIFO with them.
	if (_chip.fault() != ChipFault::stale) {
		// The chip's own y and z point opposite the board frame's.
		const float sign[3] = {1.f, -1.f, -1.f};
		const matrix::Vector3f rate = board_to_chip * World::rate_at(w, time_us);
		// Bits 2:1 choose the range: 0x06 gives 3, so 250 << 3 = 2000 deg/s.
		const float gyro_range_dps = 250.f * static_cast<float>(1u << ((_banks[2][icm20948::GYRO_CONFIG_1] >> 1) & 0x03));
		const float gyro_per_count = gyro_range_dps * icm20948::kDegToRad / 32768.f;

		for (int i = 0; i < 3; i++) {
			_gyro[i] = imu_count(sign[i] * rate(i) + _chip.sensor_noise(w, kGyroNoise_rad_s), gyro_per_count);
		}

		// Subtracting 1 makes the first tick after a start take a fresh accelerometer sample; with
		// accel_every at 2, ticks 1, 3 and 5 do.
		if ((tick - 1) % accel_every == 0) {
			const matrix::Vector3f force = board_to_chip * w.specific_force_m_s2;
			const float accel_range_g = 2.f * static_cast<float>(1u << ((_banks[2][icm20948::ACCEL_CONFIG] >> 1) & 0x03));
			const float accel_per_count = accel_range_g * World::kGravity_m_s2 / 32768.f;

			for (int i = 0; i < 3; i++) {
				_accel[i] = imu_count(sign[i] * force(i) + _chip.sensor_noise(w, kAccelNoise_m_s2), accel_per_count);
			}
		}
	}

	if (!(_banks[0][icm20948::USER_CTRL] & icm20948::kUserFifoEn)) {
		return;
	}

	const uint8_t enabled = _banks[0][icm20948::FIFO_EN_2];
	// Room for the largest record: six values of two bytes. One enable bit covers the three
	// accelerometer axes, while each gyroscope axis has its own.
	uint8_t record[12];
	size_t len = 0;
	const auto put = [&record, &len](int16_t v) {
		record[len++] = static_cast<uint8_t>((v >> 8) & 0xff);
		record[len++] = static_cast<uint8_t>(v & 0xff);
	};

	if (enabled & icm20948::kFifoAccel) {
		put(_accel[0]);
		put(_accel[1]);
		put(_accel[2]);
	}

	if (enabled & icm20948::kFifoGyroX) { put(_gyro[0]); }

	if (enabled & icm20948::kFifoGyroY) { put(_gyro[1]); }

	if (enabled & icm20948::kFifoGyroZ) { put(_gyro[2]); }

	if (len > 0) {
		append(record, len);
	}
}

// Unread bytes lie in one piece from _fifo_head to _fifo_tail, without wrapping. len must not
// exceed kFifoSize, or the drop count below would exceed the bytes stored.
void Icm20948Core::append(const uint8_t *data, size_t len)
{
	if (_fifo_tail + len > kFifoSize && _fifo_head > 0) {
		memmove(_fifo, _fifo + _fifo_head, _fifo_tail - _fifo_head);
		_fifo_tail -= _fifo_head;
		_fifo_head = 0;
	}

	const size_t room = kFifoSize - _fifo_tail;

	// If this holds, the head is already 0, so dropping from the front of the array drops the
	// oldest bytes. With 504 bytes stored and a 12-byte record, room is 8: snapshot mode keeps the
	// record's first 8 bytes, stream mode discards the 4 oldest.
	if (len > room) {
		if (_banks[0][icm20948::FIFO_MODE] & icm20948::kFifoSnapshot) {
			len = room;

		} else {
			const size_t drop = len - room;
			memmove(_fifo, _fifo + drop, _fifo_tail - drop);
			_fifo_tail -= drop;
		}
	}

	memcpy(_fifo + _fifo_tail, data, len);
	_fifo_tail += len;
}

void Icm20948Core::master_cycle()
{
	const uint8_t ctrl = _banks[3][icm20948::I2C_SLV0_CTRL];

	if (!(ctrl & 0x80)) {
		return;
	}

	const uint8_t address = _banks[3][icm20948::I2C_SLV0_ADDR];
	const uint8_t reg = _banks[3][icm20948::I2C_SLV0_REG];
	// Counted before the acknowledge check, so failed attempts are included.
	_master_transactions++;

	// The only device on the auxiliary bus is the magnetometer; it answers unless it is faulted.
	const bool acknowledged = (address & 0x7f) == Ak09916Model::kAddress && _aux.fault() != ChipFault::nack;

	if (!acknowledged) {
		// The bit stays set through later successful cycles until the host reads the status
		// register or resets the chip.
		_banks[0][icm20948::I2C_MST_STATUS] |= icm20948::kSlv0Nack;
		return;
	}

	_aux.i2c_start();

	if (address & 0x80) {
		const size_t length = ctrl & 0x0f;
		uint8_t data[16] {};
		// The register write and the read share one start and stop, so the magnetometer sees a
		// single transaction.
		_aux.i2c_write(&reg, 1);
		_aux.i2c_read(data, length);

		if (_aux.fault() == ChipFault::garbage) {
			_aux.noise(data, length);
		}

		for (size_t i = 0; i < length && icm20948::EXT_SLV_SENS_DATA_00 + i <= 0x52; i++) {
			_banks[0][icm20948::EXT_SLV_SENS_DATA_00 + i] = data[i];
		}

	} else {
		const uint8_t out[2] {reg, _banks[3][icm20948::I2C_SLV0_DO]};
		_aux.i2c_write(out, 2);
	}

	_aux.i2c_stop();
}

uint8_t Icm20948Core::next_address(uint8_t address) const
{
	// The same address in banks 1 to 3 is an ordinary register and the burst moves on; past 0x7F
	// it wraps to 0.
	if (_bank == 0 && address == icm20948::FIFO_R_W) {
		return address;
	}

	return static_cast<uint8_t>((address + 1) & 0x7f);
}

// Some reads change state: the master status clears, FIFO_COUNTH latches the count and FIFO_R_W
// takes a byte out. Call it once per byte on the bus.
uint8_t Icm20948Core::read(uint8_t address)
{
	address &= 0x7f;

	if (address == icm20948::REG_BANK_SEL) {
		return static_cast<uint8_t>(_bank << 4);
	}

	if (_bank != 0) {
		return _banks[_bank][address];
	}

	switch (address) {
	case icm20948::TEMP_OUT_H:
		if (_chip.fault() == ChipFault::none && awake()) {
			// The sample is taken with the high byte and kept, so a low byte read after it belongs
			// to the same value. Asleep or faulted, the last sample is repeated.
			_temperature = imu_count(world().state().temperature_degc - 21.f, 1.f / 333.87f);
		}

		return static_cast<uint8_t>((_temperature >> 8) & 0xff);

	case icm20948::TEMP_OUT_L:
		return static_cast<uint8_t>(_temperature & 0xff);

	case icm20948::I2C_MST_STATUS: {
			const uint8_t status = _banks[0][icm20948::I2C_MST_STATUS];
			_banks[0][icm20948::I2C_MST_STATUS] = 0;
			return status;
		}

	case icm20948::FIFO_COUNTH:
		// Latching keeps both halves consistent, so the high byte has to be read first. 108 bytes
		// read as 0x00, then 0x6C.
		_fifo_count_latch = static_cast<uint16_t>(fifo_count());
		return static_cast<uint8_t>((_fifo_count_latch >> 8) & 0x1f);

	case icm20948::FIFO_COUNTL:
		return static_cast<uint8_t>(_fifo_count_latch & 0xff);

	case icm20948::FIFO_R_W:
		// An empty FIFO reads 0xff and the head stays put, so it cannot pass the tail.
		return _fifo_head == _fifo_tail ? 0xff : _fifo[_fifo_head++];

	default:
		return _banks[0][address];
	}
}

void Icm20948Core::write(uint8_t address, uint8_t value)
{
	address &= 0x7f;

	if (address == icm20948::REG_BANK_SEL) {
		_bank = (value >> 4) & 0x03;
		return;
	}

	uint8_t *regs = _banks[_bank];

	if (_bank == 0) {
		switch (address) {
		case icm20948::WHO_AM_I:
		case icm20948::I2C_MST_STATUS:
		case icm20948::TEMP_OUT_H:
		case icm20948::TEMP_OUT_L:
		case icm20948::FIFO_COUNTH:
		case icm20948::FIFO_COUNTL:
			return; // read-only

		case icm20948::FIFO_R_W:
			return;

		case icm20948::PWR_MGMT_1:
			if (value & icm20948::kPwrDeviceReset) {
				_device_resets++;
				// Returning straight after the reset keeps the default 0x41 in place; the other
				// bits of the written value are lost.
				power_on();
				return;
			}

			regs[address] = value;
			return;

		case icm20948::USER_CTRL:
			if (value & icm20948::kUserSramRst) {
				flush_fifo();
			}

			regs[address] = value & static_cast<uint8_t>(~icm20948::kUserSelfClearing);
			return;

		case icm20948::FIFO_RST:
			if (value & 0x1f) {
				flush_fifo();
			}

			regs[address] = value;
			return;

		default:
			break;
		}

		// The external sensor data is filled by master_cycle(), so host writes to it are ignored.
		if (address >= icm20948::EXT_SLV_SENS_DATA_00 && address <= 0x52) {
			return;
		}
	}

	regs[address] = value;
}

// _aux is declared before _core, so it is already built when the core takes its reference; keep
// that order.
Icm20948Model::Icm20948Model() : ChipModel("icm20948", *static_cast<SPIDeviceModel *>(this)), _core(*this, _aux)
{
}

size_t Icm20948Model::fifo_count()
{
	BusModelLock lock;
	_core.advance(vyr_clock_us());
	return _core.fifo_count();
}

bool Icm20948Model::push_fifo(const uint8_t *data, size_t len)
{
	BusModelLock lock;
	// Records already due go in first, so the pushed bytes follow them in time order.
	_core.advance(vyr_clock_us());
	return _core.push_fifo(data, len);
}

void Icm20948Model::flush_fifo()
{
	BusModelLock lock;
	// Without this, records due before the flush would show up after it.
	_core.advance(vyr_clock_us());
	_core.flush_fifo();
}

void Icm20948Model::set_place(const char *place)
{
	ChipModel::set_place(place);
	char aux[24];
	// A place name of up to 19 characters fits with the suffix; a longer one is cut.
	snprintf(aux, sizeof(aux), "%s aux", place);
	_aux.set_place(aux);
}

void Icm20948Model::set_mount(Rotation mount)
{
	BusModelLock lock;
	ChipModel::set_mount(mount);
	_aux.set_mount(mount);
	// A rotation matrix's transpose is its inverse, which turns the mounting rotation into board
	// to chip.
	_core.board_to_chip = get_rot_matrix(mount).transpose();
}

void Icm20948Model::catch_up()
{
	_core.advance(vyr_clock_us());
}

void Icm20948Model::spi_select()
{
	_byte_index = 0;
	_reading = false;
	// Time moves on here and not per byte, so the FIFO does not grow in the middle of a burst.
	_core.advance(vyr_clock_us());
}

void Icm20948Model::spi_exchange(const uint8_t *tx, uint8_t *rx, size_t len)
{
	// The byte index is a member, so one transaction may be split over several calls; spi_select()
	// starts it again. A null tx sends zeros and a null rx discards the answer.
	for (size_t i = 0; i < len; i++, _byte_index++) {
		const uint8_t out = tx ? tx[i] : 0;
		uint8_t in = 0xff;

		if (_byte_index == 0) {
			_reading = (out & 0x80) != 0;
			_pointer = out & 0x7f;

		} else if (_reading) {
			in = _core.read(_pointer);
			_pointer = _core.next_address(_pointer);

		} else {
			_core.write(_pointer, out);
			_pointer = _core.next_address(_pointer);
		}

		if (rx) {
			rx[i] = in;
		}
	}
}

Icm20948I2CModel::Icm20948I2CModel() : ChipModel("icm20948", *static_cast<I2CDeviceModel *>(this)), _core(*this, _aux)
{
}

void Icm20948I2CModel::set_place(const char *place)
{
	ChipModel::set_place(place);
	char aux[24];
	snprintf(aux, sizeof(aux), "%s aux", place);
	_aux.set_place(aux);
}

void Icm20948I2CModel::set_mount(Rotation mount)
{
	BusModelLock lock;
	ChipModel::set_mount(mount);
	_aux.set_mount(mount);
	_core.board_to_chip = get_rot_matrix(mount).transpose();
}

void Icm20948I2CModel::catch_up()
{
	_core.advance(vyr_clock_us());
}

bool Icm20948I2CModel::i2c_acknowledges()
{
	return !_core.i2c_interface_disabled();
}

void Icm20948I2CModel::i2c_start()
{
	_core.advance(vyr_clock_us());
}

int Icm20948I2CModel::i2c_write(const uint8_t *data, size_t len)
{
	if (len == 0) {
		return 0;
	}

	// The pointer outlives the transaction: a one-byte write just sets it, and a following
	// i2c_read() starts there.
	_pointer = data[0] & 0x7f;

	for (size_t i = 1; i < len; i++) {
		_core.write(_pointer, data[i]);
		_pointer = _core.next_address(_pointer);
	}

	return 0;
}

int Icm20948I2CModel::i2c_read(uint8_t *data, size_t len)
{
	for (size_t i = 0; i < len; i++) {
		data[i] = _core.read(_pointer);
		_pointer = _core.next_address(_pointer);
	}

	return 0;
}

bool Icm20948I2CModel::Gate::i2c_acknowledges()
{
	// Checked at each address, so register writes that open or close the bypass take effect
	// without attaching the device again.
	return _owner._core.bypass() && _owner._aux.fault() != ChipFault::nack;
}

} // namespace sim
} // namespace vyr
