/*
 * WorkerThread: the commander's low-priority worker ("commander_low_prio", priority 50) for jobs
 * that take seconds to minutes and block while they wait for the operator: the sensor
 * calibrations, ESC calibration and the parameter-storage jobs. One job at a time.
 *
 * Used from the commander's task only: startTask() starts a job when the worker is idle,
 * hasResult() tells when it has finished, getResultAndReset() takes its result and makes the
 * worker idle again. The job's operator texts go out through the worker's own mavlink_log
 * handle; the job never touches the commander's state.
 */
#pragma once

#include <vEDO/vEDO.h>
#include <vyr/tasks.h>

#include <atomic>

class WorkerThread
{
public:
	enum class Request {
		GyroCalibration = 0,
		MagCalibration = 1,
		RCTrimCalibration = 2,
		AccelCalibration = 3,
		LevelCalibration = 4,
		AccelCalibrationQuick = 5,
		AirspeedCalibration = 6,
		ESCCalibration = 7,
		MagCalibrationQuick = 8,
		BaroCalibration = 9,
		ParamLoadDefault = 10,
		ParamSaveDefault = 11,
		ParamResetAll = 12,
		ParamResetSensorFactory = 13,
		ParamResetAllConfig = 14,
	};

	/* How the worker's thread is created (vyr_task_spawn_cmd's form); tests pass their own. */
	using SpawnFunction = vyr_task_t (*)(const char *name, int scheduler, int priority, int stack_size,
					     vyr_main_t entry, char *const argv[]);

	explicit WorkerThread(SpawnFunction spawn = vyr_task_spawn_cmd) : _spawn(spawn) {}

	/* Waits for a running job to end (a calibration ends by its own time-outs). */
	~WorkerThread();

	WorkerThread(const WorkerThread &) = delete;
	WorkerThread &operator=(const WorkerThread &) = delete;

	/* Starts the job; ignored unless idle. A thread that cannot be created finishes the job at
	 * once with the creation error as its result ("Failed to start thread (%i)"). */
	void startTask(Request request);

	bool isBusy() const { return _state.load() != static_cast<int>(State::Idle); }
	bool hasResult() const { return _state.load() == static_cast<int>(State::Finished); }

	/* The finished job's result (0 success, otherwise the job's error); the worker is idle after. */
	int getResultAndReset();

	/* The inputs of MagCalibrationQuick: heading (rad), latitude and longitude (degrees; NaN:
	 * take them from the GNSS receiver). Set before starting that job. */
	void setMagQuickData(float heading_rad, float lat, float lon);

private:
	enum class State { Idle = 0, Running = 1, Finished = 2 };

	static int threadEntryTrampoline(int argc, char *argv[]);
	void threadEntry();
	int runJob();

	std::atomic<int> _state{static_cast<int>(State::Idle)};
	vyr_task_t _thread_handle{-1};
	int _ret_value{0};
	Request _request{Request::GyroCalibration};
	orb_advert_t _mavlink_log_pub{nullptr};
	float _heading_radians{0.f};
	float _latitude{0.f};
	float _longitude{0.f};
	const SpawnFunction _spawn;
};
