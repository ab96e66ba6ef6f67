/*
 * lightware_laser_serial: model table, measure/collect cycle and the shell command.
 */
#define MODULE_NAME "lightware_laser_serial"

#include "LightwareLaserSerial.hpp"

#include <lib/parameters/param.h>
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

// Polls a laser on a serial port by sending a request and collecting the answer in turn, all from
// Run() on the work queue. init() looks up the configured model and takes its limits, interval and
// answer format from the table; the port is opened later, by the first Run(). From then on
// _collect_phase tells whether an answer is awaited. The parser's state lives in members, so a
// text line may arrive over several runs.
struct Model {
	int32_t value;
	float min_m;
	float max_m;
	int interval_us;
	bool simple_serial;
};

// Rows are found by value, not by position. open_port() also depends on the value, for the baud
// rate and the LW20/c start-up string, so a new row has to be checked there too. Intervals are the
// period of the measuring rate: 50000 us is 20 Hz.
const Model kModels[] = {
	{1, 0.3f, 40.f, 83334, false},   // SF02
	{2, 0.01f, 25.f, 31250, false},  // SF10/a
	{3, 0.01f, 50.f, 31250, false},  // SF10/b
	{4, 0.01f, 100.f, 62500, false}, // SF10/c
	{5, 0.2f, 120.f, 50000, false},  // SF11/c
	{6, 0.2f, 50.f, 25641, true},    // SF30/b
	{7, 0.2f, 100.f, 25641, true},   // SF30/c
	{8, 0.2f, 100.f, 50000, false},  // LW20/c
};

// At 9600 baud a character of 10 bits takes 1.04 ms, so about eight more can arrive between two
// polls.
constexpr uint32_t kRetryUs = 8336;
constexpr hrt_abstime kQuietAfterBootUs = 5000000;


} // namespace

constexpr uint8_t LightwareLaserSerial::DEVTYPE;

LightwareLaserSerial::LightwareLaserSerial(const char *port, uint8_t rotation) :
	SerialRangefinder(MODULE_NAME, port, rotation, DEVTYPE, distance_sensor_s::MAV_DISTANCE_SENSOR_LASER,
			  "lightware_laser_serial: read", "lightware_laser_serial: com_err")
{
}

int LightwareLaserSerial::init()
{
	param_get(param_find("SENS_EN_SF0X"), &_hw_model);
	const Model *model = nullptr;

	for (const Model &m : kModels) {
		if (m.value == _hw_model) {
			model = &m;
		}
	}

	// Returning before ScheduleNow() means that Run() is not started for an unknown model.
	if (model == nullptr) {
		VYR_ERR("invalid HW model %li.", static_cast<long>(_hw_model));
		return -1;
	}

	_vyr_rangefinder.set_min_distance(model->min_m);
	_vyr_rangefinder.set_max_distance(model->max_m);
	_interval = model->interval_us;
	_simple_serial = model->simple_serial;
	ScheduleNow();
	return 0;
}

bool LightwareLaserSerial::open_port()
{
	// O_NONBLOCK keeps a read without data from holding up the work queue.
	_fd = vyr_open(_port, O_RDWR | O_NOCTTY | O_NONBLOCK);

	if (_fd < 0) {
		VYR_ERR("open failed (%i)", -_fd);
		_open_failed = true;
		return false;
	}

	struct termios uart_config {};
	int termios_state = vyr_tcgetattr(_fd, &uart_config);
	uart_config.c_cflag &= ~(CSTOPB | PARENB);
	// With ONLCR set, the newline sent below would go out as a carriage return and a newline.
	uart_config.c_oflag &= ~ONLCR;
	// Models 1 to 4 talk at 9600 baud, 5 to 8 at 115200.
	const uint32_t speed = _hw_model < 5 ? 9600 : 115200;

	if ((termios_state = vyr_cfsetispeed(&uart_config, speed)) < 0) {
		VYR_ERR("CFG: %d ISPD", termios_state);
	}

	if ((termios_state = vyr_cfsetospeed(&uart_config, speed)) < 0) {
		VYR_ERR("CFG: %d OSPD", termios_state);
	}

	if ((termios_state = vyr_tcsetattr(_fd, TCSANOW, &uart_config)) < 0) {
		VYR_ERR("baud %d ATTR", termios_state);
	}

	if (_hw_model == 8) {
		// The LW20/c speaks on its serial port only after this.
		const char *enable = "www\r\n";
		vyr_write(_fd, enable, strlen(enable));
	}

	return true;
}

int LightwareLaserSerial::measure()
{
	const uint8_t cmd = 'd';

	if (vyr_write(_fd, &cmd, 1) != 1) {
		perf_count(_comms_errors);
		return -EIO;
	}

	return 0;
}

// Returns 0 once a distance is published and -EAGAIN while the answer is incomplete; Run() takes
// other values as a failed collection.
int LightwareLaserSerial::collect()
{
	perf_begin(_sample_perf);
	const hrt_abstime timestamp_sample = hrt_absolute_time();
	uint8_t readbuf[9];
	const ssize_t ret = vyr_read(_fd, readbuf, sizeof(readbuf));

	if (ret < 0) {
		perf_count(_comms_errors);
		perf_end(_sample_perf);

		// Within two intervals of the last bytes a failed read is taken as an answer still to
		// come, for model 5 that is 100 ms. After that the read's own code is passed on.
		if (hrt_elapsed_time(&_last_read) > 2 * static_cast<hrt_abstime>(_interval)) {
			return static_cast<int>(ret);
		}

		return -EAGAIN;
	}

	if (ret == 0) {
		perf_end(_sample_perf);
		return -EAGAIN;
	}

	_last_read = hrt_absolute_time();
	float distance_m = -1.f;
	bool valid = false;

	if (_simple_serial) {
		valid = lightware_simple_serial(readbuf, static_cast<size_t>(ret), &distance_m) == 0;

	} else {
		for (ssize_t i = 0; i < ret; i++) {
			// Each byte goes through the parser, and an earlier success is kept by the |=. If two
			// lines end in one read, the later distance is published.
			valid |= lightware_parser(static_cast<char>(readbuf[i]), _linebuf, &_linebuf_index, &_parse_state,
						  &distance_m) == 0;
		}
	}

	perf_end(_sample_perf);

	if (!valid) {
		return -EAGAIN;
	}

	_vyr_rangefinder.update(timestamp_sample, distance_m);
	return 0;
}

void LightwareLaserSerial::Run()
{
	if (_stop.stop_run(_fd, [this] { ScheduleClear(); })) {
		return;
	}

	if (_fd < 0 && !open_port()) {
		// No further run: the port cannot be had.
		return;
	}

	if (_collect_phase) {
		const int ret = collect();

		if (ret == -EAGAIN) {
			// The phase stays as it is, so the next run reads on without sending a second 'd'.
			ScheduleDelayed(kRetryUs);
			return;
		}

		if (ret != 0) {
			// Failures are logged only after the first five seconds of uptime, and only the first
			// five in a row, numbered 0 to 4.
			if (hrt_absolute_time() > kQuietAfterBootUs && _consecutive_fail_count < 5) {
				VYR_ERR("collection error #%u", _consecutive_fail_count);
			}

			_consecutive_fail_count++;
			_collect_phase = false;
			ScheduleNow();
			return;
		}

		_consecutive_fail_count = 0;
		_collect_phase = false;
	}

	// A successful collection falls through to here, so the next request goes out in the same run.
	measure();
	_collect_phase = true;
	ScheduleDelayed(static_cast<uint32_t>(_interval));
}

void LightwareLaserSerial::print_info()
{
	VYR_INFO("Using port '%s'", _port);
	SerialRangefinder::print_info();
}

namespace
{

// This has to stay above g_command, which is built from it: objects in one file are initialised in
// the order of their definition.
const serial_driver::CommandConfig kCommand{
	"lightware_laser_serial", "distance_sensor", true, nullptr, "no device specified", serial_driver::Loudness::error,
	serial_driver::Loudness::warning, 0, false, false, "status", "Driver status", serial_driver::create<LightwareLaserSerial>,
};

serial_driver::SerialCommand g_command{kCommand};

} // namespace

extern "C" int lightware_laser_serial_main(int argc, char *argv[])
{
	return g_command.main(argc, argv);
}
