/*
 * The ICM20948's magnetometer through the chip's I2C master.
 */
#include "ICM20948_AK09916.hpp"

#include "ICM20948.hpp"

#include <vyr/print.h>

namespace ak = AKM_AK09916;

namespace
{

// What the master reads from ST1 onward: status, field, temperature slot, status 2.
struct TransferBuffer {
	uint8_t ST1;
	uint8_t HXL;
	uint8_t HXH;
	uint8_t HYL;
	uint8_t HYH;
	uint8_t HZL;
	uint8_t HZH;
	uint8_t TMPS;
	uint8_t ST2;
};
// The buffer is filled as raw bytes and its size is also the length requested from the master, so
// padding or an extra field would shift every value after it.
static_assert(sizeof(TransferBuffer) == 9, "9 bytes from ST1");

constexpr uint8_t kAddress = ak::I2C_ADDRESS_DEFAULT;

} // namespace

ICM20948_AK09916::ICM20948_AK09916(ICM20948 &icm20948, enum Rotation rotation) :
	ScheduledWorkItem("icm20948_ak09916", icm20948),
	_icm20948(icm20948),
	_vyr_mag(icm20948.get_device_id(), rotation)
{
	// Only the type byte of the IMU's device id changes, so the magnetometer keeps the IMU's place
	// on the bus.
	_vyr_mag.set_device_type(ak::DEVTYPE);
	// One gauss is 100 uT, so 200 counts are 30 uT or 0.3 gauss.
	_vyr_mag.set_scale(0.0015f); // 0.15 uT per count, in gauss
}

ICM20948_AK09916::~ICM20948_AK09916()
{
	// Run() uses both counters, so the work item is shut down before they are freed.
	Deinit();
	perf_free(_bad_transfer_perf);
	perf_free(_magnetic_sensor_overflow_perf);
}

void ICM20948_AK09916::Reset()
{
	_state = STATE::RESET;
	// Drops the 20 ms interval left from READ, which would otherwise cut short the waits of the
	// reset sequence.
	ScheduleClear();
	ScheduleNow();
}

void ICM20948_AK09916::PrintInfo()
{
	perf_print_counter(_bad_transfer_perf);
	perf_print_counter(_magnetic_sensor_overflow_perf);
}

void ICM20948_AK09916::Run()
{
	const hrt_abstime now = hrt_absolute_time();

	switch (_state) {
	case STATE::RESET:
		_icm20948.I2CSlaveRegisterWrite(kAddress, static_cast<uint8_t>(ak::Register::CNTL3), ak::SRST);
		_failure_count = 0;
		_reset_timestamp = now;
		_state = STATE::READ_WHO_AM_I;
		ScheduleDelayed(100000);
		break;

	case STATE::READ_WHO_AM_I:
		// The master fetches the byte by itself, so the answer is picked up one state later, after
		// 100 ms.
		_icm20948.I2CSlaveExternalSensorDataEnable(kAddress, static_cast<uint8_t>(ak::Register::WIA1), 1);
		_state = STATE::WAIT_FOR_RESET;
		ScheduleDelayed(100000);
		break;

	case STATE::WAIT_FOR_RESET: {
			// Zero does not match the identity, so a read that delivers nothing leads to another
			// try.
			uint8_t wia1 = 0;
			_icm20948.I2CSlaveExternalSensorDataRead(&wia1, 1);

			if (wia1 == ak::Company_ID) {
				// Continuous measurement at 50 Hz.
				_icm20948.I2CSlaveRegisterWrite(kAddress, static_cast<uint8_t>(ak::Register::CNTL2), ak::MODE3);
				_state = STATE::READ;
				ScheduleOnInterval(20000, 100000);

			} else if (now - _reset_timestamp > 1000000) {
				_state = STATE::RESET;
				ScheduleDelayed(1000000);

			} else {
				ScheduleDelayed(100000);
			}
		}

		break;

	case STATE::READ: {
			const hrt_abstime timestamp_sample = now;
			TransferBuffer buffer{};
			const bool read = _icm20948.I2CSlaveExternalSensorDataRead(reinterpret_cast<uint8_t *>(&buffer), sizeof(buffer));
			bool success = false;

			// A sample counts only if the transfer worked, the field did not overflow and the data
			// is new.
			if (read && !(buffer.ST2 & ak::HOFL) && (buffer.ST1 & ak::DRDY)) {
				// The high byte comes second in the block: HXL 0x38 and HXH 0xFF give 0xFF38,
				// which is -200.
				const int16_t x = static_cast<int16_t>(buffer.HXH << 8 | buffer.HXL);
				const int16_t y = static_cast<int16_t>(buffer.HYH << 8 | buffer.HYL);
				const int16_t z = static_cast<int16_t>(buffer.HZH << 8 | buffer.HZL);
				_vyr_mag.set_error_count(perf_event_count(_bad_transfer_perf) + perf_event_count(_magnetic_sensor_overflow_perf));
				_vyr_mag.update(timestamp_sample, x, y, z);
				success = true;

				if (_failure_count > 0) {
					_failure_count--;
				}

			} else {
				if (buffer.ST2 & ak::HOFL) {
					perf_count(_magnetic_sensor_overflow_perf);
				}
			}

			if (!success) {
				perf_count(_bad_transfer_perf);
				_failure_count++;

				// Good samples take back one failure each, so an occasional bad one is forgiven;
				// from zero, eleven bad runs in a row, about 220 ms, lead to a reset.
				if (_failure_count > 10) {
					Reset();
					return;
				}
			}

			// Keep the master reading the whole block from ST1.
			_icm20948.I2CSlaveExternalSensorDataEnable(kAddress, static_cast<uint8_t>(ak::Register::ST1), sizeof(TransferBuffer));
		}

		break;
	}
}
