/*
 * Register-level model of the six-axis IMU with the configuration upload (see the header).
 */
#include "bmi270_model.hpp"

#include "imu_counts.hpp"

#include <sim/world.hpp>
#include <vyr/clock.h>

#include <string.h>

namespace vyr
{
namespace sim
{
namespace
{

// Registers as the chip names them.
constexpr uint8_t CHIP_ID = 0x00;
constexpr uint8_t ERR_REG = 0x02;
constexpr uint8_t INTERNAL_STATUS = 0x21;
constexpr uint8_t TEMPERATURE_0 = 0x22;
constexpr uint8_t TEMPERATURE_1 = 0x23;
constexpr uint8_t FIFO_LENGTH_0 = 0x24;
constexpr uint8_t FIFO_LENGTH_1 = 0x25;
constexpr uint8_t FIFO_DATA = 0x26;
constexpr uint8_t ACC_CONF = 0x40;
constexpr uint8_t ACC_RANGE = 0x41;
constexpr uint8_t GYR_CONF = 0x42;
constexpr uint8_t GYR_RANGE = 0x43;
constexpr uint8_t FIFO_CONFIG_0 = 0x48;
constexpr uint8_t FIFO_CONFIG_1 = 0x49;
constexpr uint8_t INIT_CTRL = 0x59;
constexpr uint8_t INIT_DATA = 0x5E;
constexpr uint8_t PWR_CONF = 0x7C;
constexpr uint8_t PWR_CTRL = 0x7D;
constexpr uint8_t CMD = 0x7E;

constexpr uint8_t kChipId = 0x24;
// Set by append() on overflow and cleared by flush() or power_on(); a write to ERR_REG does not
// change it.
constexpr uint8_t kErrFifo = 0x40;
constexpr uint8_t kPwrCtrlAcc = 0x04;
constexpr uint8_t kPwrCtrlGyr = 0x02;
constexpr uint8_t kPwrConfAdvPowerSave = 0x01;
constexpr uint8_t kFifoStopOnFull = 0x01;
constexpr uint8_t kFifoGyr = 0x80;
constexpr uint8_t kFifoAcc = 0x40;
constexpr uint8_t kFifoHeader = 0x10;
constexpr uint8_t kCmdSoftReset = 0xB6;
constexpr uint8_t kCmdFifoFlush = 0xB0;
// Equals a frame header with neither sensor bit set, so it cannot be taken for the start of a data
// frame.
constexpr uint8_t kFifoEmptyByte = 0x80;

// Output data rate of an ODR code (bits 3..0): 25/32 Hz at code 1, doubling per step.
float odr_hz(uint8_t conf)
{
	// Code 0 gives 0 Hz, which frame_period_us() treats as no rate; code 8 gives 100 Hz and code
	// 12 gives 1600 Hz.
	const int code = conf & 0x0f;
	return code == 0 ? 0.f : 25.f / 32.f * static_cast<float>(1u << (code - 1));
}

} // namespace

Bmi270Model::Bmi270Model() : ChipModel("bmi270", *static_cast<SPIDeviceModel *>(this))
{
	power_on();
}

// The soft reset count, the stored image and the last samples are kept; only the upload count goes
// back to 0.
void Bmi270Model::power_on()
{
	memset(_regs, 0, sizeof(_regs));
	_regs[CHIP_ID] = kChipId;
	_regs[ACC_CONF] = 0xA8;
	_regs[ACC_RANGE] = 0x02;
	_regs[GYR_CONF] = 0xA9;
	_regs[GYR_RANGE] = 0x00;
	_regs[FIFO_CONFIG_0] = 0x02;
	_regs[FIFO_CONFIG_1] = 0x10;
	// Advanced power save is on, so image bytes are ignored until a driver clears that bit.
	_regs[PWR_CONF] = 0x03;
	_fifo_head = _fifo_tail = 0;
	_running = false;
	_init = Init::none;
	_uploaded = 0;
	// After a soft reset the next selection is again spent on switching the interface.
	_spi_mode = false;
}

size_t Bmi270Model::fifo_count()
{
	BusModelLock lock;
	advance(vyr_clock_us());
	return _fifo_tail - _fifo_head;
}

bool Bmi270Model::push_fifo(const uint8_t *data, size_t len)
{
	BusModelLock lock;
	advance(vyr_clock_us());

	// Checked before append() so that pushed bytes are taken whole or not at all, and neither push
	// frames out nor set the error bit. Frames already due were added first and stand ahead of
	// them.
	if (len > kFifoSize - (_fifo_tail - _fifo_head)) {
		return false;
	}

	append(data, len);
	return true;
}

void Bmi270Model::flush_fifo()
{
	BusModelLock lock;
	// Without this, frames due before the flush would turn up in the FIFO after it.
	advance(vyr_clock_us());
	flush();
}

bool Bmi270Model::initialised()
{
	BusModelLock lock;
	advance(vyr_clock_us());
	return _init == Init::ok;
}

size_t Bmi270Model::uploaded_bytes() const
{
	BusModelLock lock;
	// Needs no catch-up, as only register writes change the count.
	return _uploaded;
}

uint32_t Bmi270Model::soft_resets() const
{
	BusModelLock lock;
	return _soft_resets;
}

void Bmi270Model::catch_up()
{
	advance(vyr_clock_us());
}

// A sensor counts only when it is both selected for the FIFO and powered. The faster one sets the
// period, in whole microseconds: 1600 Hz gives 625. 0 means that no frames are produced.
uint32_t Bmi270Model::frame_period_us() const
{
	const uint8_t fifo = _regs[FIFO_CONFIG_1];
	float rate = 0.f;

	if ((fifo & kFifoGyr) && (_regs[PWR_CTRL] & kPwrCtrlGyr)) {
		rate = odr_hz(_regs[GYR_CONF]);
	}

	if ((fifo & kFifoAcc) && (_regs[PWR_CTRL] & kPwrCtrlAcc)) {
		const float acc = odr_hz(_regs[ACC_CONF]);
		rate = acc > rate ? acc : rate;
	}

	return rate > 0.f ? static_cast<uint32_t>(1e6f / rate + 0.5f) : 0;
}

// Brings the model up to now_us: first the end of a pending start-up, then the frames due. It must
// run before settings change, because the whole elapsed time is counted with the present period.
void Bmi270Model::advance(uint64_t now_us)
{
	if (_init == Init::pending && now_us >= _init_done_us) {
		_init = _uploaded == kConfigImageSize ? Init::ok : Init::error;
	}

	const uint32_t period = frame_period_us();
	// A stop fault counts as not running, so when it ends the sample grid restarts at that moment,
	// without a backlog.
	const bool running = _init == Init::ok && period != 0 && fault() != ChipFault::stop;

	if (!running || !_running) {
		// Measuring starts (or stays off) now: nothing is owed for the time before.
		_running = running;
		_last_frame_us = now_us;
		return;
	}

	// Rounds down, and _last_frame_us moves only by whole periods, so the rest carries over: 1500
	// us at a period of 625 gives 2 frames and leaves 250 us.
	uint64_t due = (now_us - _last_frame_us) / period;
	// A full FIFO takes at most this many frames: skip the older ones without computing them.
	constexpr uint64_t kMaxFrames = kFifoSize / 7 + 1;

	if (due > kMaxFrames) {
		// Skips whole periods to keep the phase of the grid. After 1 s at 625 us, 1600 frames are
		// due: 1453 are skipped and 147 computed.
		_last_frame_us += (due - kMaxFrames) * period;
		due = kMaxFrames;
	}

	if (due > 0) {
		// One snapshot serves the whole batch: the angular rate is still evaluated at each frame's
		// own time, while the specific force is the same for all of them.
		const WorldState w = world().state();

		for (uint64_t i = 0; i < due; i++) {
			_last_frame_us += period;
			add_frame(w, _last_frame_us);
		}
	}
}

void Bmi270Model::add_frame(const WorldState &w, uint64_t time_us)
{
	// With a stale fault the previous counts stay in _gyro and _accel, and frames repeating them
	// still arrive at the normal rate.
	if (fault() != ChipFault::stale) {
		const matrix::Vector3f rate = to_chip_frame(World::rate_at(w, time_us));
		const matrix::Vector3f force = to_chip_frame(w.specific_force_m_s2);
		// The chip's own y and z point opposite the board frame's.
		const float sign[3] = {1.f, -1.f, -1.f};
		// Range codes run in opposite directions: each gyroscope step halves the range (0 is 2000
		// deg/s, 1 is 1000), each accelerometer step doubles it (0 is 2 g, 3 is 16 g).
		const float gyro_range_dps = 2000.f / static_cast<float>(1u << (_regs[GYR_RANGE] & 0x07));
		const float gyro_per_count = gyro_range_dps * static_cast<float>(M_PI / 180.0) / 32768.f;
		const float accel_per_count = World::kGravity_m_s2 * static_cast<float>(2u << (_regs[ACC_RANGE] & 0x03)) / 32768.f;

		for (int i = 0; i < 3; i++) {
			_gyro[i] = imu_count(sign[i] * rate(i) + sensor_noise(w, kGyroNoise_rad_s), gyro_per_count);
			_accel[i] = imu_count(sign[i] * force(i) + sensor_noise(w, kAccelNoise_m_s2), accel_per_count);
		}
	}

	const uint8_t fifo = _regs[FIFO_CONFIG_1];
	const bool gyro = fifo & kFifoGyr;
	const bool accel = fifo & kFifoAcc;
	uint8_t frame[13];
	size_t len = 0;

	if (fifo & kFifoHeader) {
		frame[len++] = static_cast<uint8_t>(0x80 | (gyro ? 0x08 : 0) | (accel ? 0x04 : 0));
	}

	const auto put = [&frame, &len](const int16_t v[3]) {
		for (int i = 0; i < 3; i++) {
			frame[len++] = static_cast<uint8_t>(v[i] & 0xff);
			frame[len++] = static_cast<uint8_t>((v[i] >> 8) & 0xff);
		}
	};

	if (gyro) {
		put(_gyro);
	}

	if (accel) {
		put(_accel);
	}

	append(frame, len);
}

// The FIFO is a linear buffer whose content lies between _fifo_head and _fifo_tail. Reads only
// move the head; the content is shifted to the front when new bytes would run past the end.
void Bmi270Model::append(const uint8_t *data, size_t len)
{
	if (_fifo_tail + len > kFifoSize && _fifo_head > 0) {
		memmove(_fifo, _fifo + _fifo_head, _fifo_tail - _fifo_head);
		_fifo_tail -= _fifo_head;
		_fifo_head = 0;
	}

	// Equals the true free space whenever it is too small for len, since the shift above has then
	// brought the head to 0.
	const size_t room = kFifoSize - _fifo_tail;

	if (len > room) {
		_regs[ERR_REG] |= kErrFifo;

		if (!(_regs[FIFO_CONFIG_0] & kFifoStopOnFull)) {
			// Stream mode: the oldest bytes make room (whole frames on the chip; a reader that
			// lost them re-synchronises on the headers).
			const size_t drop = len - room;
			// With 1020 bytes held and a 13-byte frame, room is 4, so the oldest 9 bytes go and
			// the FIFO ends exactly full.
			_fifo_head = drop < _fifo_tail ? drop : _fifo_tail;
			memmove(_fifo, _fifo + _fifo_head, _fifo_tail - _fifo_head);
			_fifo_tail -= _fifo_head;
			_fifo_head = 0;

		} else {
			// 1024 bytes hold 78 frames of 13 bytes and the first 10 bytes of another; once full,
			// len becomes 0 and nothing is stored.
			len = room;
		}
	}

	memcpy(_fifo + _fifo_tail, data, len);
	_fifo_tail += len;
}

void Bmi270Model::flush()
{
	// The sample grid is left alone, so the next frame comes at its usual time.
	_fifo_head = _fifo_tail = 0;
	_regs[ERR_REG] &= static_cast<uint8_t>(~kErrFifo);
}

uint8_t Bmi270Model::read_register(uint8_t reg)
{
	switch (reg) {
	case INTERNAL_STATUS:
		return _init == Init::ok ? 0x01 : (_init == Init::error ? 0x02 : 0x00);

	case TEMPERATURE_0: {
			if (fault() == ChipFault::none) {
				// Reading the low byte takes the sample and the high byte returns the rest of it,
				// so the low byte must be read first. Any fault keeps the old value. 30.5 degC
				// gives 7.5 x 512 = 3840.
				const float t = world().state().temperature_degc;
				_temperature = imu_count(t - 23.f, 1.f / 512.f);
			}

			return static_cast<uint8_t>(_temperature & 0xff);
		}

	case TEMPERATURE_1:
		return static_cast<uint8_t>((_temperature >> 8) & 0xff);

	case FIFO_LENGTH_0:
		// Latched so that both bytes belong to the same length: 1024 reads as 0x00, then 0x04.
		_fifo_length_latch = static_cast<uint16_t>(_fifo_tail - _fifo_head);
		return static_cast<uint8_t>(_fifo_length_latch & 0xff);

	case FIFO_LENGTH_1:
		return static_cast<uint8_t>((_fifo_length_latch >> 8) & 0x3f);

	case FIFO_DATA:
		if (_fifo_head == _fifo_tail) {
			return kFifoEmptyByte;
		}

		// Reading consumes the byte, even if the caller of spi_exchange() passed no receive
		// buffer.
		return _fifo[_fifo_head++];

	default:
		return _regs[reg];
	}
}

void Bmi270Model::write_register(uint8_t reg, uint8_t value)
{
	switch (reg) {
	case CHIP_ID:
	case ERR_REG:
	case INTERNAL_STATUS:
	case TEMPERATURE_0:
	case TEMPERATURE_1:
	case FIFO_LENGTH_0:
	case FIFO_LENGTH_1:
	case FIFO_DATA:
		break; // read-only

	case CMD:
		if (value == kCmdSoftReset) {
			_soft_resets++;
			power_on();

		} else if (value == kCmdFifoFlush) {
			flush();
		}

		break;

	case INIT_CTRL:
		_regs[reg] = value;

		// Writing 0 also stops a running chip, since frames need Init::ok. Values other than 0 and
		// 1 are stored without changing the start-up state, but still close the loader.
		if (value == 0) {
			_uploaded = 0;
			_init = Init::none;

		} else if (value == 1) {
			_init = Init::pending;
			// The image length is judged when this time has passed, in advance(); writing 1 again
			// restarts the wait.
			_init_done_us = vyr_clock_us() + kInitTime_us;
		}

		break;

	case INIT_DATA:
		// The image is taken only with advanced power save off and the loader opened.
		if (!(_regs[PWR_CONF] & kPwrConfAdvPowerSave) && _regs[INIT_CTRL] == 0) {
			if (_uploaded < kConfigImageSize) {
				_image[_uploaded] = value;
			}

			// Counts on past the end of the image without storing, so that an image that is too
			// long fails the length check too.
			_uploaded++;
		}

		break;

	default:
		_regs[reg] = value;
		break;
	}
}

// Frames due by now are added before the first byte moves, because spi_exchange() does not advance
// the model itself.
void Bmi270Model::spi_select()
{
	_byte_index = 0;
	_reading = false;
	_selection_wakes_spi = !_spi_mode;
	advance(vyr_clock_us());
}

// _byte_index, _reading and _pointer persist between calls, so one selection may be split over
// several exchanges. A null tx sends zeros; a null rx discards the answers.
void Bmi270Model::spi_exchange(const uint8_t *tx, uint8_t *rx, size_t len)
{
	for (size_t i = 0; i < len; i++, _byte_index++) {
		const uint8_t out = tx ? tx[i] : 0;
		uint8_t in = 0xff;

		if (_selection_wakes_spi) {
			in = 0x00; // still on I2C: the selection only switches the interface

		} else if (_byte_index == 0) {
			_reading = (out & 0x80) != 0;
			_pointer = out & 0x7f;

		} else if (_reading && _byte_index == 1) {
			in = 0x00; // dummy byte

		} else if (register_fails(_pointer)) {
			// A failing register answers 0xff to a read and ignores a write, and the burst goes on
			// with the next register.
			_pointer++;

		} else if (_reading) {
			in = access_read(_pointer);

			if (_pointer != FIFO_DATA) {
				_pointer++;
			}

		} else {
			access_write(_pointer, out);

			if (_pointer != INIT_DATA) {
				_pointer++;
			}
		}

		if (rx) {
			rx[i] = in;
		}
	}
}

void Bmi270Model::spi_deselect()
{
	// A configuration written now starts the sensors now.
	advance(vyr_clock_us());

	// Switched only here, so every byte of the waking selection reads 0. A soft reset written in a
	// normal selection leaves this flag false, and the chip therefore stays on I2C until the next
	// selection ends.
	if (_selection_wakes_spi) {
		_spi_mode = true;
		_selection_wakes_spi = false;
	}
}

} // namespace sim
} // namespace vyr
