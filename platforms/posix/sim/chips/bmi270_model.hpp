/*
 * Model of a six-axis IMU chip with a configuration upload and a framed FIFO (chip id 0x24), on
 * SPI mode 0 or 3.
 *
 * Wire: the first byte is the register, bit 7 set for a read; a read answers one dummy byte,
 * then successive registers. A write stores successive registers. Bursts on the FIFO data
 * register and on the configuration-data register stay on that register.
 *
 * Interface: after power-on and after a soft reset the chip listens on I2C; the first SPI
 * selection switches it to SPI and reads nothing useful (so drivers read the chip id twice).
 *
 * Start-up: the internal processor needs its configuration image: with advanced power save off,
 * write 0 to the initialisation control, the image (328 bytes) in one burst to the
 * initialisation data register, then 1 to the initialisation control; 20 ms later the internal
 * status reads 1 (initialisation OK), or 2 when the image had another length. Without it the
 * sensors do not run.
 *
 * FIFO: 1024 bytes. With headers on, each sample period adds one frame: 0x8C with gyroscope then
 * accelerometer (6 bytes each, x, y, z little-endian), or 0x88 / 0x84 when only one sensor is in
 * the FIFO; without headers the bare data. The period is the faster enabled output data rate
 * (1600 Hz for code 0x0C). When full the FIFO stops (stop-on-full mode; the last frame may be cut)
 * or drops its oldest frames (stream mode), and the error register's FIFO bit is set until a
 * flush. Reading past the content reads 0x80.
 *
 * Values: gyroscope in counts of its range (default 2000 deg/s), accelerometer of its range
 * (ACC_RANGE), temperature (world) as (T - 23) x 512. The chip's y and z axes point opposite the
 * board frame's (its driver negates them); the model also turns the world's vectors by its
 * mounting rotation.
 */
#pragma once

#include <sim/chip_model.hpp>

#include <vyr/bus_model.h>

#include <stddef.h>
#include <stdint.h>

namespace vyr
{
namespace sim
{

class Bmi270Model : public SPIDeviceModel, public RegisterFile, public ChipModel
{
public:
	static constexpr size_t kFifoSize = 1024;
	static constexpr size_t kConfigImageSize = 328;
	static constexpr uint64_t kInitTime_us = 20000;

	// Typical noise of the chip over its bandwidth.
	static constexpr float kGyroNoise_rad_s = 0.003f;
	static constexpr float kAccelNoise_m_s2 = 0.04f;

	Bmi270Model();

	/* Test handle. */
	/* Bytes now in the FIFO (frames due by now included). */
	size_t fifo_count();
	/* Appends raw bytes to the FIFO (frames of the test's choice); false when they do not fit. */
	bool push_fifo(const uint8_t *data, size_t len);
	/* Empties the FIFO (as the chip's flush command). */
	void flush_fifo();
	/* Whether the configuration upload completed and the chip runs. */
	bool initialised();
	/* Bytes of the last configuration upload and their content. */
	size_t uploaded_bytes() const;
	const uint8_t *uploaded_image() const { return _image; }
	/* Soft resets seen. */
	uint32_t soft_resets() const;

	void spi_select() override;
	void spi_exchange(const uint8_t *tx, uint8_t *rx, size_t len) override;
	void spi_deselect() override;

protected:
	void catch_up() override;
	uint8_t read_register(uint8_t reg) override;
	void write_register(uint8_t reg, uint8_t value) override;

private:
	enum class Init : uint8_t { none, pending, ok, error };

	void power_on();
	void advance(uint64_t now_us);
	uint32_t frame_period_us() const;
	void add_frame(const WorldState &w, uint64_t time_us);
	void append(const uint8_t *data, size_t len);
	void flush();

	uint8_t _fifo[kFifoSize] {};
	size_t _fifo_head{0};
	size_t _fifo_tail{0};
	uint64_t _last_frame_us{0};
	bool _running{false};

	int16_t _gyro[3] {};
	int16_t _accel[3] {};
	int16_t _temperature{0};
	uint16_t _fifo_length_latch{0};

	uint8_t _image[kConfigImageSize] {};
	size_t _uploaded{0};
	Init _init{Init::none};
	uint64_t _init_done_us{0};
	uint32_t _soft_resets{0};

	bool _spi_mode{false};
	bool _selection_wakes_spi{false};
	size_t _byte_index{0};
	bool _reading{false};
	uint8_t _pointer{0};
};

} // namespace sim
} // namespace vyr
