/*
 * thoneflow: port set-up, read cycle and the shell command.
 */
#define MODULE_NAME "thoneflow"

#include "thoneflow.hpp"

#include <vyr/fs.h>
#include <vyr/serial.h>
#include <vyr_common/log.h>
#include <vyr_common/workqueue/WorkQueueManager.hpp>

#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <new>
#include <string.h>

namespace
{

// Close to the time one frame needs on the wire: 9 bytes of 10 bits at 19200 baud take 4.69 ms.
constexpr uint32_t kRetryUs = 4680;


} // namespace

Thoneflow::Thoneflow(const char *port) :
	ScheduledWorkItem(MODULE_NAME, vyr::serial_port_to_wq(port))
{
	strncpy(_port, port, sizeof(_port) - 1);
	// strncpy() writes no terminator when the name fills the buffer; longer names are cut to 19
	// characters.
	_port[sizeof(_port) - 1] = '\0';
}

Thoneflow::~Thoneflow()
{
	// The work item is taken off its queue first, so no run can use the descriptor or the counters
	// while they are released.
	Deinit();

	if (_fd >= 0) {
		vyr_close(_fd);
	}

	perf_free(_sample_perf);
	perf_free(_comms_errors);
}

// Opens the port only to set it up, then closes it; the descriptor for reading is opened by the
// first Run(). On failure nothing has been scheduled.
int Thoneflow::init()
{
	_fd = vyr_open(_port, O_RDONLY | O_NOCTTY);

	if (_fd < 0) {
		VYR_ERR("Error opening fd");
		return -1;
	}

	const int ret = serial_driver::configure_raw(_fd, 19200);
	vyr_close(_fd);
	_fd = -1;

	if (ret != 0) {
		return -1;
	}

	ScheduleNow();
	return 0;
}

void Thoneflow::Run()
{
	// A stop is handled on the work queue itself, so it cannot cut into a read. The confirmation
	// comes last because stop() waits for it and the object may be deleted afterwards.
	if (_stop.requested()) {
		ScheduleClear();

		if (_fd >= 0) {
			vyr_close(_fd);
			_fd = -1;
		}

		_stop.confirm();
		return;
	}

	// If the open fails, collect() returns -EAGAIN for the negative descriptor and the open is
	// tried again after kRetryUs.
	if (_fd < 0) {
		_fd = vyr_open(_port, O_RDONLY | O_NOCTTY | O_NONBLOCK);
	}

	ScheduleDelayed(collect() == -EAGAIN ? kRetryUs : static_cast<uint32_t>(_cycle_interval));
}

int Thoneflow::collect()
{
	perf_begin(_sample_perf);
	// Taken before the loop, which renews _last_read with each successful read.
	const hrt_abstime since_last_read = hrt_elapsed_time(&_last_read);
	int bytes_available = 0;

	if (_fd < 0 || vyr_ioctl(_fd, FIONREAD, reinterpret_cast<unsigned long>(&bytes_available)) != 0
	    || bytes_available <= 0) {
		perf_end(_sample_perf);
		return -EAGAIN;
	}

	bool completed = false;
	uint8_t readbuf[9];

	while (bytes_available > 0) {
		const ssize_t ret = vyr_read(_fd, readbuf, sizeof(readbuf));

		if (ret < 0) {
			VYR_ERR("read err: %d", static_cast<int>(ret));
			perf_count(_comms_errors);
			perf_end(_sample_perf);

			// Only after more than two cycles (21052 us) without data is the input flushed and the
			// error returned, which makes Run() wait a whole cycle; before that it retries soon.
			if (since_last_read > 2 * static_cast<hrt_abstime>(_cycle_interval)) {
				vyr_tcflush(_fd, TCIFLUSH);
				return static_cast<int>(ret);
			}

			return -EAGAIN;
		}

		if (ret == 0) {
			break;
		}

		_last_read = hrt_absolute_time();
		sensor_optical_flow_s report{};
		report.timestamp_sample = _last_read;
		bool frame_in_chunk = false;

		for (ssize_t i = 0; i < ret; i++) {
			// Frames are nine bytes long, so a read of at most nine can complete only one and a
			// flag is enough.
			frame_in_chunk |= thoneflow_parse(readbuf[i], _linebuf, &_linebuf_index, &_parse_state, &report) == 1;
		}

		if (frame_in_chunk) {
			float x = report.pixel_flow[0];
			float y = report.pixel_flow[1];
			float z = 0.f;
			rotate_3f(_rotation, x, y, z);
			report.pixel_flow[0] = x;
			report.pixel_flow[1] = y;
			report.integration_timespan_us = static_cast<uint32_t>(_cycle_interval);
			report.max_flow_rate = 7.4f;
			report.min_ground_distance = 0.08f;
			report.max_ground_distance = INFINITY;
			report.timestamp = hrt_absolute_time();
			_sensor_optical_flow_pub.publish(report);
			completed = true;
		}

		bytes_available -= static_cast<int>(ret);
	}

	perf_end(_sample_perf);
	// Zero only if the last byte read ended a frame. With three bytes of a next frame behind it,
	// the state has moved on and the short retry fetches the rest.
	return completed && _parse_state == THONEFLOW_PARSE_STATE9_FOOTER ? 0 : -EAGAIN;
}

void Thoneflow::print_info()
{
	VYR_INFO("Using port '%s'", _port);
	perf_print_counter(_sample_perf);
	perf_print_counter(_comms_errors);
}

namespace
{

// The factory uses the non-throwing new, so lack of memory yields a null pointer and not an
// exception.
const serial_driver::CommandConfig kCommand{
	"thoneflow", "optical_flow", false, nullptr, "Please specify device path!", serial_driver::Loudness::warning,
	serial_driver::Loudness::error, 1, true, false, "info", "Print driver information",
	[](const char *port, uint8_t) -> serial_driver::Driver * { return new (std::nothrow) Thoneflow(port); },
};

serial_driver::SerialCommand g_command{kCommand};

} // namespace

extern "C" int thoneflow_main(int argc, char *argv[])
{
	return g_command.main(argc, argv);
}
