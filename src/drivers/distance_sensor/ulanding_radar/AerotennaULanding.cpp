/*
 * ulanding_radar: port set-up, read cycle and the shell command.
 */
#define MODULE_NAME "ulanding_radar"

#include "AerotennaULanding.hpp"

#include <vyr/fs.h>
#include <vyr/serial.h>
#include <vyr_common/log.h>
#include <vyr_common/workqueue/WorkQueueManager.hpp>

#include <errno.h>
#include <fcntl.h>
#include <new>
#include <string.h>

namespace
{

constexpr uint32_t kIntervalUs = 12000;


} // namespace

constexpr uint8_t AerotennaULanding::DEVTYPE;

AerotennaULanding::AerotennaULanding(const char *port, uint8_t rotation) :
	SerialRangefinder(MODULE_NAME, port, rotation, DEVTYPE, distance_sensor_s::MAV_DISTANCE_SENSOR_RADAR,
			  "ulanding_radar: read", "ulanding_radar: com_err")
{
	_vyr_rangefinder.set_min_distance(0.315f);
	_vyr_rangefinder.set_max_distance(50.f);
}

// Does not touch the port, so it returns 0 even for a path that cannot be opened; the first Run()
// opens it and logs any failure.
int AerotennaULanding::init()
{
	ScheduleOnInterval(kIntervalUs);
	return 0;
}

// On true, _fd is open and ready for collect(); on false it is negative, so the next run tries
// again.
bool AerotennaULanding::open_serial_port()
{
	_fd = vyr_open(_port, O_RDWR | O_NOCTTY | O_NONBLOCK);

	if (_fd < 0) {
		VYR_ERR("open failed (%i)", -_fd);
		return false;
	}

	struct termios probe {};

	// A path without terminal settings is kept open and read as it is, skipping the baud rate
	// set-up.
	if (vyr_tcgetattr(_fd, &probe) < 0) {
		VYR_WARN("not a serial device");
		return true;
	}

	if (serial_driver::configure_raw(_fd, 115200) != 0) {
		// Closing alone is not enough: Run() opens the port only while _fd is negative.
		vyr_close(_fd);
		_fd = -1;
		return false;
	}

	VYR_INFO("successfully opened UART port %s", _port);
	return true;
}

int AerotennaULanding::collect()
{
	perf_begin(_sample_perf);
	const hrt_abstime timestamp_sample = hrt_absolute_time();
	// The port is non-blocking, so this never holds up the work queue. The buffer takes 18 bytes,
	// three 6-byte frames, and each read overwrites it from the start.
	const ssize_t bytes_read = vyr_read(_fd, _buffer, sizeof(_buffer));

	if (bytes_read <= 0) {
		perf_end(_sample_perf);
		return -EAGAIN;
	}

	float distance_m = -1.f;

	// Only bytes that hold no valid frame count as a communication error; an empty read above does
	// not.
	if (ulanding_parse(_buffer, static_cast<size_t>(bytes_read), &distance_m) != 0) {
		perf_count(_comms_errors);
		perf_end(_sample_perf);
		return -EAGAIN;
	}

	_vyr_rangefinder.update(timestamp_sample, distance_m);
	perf_end(_sample_perf);
	return 0;
}

void AerotennaULanding::Run()
{
	if (_stop.stop_run(_fd, [this] { ScheduleClear(); })) {
		return;
	}

	if (_fd < 0 && !open_serial_port()) {
		return;
	}

	// The result is not needed here, as the fixed 12 ms schedule brings the next read either way.
	collect();
}

namespace
{

const serial_driver::CommandConfig kCommand{
	"ulanding_radar", "distance_sensor", true, nullptr, "serial port required", serial_driver::Loudness::error,
	serial_driver::Loudness::warning, 0, false, false, "status", "Driver status", serial_driver::create<AerotennaULanding>,
};

serial_driver::SerialCommand g_command{kCommand};

} // namespace

extern "C" int ulanding_radar_main(int argc, char *argv[])
{
	return g_command.main(argc, argv);
}
