/*
 * sdp3x: driver of the SDP31, SDP32 and SDP33 differential-pressure (airspeed) sensors on I2C.
 *
 * Owns one chip. It starts the chip's continuous measurement, reads the scale factor once (which
 * tells the variant and its device type), then reads the latest result every 10 ms on the work
 * queue of its bus and publishes on differential_pressure (Pa, degC; the sign turned by
 * SENS_DPRES_REV). Every word is checked against its CRC-8; a reply with a bad checksum is
 * dropped. A failed read sends the driver back to configuring the chip. Failures count
 * "sdp3x: communication errors" (the published error count). With -k the driver starts even
 * without a chip and keeps configuring it every 300 ms until one answers.
 */
#pragma once

#include "../DifferentialPressurePublisher.hpp"

#include <drivers/drv_hrt.h>
#include <lib/drivers/device/I2C.hpp>
#include <lib/drivers/i2c_spi_buses/i2c_spi_buses.h>
#include <lib/perf/perf_counter.h>

class SDP3X : public device::I2C, public I2CSPIDriver<SDP3X>
{
public:
	static constexpr uint8_t DEVTYPE_SDP31 = 0x4A;
	static constexpr uint8_t DEVTYPE_SDP32 = 0x4B;
	static constexpr uint8_t DEVTYPE_SDP33 = 0x4C;
	static constexpr uint8_t I2C_ADDRESS_DEFAULT = 0x21;
	static constexpr uint32_t I2C_SPEED = 100 * 1000;

	explicit SDP3X(const I2CSPIDriverConfig &config);
	~SDP3X() override;

	static void print_usage();

	int init() override;
	void print_status() override;

	void RunImpl();

	/* CRC-8 of one 16-bit word as the chip sends it (polynomial 0x31, start 0xFF). */
	static uint8_t crc(uint8_t high, uint8_t low);

private:
	enum class State : uint8_t {
		RequireConfig = 0,
		Configuring = 1,
		Running = 2,
	};

	static constexpr uint16_t SDP3X_CONT_MEAS_STOP = 0x3FF9;
	static constexpr uint16_t SDP3X_CONT_MEAS_AVG_MODE = 0x3615;

	int probe() override;

	int write_command(uint16_t command);
	bool configure();
	/* 0, -EIO (the read failed) or -EAGAIN (a bad checksum); each counted. */
	int read_scale();
	int collect();

	uint16_t _scale{0};
	const bool _keep_retrying;
	State _state{State::RequireConfig};

	DifferentialPressurePublisher _differential_pressure_pub;

	perf_counter_t _sample_perf;
	perf_counter_t _comms_errors;
};
