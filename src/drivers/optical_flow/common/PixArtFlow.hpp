/*
 * What the PixArt optical-flow drivers on SPI (paw3902, paa3905) share: the chip's reset,
 * configuration and read state machine, register access with the chip's minimum gaps, the
 * motion interrupt, validity and false-motion rules, and the sensor_optical_flow publication
 * (pixel flow in radians in the board frame, turned by the -Y yaw; the frame time and mode of the
 * lighting mode; 7.4 rad/s at most, from 0.08 m up).
 *
 * The chip drivers give their identity, burst layout, configuration sequences, false-motion
 * thresholds and how the lighting mode changes (the PAW3902's driver decides it from the
 * exposure, the PAA3905 reports its own).
 *
 * Runs on the work queue of its SPI bus; the motion-interrupt handler only stores the time and
 * queues the item.
 */
#pragma once

#include <drivers/drv_hrt.h>
#include <lib/drivers/device/SPI.hpp>
#include <lib/drivers/i2c_spi_buses/bus_sensor_command.hpp>
#include <lib/drivers/i2c_spi_buses/i2c_spi_buses.h>
#include <lib/perf/perf_counter.h>
#include <matrix/math.hpp>
#include <vEDO/PublicationMulti.hpp>
#include <vEDO/topics/sensor_optical_flow.h>
#include <vyr_common/atomic.h>

#include <new>
#include <stdint.h>

class PixArtFlow : public device::SPI, public I2CSPIDriver<PixArtFlow>
{
public:
	enum class STATE : uint8_t {
		RESET = 0,
		WAIT_FOR_RESET = 1,
		CONFIGURE = 2,
		READ = 3,
	};

	enum class Mode : uint8_t {
		Bright = 0,
		LowLight = 1,
		SuperLowLight = 2,
	};

	static constexpr uint32_t SAMPLE_INTERVAL_MODE_0 = 7936;
	static constexpr uint32_t SAMPLE_INTERVAL_MODE_1 = 7936;
	static constexpr uint32_t SAMPLE_INTERVAL_MODE_2 = 20000;
	static constexpr uint32_t SPI_SPEED = 2 * 1000 * 1000;
	static constexpr uint32_t TIME_TSWW_us = 11;
	static constexpr uint32_t TIME_TSWR_us = 6;
	static constexpr uint32_t TIME_TSRW_TSRR_us = 2;
	static constexpr uint32_t TIME_TSRAD_us = 2;
	static constexpr uint32_t kBackupScheduleIntervalUs = 20000;
	static constexpr float kRadPerCount = 0.0021319448f;

	/* What tells the chips apart. */
	struct Chip {
		const char *name;
		uint8_t product_id;
		uint8_t revision_id;
		uint8_t product_id_inverse;
		uint8_t burst_length;     // bytes after the Motion_Burst command
		uint32_t false_motion_shutter[3]; // per mode: shutter above which a poor SQUAL is false motion
		bool super_low_light_at_or_above; // super low light: shutter at or above its limit
	};

	~PixArtFlow() override;

	int init() override;
	void print_status() override;
	void RunImpl();

	/* module_start of chip driver T: constructs a T on the bus's queue and runs its init(). */
	template<class T>
	static int start_chip(const BusCLIArguments &cli, BusInstanceIterator &iterator)
	{
		return I2CSPIDriverBase::module_start(cli, iterator, &T::print_usage, &instantiate_chip<T>);
	}

	/* The shell command of chip driver T: external SPI bus, own option -Y. */
	template<class T>
	static constexpr BusSensorCommand command(const char *name, uint16_t devtype)
	{
		return BusSensorCommand{
			name, "optical_flow", false, true, 0, SPI_SPEED, SPIDEV_MODE3, 0, devtype, 0, -1, nullptr,
			"Y:", yaw_option, nullptr, yaw_usage, start_chip<T>,
		};
	}

	/* -Y: a yaw of 0..359 degrees into cli.custom1 (-1 = none). */
	static bool yaw_option(BusCLIArguments &cli, int letter, const char *value);
	static void yaw_usage();

protected:

	struct Burst {
		uint8_t motion;
		uint8_t observation;
		int16_t delta_x;
		int16_t delta_y;
		uint8_t squal;
		uint8_t raw_data_sum;
		uint32_t shutter;
	};

	PixArtFlow(const I2CSPIDriverConfig &config, const Chip &chip);

	/* Register access with the chip's minimum gaps. */
	void RegisterWrite(uint8_t reg, uint8_t data);
	uint8_t RegisterRead(uint8_t reg);
	void RegisterWriteSequence(const uint8_t (*sequence)[2], unsigned count);

	void Reset();
	/* Takes the mode and its polling interval, and counts the change. */
	void set_mode(Mode mode);

	/* The chip's own parts. */
	virtual void Configure() = 0;
	virtual void ResetCounters() {}
	virtual void ParseBurst(const uint8_t *raw, Burst &burst) const = 0;
	/* After the raw-data check: false ends the run (the chip was reset). valid may be cleared. */
	virtual bool CheckChip(const Burst &burst, bool &valid) { (void)burst; (void)valid; return true; }
	/* After the false-motion rule: may change the mode (and reset); valid may be cleared. */
	virtual void UpdateMode(const Burst &burst, bool &valid) { (void)burst; (void)valid; }

	void exit_and_cleanup() override;

	const Chip &_chip;
	STATE _state{STATE::RESET};
	vEDO::PublicationMulti<sensor_optical_flow_s> _sensor_optical_flow_pub{ORB_ID(sensor_optical_flow)};
	const uint32_t _drdy_gpio;
	matrix::Dcmf _rotation;
	perf_counter_t _bad_register_perf;
	perf_counter_t _bad_transfer_perf;
	perf_counter_t _reset_perf;
	perf_counter_t _false_motion_perf;
	perf_counter_t _mode_change_bright_perf;
	perf_counter_t _mode_change_low_light_perf;
	perf_counter_t _mode_change_super_low_light_perf;
	perf_counter_t _no_motion_interrupt_perf{nullptr};
	hrt_abstime _reset_timestamp{0};
	hrt_abstime _last_publish{0};
	hrt_abstime _last_motion{0};
	int16_t _delta_x_raw_prev{0};
	int16_t _delta_y_raw_prev{0};
	uint32_t _shutter_prev{0};
	uint8_t _quality_prev{0};
	uint8_t _raw_data_sum_prev{0};
	int32_t _failure_count{0};
	int32_t _discard_reading{0};
	vyr::atomic<hrt_abstime> _drdy_timestamp_sample{0};
	bool _motion_interrupt_enabled{false};
	uint32_t _scheduled_interval_us{3968};
	Mode _mode{Mode::LowLight};
	hrt_abstime _last_write_time{0};
	hrt_abstime _last_read_time{0};

private:
	template<class T>
	static I2CSPIDriverBase *instantiate_chip(const I2CSPIDriverConfig &config, int runtime_instance)
	{
		(void)runtime_instance;
		T *instance = new (std::nothrow) T(config);

		if (instance == nullptr) {
			i2c_spi_report_alloc_failure();
			return nullptr;
		}

		if (instance->init() != 0) {
			delete instance;
			return nullptr;
		}

		return instance;
	}

	int probe() override;
	static int DataReadyInterruptCallback(int irq, void *context, void *arg);
	void DataReady();
	bool DataReadyInterruptConfigure();
	bool DataReadyInterruptDisable();
	void ReadCycle(hrt_abstime now);
	void Publish(const Burst &burst, hrt_abstime timestamp_sample, bool zero, uint8_t quality);
	perf_counter_t mode_change_perf(Mode mode) const;

	char _perf_names[8][48] {};
};
