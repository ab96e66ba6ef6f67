// Runs one slow commander job at a time on a thread of its own. startTask() stores the request,
// marks the worker Running and spawns the thread; its entry turns a text argument back into the
// object's address and calls runJob(), which picks the job. The thread writes the result, then the
// Finished state, and getResultAndReset() joins the thread and returns the worker to Idle. The
// atomic state is what the two threads agree by, so the plain fields beside it must be written in
// that order.
#define MODULE_NAME "commander"

#include "worker_thread.hpp"
#include "accelerometer_calibration.hpp"
#include "airspeed_calibration.hpp"
#include "baro_calibration.hpp"
#include "calibration_routines.hpp"
#include "esc_calibration.hpp"
#include "gyro_calibration.hpp"
#include "level_calibration.hpp"
#include "mag_calibration.hpp"
#include "rc_calibration.hpp"

#include <lib/parameters/param.h>
#include <lib/parameters/param_persistence.h>
#include <vyr_common/log.h>
#include <vyr_platform_common/events.h>
#include <vyr_platform_common/shutdown.h>

#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>

namespace
{
constexpr int kThreadPriority = 50;
// Each job in runJob() runs on this one stack, so it has to be large enough for the deepest of
// them.
constexpr int kThreadStack = 4804;
}

// The thread works on this object through its raw address, so the memory must not go away while a
// job runs. The wait has no time limit.
WorkerThread::~WorkerThread()
{
	if (_state.load() == static_cast<int>(State::Running)) {
		const int ret = vyr_task_wait(_thread_handle, nullptr, UINT64_MAX);

		if (ret != 0) {
			VYR_ERR("join failed: %d", ret);
		}
	}
}

void WorkerThread::startTask(Request request)
{
	if (isBusy()) {
		return;
	}

	// Written while no job thread exists, so runJob() can read it without a lock.
	_request = request;
	// Running before the thread exists: a job that ends at once is never overwritten.
	_state.store(static_cast<int>(State::Running));

	// The object's address travels as hexadecimal text because a task takes only strings. A 64-bit
	// address needs 16 digits and the terminator, 17 of the 24 bytes.
	char arg[24];
	snprintf(arg, sizeof(arg), "%" PRIxPTR, reinterpret_cast<uintptr_t>(this));
	char *const argv[] = {arg, nullptr};
	const vyr_task_t id = _spawn("commander_low_prio", SCHED_DEFAULT, kThreadPriority, kThreadStack,
				     threadEntryTrampoline, argv);

	// No thread will ever report, so the job is finished here with the negative code as its
	// result. The handle is still -1, which makes getResultAndReset() skip the wait.
	if (id < 0) {
		VYR_ERR("Failed to start thread (%i)", id);
		_ret_value = id;
		_state.store(static_cast<int>(State::Finished));
		return;
	}

	_thread_handle = id;
}

// Call it once hasResult() is true: the result is copied before the state is looked at here. In
// another state nothing is reset.
int WorkerThread::getResultAndReset()
{
	const int ret = _ret_value;

	if (_state.load() == static_cast<int>(State::Finished)) {
		// The thread has ended its job; let its task record go.
		if (_thread_handle > 0) {
			vyr_task_wait(_thread_handle, nullptr, UINT64_MAX);
			// Forgetting the handle matters for the next job: if its thread cannot be created,
			// there must be no old handle left to wait for.
			_thread_handle = -1;
		}

		_state.store(static_cast<int>(State::Idle));
	}

	return ret;
}

// The job reads these fields from its own thread without a lock, so they may change only while the
// worker is idle.
void WorkerThread::setMagQuickData(float heading_rad, float lat, float lon)
{
	_heading_radians = heading_rad;
	_latitude = lat;
	_longitude = lon;
}

int WorkerThread::threadEntryTrampoline(int argc, char *argv[])
{
	if (argc < 2) {
		return 1;
	}

	// Base 16 matches the PRIxPTR text written by startTask(), and argv[1] is the first string
	// passed to the spawn call.
	reinterpret_cast<WorkerThread *>(strtoull(argv[1], nullptr, 16))->threadEntry();
	return 0;
}

void WorkerThread::threadEntry()
{
	vyr_task_set_name("commander_low_prio");
	_ret_value = runJob();
	// After the result: the commander reads the state before the result.
	_state.store(static_cast<int>(State::Finished));
}

int WorkerThread::runJob()
{
	switch (_request) {
	case Request::GyroCalibration:
		return do_gyro_calibration(&_mavlink_log_pub);

	case Request::MagCalibration:
		return do_mag_calibration(&_mavlink_log_pub);

	case Request::RCTrimCalibration:
		return do_trim_calibration(&_mavlink_log_pub);

	case Request::AccelCalibration:
		return do_accel_calibration(&_mavlink_log_pub);

	case Request::LevelCalibration:
		return do_level_calibration(&_mavlink_log_pub);

	case Request::AccelCalibrationQuick:
		return do_accel_calibration_quick(&_mavlink_log_pub);

	case Request::AirspeedCalibration:
		return do_airspeed_calibration(&_mavlink_log_pub);

	case Request::ESCCalibration:
		return do_esc_calibration(&_mavlink_log_pub);

	case Request::MagCalibrationQuick:
		return do_mag_calibration_quick(&_mavlink_log_pub, _heading_radians, _latitude, _longitude);

	case Request::BaroCalibration:
		return do_baro_calibration(&_mavlink_log_pub);

	case Request::ParamLoadDefault: {
			const int ret = param_load_default();

			if (ret != 0) {
				calibration_log_critical(&_mavlink_log_pub, "Error loading settings\t");
				/* EVENT
				 * Loading the saved parameters failed.
				 */
				events::send(events::ID("commander_load_param_failed"), events::LogLevel::Critical, "Error loading settings");
			}

			return ret;
		}

	case Request::ParamSaveDefault: {
			const int ret = param_save_default(true);

			if (ret != 0) {
				calibration_log_critical(&_mavlink_log_pub, "Error saving settings\t");
				/* EVENT
				 * Saving the parameters failed.
				 */
				events::send(events::ID("commander_save_param_failed"), events::LogLevel::Critical, "Error saving settings");
			}

			return ret;
		}

	case Request::ParamResetAll:
		param_reset_all();
		return 0;

	case Request::ParamResetSensorFactory: {
			// The trailing asterisk makes each entry a name pattern, so one entry covers the
			// numbered slots of that sensor, such as CAL_ACC0_XOFF.
			const char *const reset_cal[] = {"CAL_ACC*", "CAL_GYRO*", "CAL_MAG*"};
			param_reset_specific(reset_cal, sizeof(reset_cal) / sizeof(reset_cal[0]));
			const int ret = param_save_default(true);
			// The new calibration slots are read at start-up: reboot whatever the save said.
			vyr_reboot_request(REBOOT_REQUEST, 400000);
			return ret;
		}

	case Request::ParamResetAllConfig: {
			// Flight statistics survive a configuration reset.
			const char *const exclude_list[] = {"LND_FLIGHT_T_HI", "LND_FLIGHT_T_LO", "COM_FLIGHT_UUID"};
			param_reset_excludes(exclude_list, sizeof(exclude_list) / sizeof(exclude_list[0]));
			return 0;
		}
	}

	// Reached only by a value that is none of the enumerators, since each of them returns from its
	// own case.
	return -1;
}
