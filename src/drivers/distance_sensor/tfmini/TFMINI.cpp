/*
 * tfmini: port set-up, read cycle and the shell command.
 */
#define MODULE_NAME "tfmini"

#include "TFMINI.hpp"

#include <lib/parameters/param.h>
#include <vyr/fs.h>
#include <vyr/print.h>
#include <vyr/serial.h>
#include <vyr_common/log.h>
#include <vyr_common/workqueue/WorkQueueManager.hpp>

#include <errno.h>
#include <fcntl.h>
#include <new>
#include <string.h>

namespace
{

constexpr uint32_t kIntervalUs = 7000;
// At 10 bits a byte, 9 bytes take 90 / 115200 s, about 781 us, so a whole frame fits in this
// delay.
constexpr uint32_t kRestOfFrameUs = 783;
constexpr hrt_abstime kReadErrorGraceUs = 18000;


} // namespace

constexpr uint8_t TFMINI::DEVTYPE;
constexpr uint32_t TFMINI::kCONVERSIONINTERVAL;

TFMINI::TFMINI(const char *port, uint8_t rotation) :
	SerialRangefinder(MODULE_NAME, port, rotation, DEVTYPE, distance_sensor_s::MAV_DISTANCE_SENSOR_LASER,
			  "tfmini: read", "tfmini: com_err")
{
}

// The model is checked before the port is touched: an unknown SENS_TFMINI_HW fails here with no
// port set up and nothing scheduled.
int TFMINI::init()
{
	int32_t hw_model = 1;
	param_get(param_find("SENS_TFMINI_HW"), &hw_model);

	switch (hw_model) {
	case 1: // TFMINI
		_vyr_rangefinder.set_min_distance(0.4f);
		_vyr_rangefinder.set_max_distance(12.f);
		_vyr_rangefinder.set_fov(0.0401426f);
		break;

	case 2: // ISTRA24
		_vyr_rangefinder.set_min_distance(0.3f);
		_vyr_rangefinder.set_max_distance(50.f);
		_vyr_rangefinder.set_fov(0.f);
		break;

	case 3: // ISTRA24_100m
		_vyr_rangefinder.set_min_distance(0.3f);
		_vyr_rangefinder.set_max_distance(100.f);
		_vyr_rangefinder.set_fov(0.f);
		break;

	default:
		VYR_ERR("invalid HW model %ld.", static_cast<long>(hw_model));
		return -1;
	}

	if (serial_driver::set_up_port(_port, O_RDWR | O_NOCTTY, 115200) != 0) {
		return -1;
	}

	start();
	return 0;
}

void TFMINI::start()
{
	ScheduleOnInterval(kIntervalUs);
}

// Run() reacts only to -EAGAIN, which means that bytes came but gave no distance, or that a read
// failed soon after a good one. An idle port and a published distance both return 0.
int TFMINI::collect()
{
	perf_begin(_sample_perf);
	int bytes_available = 0;

	if (vyr_ioctl(_fd, FIONREAD, reinterpret_cast<unsigned long>(&bytes_available)) != 0 || bytes_available <= 0) {
		perf_end(_sample_perf);
		return 0;
	}

	const hrt_abstime timestamp_sample = hrt_absolute_time();
	// A negative value means no distance yet; a later frame in the same read replaces an earlier
	// one, so one call publishes at most one record.
	float distance_m = -1.f;
	uint8_t readbuf[9];

	while (bytes_available > 0) {
		const ssize_t ret = vyr_read(_fd, readbuf, sizeof(readbuf));

		if (ret < 0) {
			VYR_ERR("read err: %d", static_cast<int>(ret));
			perf_count(_comms_errors);
			perf_end(_sample_perf);

			// Within 18 ms of the last good read an error only asks for an early retry; after that
			// the input is flushed and the error returned.
			if (hrt_elapsed_time(&_last_read) < kReadErrorGraceUs) {
				return -EAGAIN;
			}

			vyr_tcflush(_fd, TCIFLUSH);
			return static_cast<int>(ret);
		}

		if (ret == 0) {
			break;
		}

		_last_read = hrt_absolute_time();

		// The parser's state and line buffer are members, so a frame cut after 5 bytes goes on
		// with its other 4 in the next call.
		for (ssize_t i = 0; i < ret; i++) {
			tfmini_parse(readbuf[i], _linebuf, &_linebuf_index, &_parse_state, &distance_m);
		}

		bytes_available -= static_cast<int>(ret);
	}

	perf_end(_sample_perf);

	if (distance_m < 0.f) {
		return -EAGAIN;
	}

	_vyr_rangefinder.update(timestamp_sample, distance_m);
	return 0;
}

void TFMINI::Run()
{
	if (_stop.stop_run(_fd, [this] { ScheduleClear(); })) {
		return;
	}

	// A failed open just ends this run; the 7 ms schedule stays on and tries again.
	if (_fd < 0) {
		_fd = vyr_open(_port, O_RDWR | O_NOCTTY | O_NONBLOCK);

		if (_fd < 0) {
			return;
		}
	}

	if (collect() == -EAGAIN) {
		// Part of a frame came: catch the rest soon, then back to the period.
		ScheduleClear();
		// Restarts the 7 ms period with its first run 783 us away.
		ScheduleOnInterval(kIntervalUs, kRestOfFrameUs);
	}
}

void TFMINI::print_info()
{
	VYR_INFO("Using port '%s'", _port);
	SerialRangefinder::print_info();
}

namespace
{

const serial_driver::CommandConfig kCommand{
	"tfmini", "distance_sensor", true, "/dev/ttyS3", "Please specify device path!", serial_driver::Loudness::warning,
	serial_driver::Loudness::error, 0, false, true, "status", "Driver status", serial_driver::create<TFMINI>,
};

serial_driver::SerialCommand g_command{kCommand};

} // namespace

extern "C" int tfmini_main(int argc, char *argv[])
{
	return g_command.main(argc, argv);
}
