/*
 * ll40ls: LidarLite laser range finders (v3, v3HP, v4) on I2C.
 *
 * Probes 0x62, then 0x42, and tells the model by its version registers. Every 10 ms it either
 * asks for a measurement or collects the one asked for 10 ms before, and publishes
 * distance_sensor through VyrRangefinder (device type 0x70, 0.05 to 25 m; 35 m for a v3 with a
 * unit id, 10 m for a v4; field of view 0.008 rad; orientation from -R, downward by default).
 * Quality comes from the signal strength (v3, v3HP) and the peak (v3); the v4 gives none.
 *
 * Runs on the work queue of its I2C bus. Every tenth communication error, and twenty zero
 * distances in a row, reset the sensor. `regdump` prints the registers 0x00 to 0x67.
 */
#pragma once

#include <drivers/drv_hrt.h>
#include <lib/drivers/device/I2C.hpp>
#include <lib/drivers/i2c_spi_buses/i2c_spi_buses.h>
#include <lib/drivers/rangefinder/VyrRangefinder.hpp>
#include <lib/perf/perf_counter.h>
#include <vyr_common/atomic.h>

#include <stdint.h>

static constexpr uint8_t LL40LS_SIG_COUNT_VAL_MAX = 0xFF;
static constexpr uint8_t LL40LS_MSRREG_ACQUIRE = 0x04;
static constexpr uint8_t LL40LS_MSRREG_RESET = 0x00;

class LidarLiteI2C : public device::I2C, public I2CSPIDriver<LidarLiteI2C>
{
public:
	static constexpr uint8_t DEVTYPE = 0x70;
	static constexpr uint8_t DEFAULT_ADDRESS = 0x62;
	static constexpr uint8_t ALTERNATE_ADDRESS = 0x42;
	static constexpr int DEFAULT_FREQUENCY = 100000;
	static constexpr uint32_t kCycleUs = 10000;

	enum class Model : uint8_t {
		Generic = 0,
		v3hp = 1,
		v4 = 2,
	};

	explicit LidarLiteI2C(const I2CSPIDriverConfig &config);
	~LidarLiteI2C() override;

	static void print_usage();

	int init() override;
	void print_status() override;
	void custom_method(const BusCLIArguments &cli) override;
	void RunImpl();

private:
	int probe() override;
	int probe_address();
	int read_register(uint8_t reg, uint8_t &value);
	int write_register(uint8_t reg, uint8_t value);
	int measure();
	int collect();
	int8_t quality(float distance_m, bool *ok);
	void count_comms_error();
	void reset_sensor();
	void print_registers();

	bool _collect_phase{false};
	vyr::atomic<bool> _pause_measurements{false};
	Model _model{Model::Generic};
	uint8_t _hw_version{0};
	uint8_t _sw_version{0};
	uint32_t _unit_id{0};
	uint16_t _zero_counter{0};
	hrt_abstime _acquire_time_usec{0};
	VyrRangefinder _vyr_rangefinder;
	perf_counter_t _sample_perf{perf_alloc(PC_ELAPSED, "ll40ls: read")};
	perf_counter_t _comms_errors{perf_alloc(PC_COUNT, "ll40ls: comms errors")};
	perf_counter_t _sensor_resets{perf_alloc(PC_COUNT, "ll40ls: resets")};
	perf_counter_t _sensor_zero_resets{perf_alloc(PC_COUNT, "ll40ls: zero resets")};
};
