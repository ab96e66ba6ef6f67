/*
 * TableDrivenMagnetometer<T>: the state machine shared by the magnetometers that are reset,
 * configured through their register table and then read on a timer (IST8310, IST8308, AK09916,
 * QMC5883L, QMC5883P).
 *
 *   RESET           soft reset (T::WriteReset), counted; the reset time and failure score start
 *   WAIT_FOR_RESET  until T::ResetComplete(): the chip's identity and its reset bit
 *   CONFIGURE       T::Configure(): the table written and checked, the publisher's scale
 *   MEASURE         (single-measurement chips) the first measurement started
 *   READ            T::Read(now) every read interval: one sample published, or a failure; then
 *                   the failure score and the round-robin register check (RegisterTableDevice)
 *
 * A reset that does not complete, or a configuration that keeps failing, starts over after
 * give_up_us (optionally with an error line). T provides WriteReset(), ResetComplete(),
 * Configure(), Read(now) and, for single-measurement chips, StartMeasurement(); it calls
 * RunMachine() from its RunImpl().
 */
#pragma once

#include "RegisterTableDevice.hpp"

#include <lib/drivers/i2c_spi_buses/i2c_spi_buses.h>
#include <vyr_common/log.h>

struct TableMachineTiming {
	uint32_t reset_us;         // from the reset command to the first look at the chip
	uint32_t wait_us;          // between looks while the reset completes
	uint32_t configure_us;     // from the completed reset to the configuration
	hrt_abstime give_up_us;    // a reset or configuration older than this starts over
	bool log_give_up;          // with "Reset failed, retrying" / "Configure failed, resetting"
	uint32_t read_interval_us;
	bool single_measurement;   // each read starts the next measurement
};

template<class T>
class TableDrivenMagnetometer : public RegisterTableDevice, public I2CSPIDriver<T>
{
public:
	void print_status() override
	{
		I2CSPIDriverBase::print_status();
		perf_print_counter(_reset_perf);
		perf_print_counter(_bad_register_perf);
		perf_print_counter(_bad_transfer_perf);
	}

protected:
	TableDrivenMagnetometer(const I2CSPIDriverConfig &config, const TableMachineTiming &timing,
				const register_config_t *table, uint8_t size, const char *reset_name,
				const char *bad_register_name, const char *bad_transfer_name) :
		RegisterTableDevice(config, table, size, bad_register_name, bad_transfer_name),
		I2CSPIDriver<T>(config),
		_timing(timing),
		_reset_perf(perf_alloc(PC_COUNT, reset_name))
	{
	}

	~TableDrivenMagnetometer() override
	{
		perf_free(_reset_perf);
	}

	bool Reset() override
	{
		_state = STATE::RESET;
		this->ScheduleClear();
		this->ScheduleNow();
		return true;
	}

	void RunMachine()
	{
		T &chip = *static_cast<T *>(this);
		const hrt_abstime now = hrt_absolute_time();

		switch (_state) {
		case STATE::RESET:
			perf_count(_reset_perf);
			chip.WriteReset();
			_reset_timestamp = now;
			_failure_count = 0;
			_state = STATE::WAIT_FOR_RESET;
			this->ScheduleDelayed(_timing.reset_us);
			break;

		case STATE::WAIT_FOR_RESET:
			if (chip.ResetComplete()) {
				_state = STATE::CONFIGURE;
				this->ScheduleDelayed(_timing.configure_us);

			} else if (now - _reset_timestamp > _timing.give_up_us) {
				GiveUp("Reset failed, retrying");

			} else {
				this->ScheduleDelayed(_timing.wait_us);
			}

			break;

		case STATE::CONFIGURE:
			if (chip.Configure()) {
				if (_timing.single_measurement) {
					_state = STATE::MEASURE;
					this->ScheduleDelayed(_timing.read_interval_us);

				} else {
					_state = STATE::READ;
					this->ScheduleOnInterval(_timing.read_interval_us, _timing.read_interval_us);
				}

			} else if (now - _reset_timestamp > _timing.give_up_us) {
				GiveUp("Configure failed, resetting");

			} else {
				this->ScheduleDelayed(100000);
			}

			break;

		case STATE::MEASURE:
			chip.StartMeasurement();
			_state = STATE::READ;
			this->ScheduleDelayed(_timing.read_interval_us);
			break;

		case STATE::READ:
			if (!ReadDone(chip.Read(now), now)) {
				Reset();
				return;
			}

			if (_timing.single_measurement) {
				chip.StartMeasurement();
				this->ScheduleDelayed(_timing.read_interval_us);
			}

			break;
		}
	}

	/* Chips that measure continuously have nothing to start. */
	void StartMeasurement() {}

	perf_counter_t reset_perf() const { return _reset_perf; }

private:
	void GiveUp(const char *message)
	{
		if (_timing.log_give_up) {
			vyr_log_modulename(VYR_LOG_LEVEL_ERROR, this->_name, "%s", message);
			Reset();

		} else {
			_state = STATE::RESET;
			this->ScheduleDelayed(100000);
		}
	}

	const TableMachineTiming _timing;
	perf_counter_t _reset_perf;

	enum class STATE : uint8_t {
		RESET,
		WAIT_FOR_RESET,
		CONFIGURE,
		MEASURE,
		READ,
	} _state{STATE::RESET};
};
