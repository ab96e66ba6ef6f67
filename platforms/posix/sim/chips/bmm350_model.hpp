/*
 * Model of the BMM350 three-axis magnetometer (I2C, address 0x14).
 *
 * Every read answers two dummy bytes before the registers. Registers: chip id 0x33, pad drive,
 * rate and averaging (bits 3..0 rate code 2..10 = 400..1.5625 Hz, bits 5..4 averaging; a
 * combination the rate does not allow flags AVG_OVWR), enabled axes, the power command (read
 * back as written), the power status (bits 7..5 the last mode: 5 after a flux-guide reset, 7
 * after a bit reset, else the command; PWR_NORMAL in normal mode), x, y, z and temperature
 * (24-bit, low byte first), the one-time-programmable memory (command, data, status), the
 * self-test setting and the soft reset (0xB6 to 0x7E).
 *
 * Normal mode converts at the rate; a forced measurement converts once and returns to suspend.
 * The counts are the chip maker's compensation inverted with this model's calibration (the
 * words of kOtp), so that the driver's compensation gives the world's field (microtesla) and
 * temperature back. A self-test setting adds 200 uT (positive or negative) to x or y.
 *
 * Test handle: the memory's words, a memory that never answers, the temperature counts held.
 */
#pragma once

#include "magnetometer_model.hpp"

#include <vyr/bus_model.h>

namespace vyr
{
namespace sim
{

class Bmm350Model : public I2CRegisterModel, public MagnetometerModel
{
public:
	static constexpr uint8_t kAddress = 0x14;
	static constexpr float kSelfTestResponse_ut = 200.f;

	Bmm350Model();

	int i2c_read(uint8_t *data, size_t len) override;

	void set_otp_word(int index, uint16_t word);
	uint16_t otp_word(int index) const;
	void set_otp_answers(bool answers);
	void hold_temperature_counts(int32_t counts);
	void set_self_test_response(float microtesla);

protected:
	void transaction_start() override { catch_up(); }
	void complete(bool fresh, uint32_t missed) override;
	uint8_t read_register(uint8_t reg) override;
	void write_register(uint8_t reg, uint8_t value) override;

private:
	void power_on();
	void pmu_command(uint8_t command);

	uint16_t _otp[32] {};
	bool _otp_powered{true};
	bool _otp_answers{true};
	bool _hold_temperature{false};
	int32_t _temperature_counts{0};
	float _self_test_response_ut{kSelfTestResponse_ut};
	uint8_t _mode{0};      // power-status mode bits
	bool _normal{false};
};

} // namespace sim
} // namespace vyr
