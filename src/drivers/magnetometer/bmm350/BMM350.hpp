/*
 * bmm350: driver of the BMM350 magnetometer on I2C.
 *
 * Owns one chip at one address. After a soft reset it reads the chip's calibration from its
 * one-time-programmable memory, runs a flux-guide reset and a bit reset, checks the chip with a
 * four-step self test in forced measurements, then configures the output data rate, averaging
 * and pad drive of its parameters (BMM350_ODR, BMM350_AVG, BMM350_DRIVE; they take effect at
 * the next configuration) and reads the chip at that rate, compensating each sample and
 * publishing sensor_mag through VyrMagnetometer in gauss (0.01 per microtesla) with the chip's
 * temperature, in the board frame (-R).
 *
 * Runs on the work queue of its I2C bus; parameter updates are looked at once a second from its
 * own runs. A failed self-test step, command or configuration goes back to the soft reset; a
 * failed read is counted and nothing more.
 */
#pragma once

#include "Bosch_BMM350_registers.hpp"

#include <drivers/drv_hrt.h>
#include <lib/drivers/device/I2C.hpp>
#include <lib/drivers/i2c_spi_buses/i2c_spi_buses.h>
#include <lib/drivers/magnetometer/VyrMagnetometer.hpp>
#include <lib/perf/perf_counter.h>
#include <vEDO/SubscriptionInterval.hpp>
#include <vEDO/topics/parameter_update.h>
#include <vyr_platform_common/module_params.h>

class BMM350 : public device::I2C, public I2CSPIDriver<BMM350>, public ModuleParams
{
public:
	explicit BMM350(const I2CSPIDriverConfig &config);
	~BMM350() override;

	static void print_usage();

	void RunImpl();

	int init() override;
	void print_status() override;

	/* The output data rate period of the rate setting now (5 ms outside the chip's rates). */
	uint32_t OutputDataRatePeriod() const;

	/* Refreshes the parameter members, then the settings they give. */
	void updateParams() override;

private:
	int probe() override;
	bool Reset();

	int RegisterRead(Bosch_BMM350::Register reg, uint8_t *value);
	int RegisterWrite(Bosch_BMM350::Register reg, uint8_t value);
	int ReadOTPWord(uint8_t addr, uint16_t *word);
	int ReadOutRawData(float out[4]);
	int UpdateMagOffsets();
	int Configure();
	void ParametersUpdate(bool force);
	void UpdateMagParams();

	VyrMagnetometer _vyr_mag;

	perf_counter_t _reset_perf{perf_alloc(PC_COUNT, "bmm350: reset")};
	perf_counter_t _bad_read_perf{perf_alloc(PC_COUNT, "bmm350: bad read")};
	perf_counter_t _self_test_failed_perf{perf_alloc(PC_COUNT, "bmm350: self test failed")};

	hrt_abstime _reset_timestamp{0};

	Bosch_BMM350::mag_compensate_vals _mag_comp_vals{};
	float _initial_self_test_values[4] {};

	uint8_t _mag_odr_mode{Bosch_BMM350::ODR_200HZ};
	uint8_t _mag_avg_mode{Bosch_BMM350::AVG_2};
	uint8_t _mag_pad_drive{7};

	// Microtesla per count of x, y and z, degC per count of the temperature.
	static constexpr float BXY_SENS = 14.55f;
	static constexpr float BZ_SENS = 9.0f;
	static constexpr float TEMP_SENS = 0.00204f;
	static constexpr float INA_XY_GAIN_TRT = 19.46f;
	static constexpr float INA_Z_GAIN_TRT = 31.0f;
	static constexpr float ADC_GAIN = 1.f / 1.5f;
	static constexpr float LUT_GAIN = 0.714607238769531f;
	static constexpr float POWER = 1000000.f / 1048576.f;
	const float lsb_to_utc_degc[4] {
		POWER / (BXY_SENS * INA_XY_GAIN_TRT * ADC_GAIN * LUT_GAIN),
		POWER / (BXY_SENS * INA_XY_GAIN_TRT * ADC_GAIN * LUT_GAIN),
		POWER / (BZ_SENS * INA_Z_GAIN_TRT * ADC_GAIN * LUT_GAIN),
		1.f / (TEMP_SENS * ADC_GAIN * LUT_GAIN * 1048576.f),
	};

	enum class STATE : uint8_t {
		RESET = 0,
		WAIT_FOR_RESET = 1,
		FGR = 2,
		BR = 3,
		AFTER_RESET = 4,
		MEASURE_FORCED = 5,
		SELF_TEST_CHECK = 6,
		CONFIGURE = 7,
		READ = 8,
	} _state{STATE::RESET};

	enum class SELF_TEST_STATE : uint8_t {
		INIT = 0,
		POS_X = 1,
		NEG_X = 2,
		POS_Y = 3,
		NEG_Y = 4,
	} _self_test_state{SELF_TEST_STATE::INIT};

	DEFINE_PARAMETERS(
		(ParamInt<vyr::params::BMM350_ODR>) _param_bmm350_odr,
		(ParamInt<vyr::params::BMM350_AVG>) _param_bmm350_avg,
		(ParamInt<vyr::params::BMM350_DRIVE>) _param_bmm350_drive
	)

	vEDO::SubscriptionInterval _parameter_update_sub{ORB_ID(parameter_update), 1000000};
};
