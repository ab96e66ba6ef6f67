/*
 * calstandin: a system test's stand-in for the commander's calibration commands, linked only into
 * the system tests' build of the firmware (added to its command table beside `standin`). It
 * starts the jobs of one worker thread as the commander would; the calibrations' texts go to the
 * console of the shell that started them.
 *
 *   calstandin start <job> [heading_deg]   gyro, mag, trim, accel, level, accel_quick, airspeed,
 *                                          esc, mag_quick, baro; "esc" is refused first, as the
 *                                          commander refuses it, while a battery is connected
 *   calstandin status                      "calibration: idle", "calibration: running" or
 *                                          "calibration: result <n>" (the result is taken then)
 */
#define MODULE_NAME "calstandin"

#include <modules/commander/esc_calibration.hpp>
#include <modules/commander/worker_thread.hpp>

#include <vyr/print.h>

#include <math.h>
#include <stdlib.h>
#include <string.h>

extern "C" int calstandin_main(int argc, char *argv[]);

namespace
{

WorkerThread *g_worker = nullptr;
orb_advert_t g_log_pub = nullptr;

struct Job {
	const char *name;
	WorkerThread::Request request;
};

const Job kJobs[] = {
	{"gyro", WorkerThread::Request::GyroCalibration},
	{"mag", WorkerThread::Request::MagCalibration},
	{"trim", WorkerThread::Request::RCTrimCalibration},
	{"accel", WorkerThread::Request::AccelCalibration},
	{"level", WorkerThread::Request::LevelCalibration},
	{"accel_quick", WorkerThread::Request::AccelCalibrationQuick},
	{"airspeed", WorkerThread::Request::AirspeedCalibration},
	{"esc", WorkerThread::Request::ESCCalibration},
	{"mag_quick", WorkerThread::Request::MagCalibrationQuick},
	{"baro", WorkerThread::Request::BaroCalibration},
};

int usage()
{
	vyr_printf("usage: calstandin start <job> [heading_deg] | status\n");
	return 1;
}

} // namespace

int calstandin_main(int argc, char *argv[])
{
	if (g_worker == nullptr) {
		g_worker = new WorkerThread();
	}

	if (argc >= 3 && strcmp(argv[1], "start") == 0) {
		for (const Job &job : kJobs) {
			if (strcmp(argv[2], job.name) != 0) {
				continue;
			}

			if (g_worker->isBusy()) {
				vyr_printf("calibration: busy\n");
				return 1;
			}

			if (job.request == WorkerThread::Request::ESCCalibration && !check_battery_disconnected(&g_log_pub)) {
				return 1;
			}

			if (job.request == WorkerThread::Request::MagCalibrationQuick) {
				const float heading_deg = argc >= 4 ? strtof(argv[3], nullptr) : 0.f;
				g_worker->setMagQuickData(heading_deg * static_cast<float>(M_PI) / 180.f, NAN, NAN);
			}

			g_worker->startTask(job.request);
			return 0;
		}

		return usage();
	}

	if (argc == 2 && strcmp(argv[1], "status") == 0) {
		if (g_worker->hasResult()) {
			vyr_printf("calibration: result %d\n", g_worker->getResultAndReset());

		} else {
			vyr_printf("calibration: %s\n", g_worker->isBusy() ? "running" : "idle");
		}

		return 0;
	}

	return usage();
}
