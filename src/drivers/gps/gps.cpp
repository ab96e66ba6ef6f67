// Runs one or two GNSS receivers, each in its own task, and publishes what they report. The shell
// side checks the options, builds the main object and, if a second device is given, starts its
// task too. run() then repeats one cycle: open the port, build and configure the helper for the
// current protocol, receive until that fails or falls silent, close the port. The helper reaches
// the port and the topics through callback(), and the result of receive() tells run() what to
// publish. The main instance finds the secondary through a shared atomic pointer to pass on
// status, reset and stop requests.
#define MODULE_NAME "gps"

#include "gps.hpp"

#include "devices/ashtech.h"
#include "devices/emlid_reach.h"
#include "devices/femtomes.h"
#include "devices/mtk.h"
#include "devices/nmea.h"
#include "devices/ubx.h"

#include <lib/parameters/param.h>
#include <vEDO/print_message.hpp>
#include <vyr/clock.h>
#include <vyr/realtime.h>
#include <vyr/tasks.h>
#include <vyr_platform_common/cli.h>
#include <vyr_platform_common/getopt.h>
#include <vyr_platform_common/module_usage.h>

#include <math.h>
#include <new>
#include <stdio.h>
#include <string.h>
#include <matrix/constants.hpp>

// Becomes true with the main receiver's first publication. Until then the secondary publishes
// neither solutions nor satellite information, so that it can't take the first topic instance.
vyr::atomic<bool> GPS::_is_gps_main_advertised{false};
// Set by the secondary's own task before run() and cleared after it, so null means that no
// secondary is registered.
vyr::atomic<GPS *> GPS::_secondary_instance{nullptr};

extern "C" int gps_main(int argc, char *argv[]);

namespace
{

constexpr int kTaskPriority = 205;
constexpr int kTaskStack = 2040;
constexpr int kTimeoutMs = 500;              // a receiver silent this long is set up again
constexpr int kMovingBaseRoverTimeoutMs = 1300;
constexpr int kDumpTimeoutExtraMs = 450;
constexpr uint64_t kRateWindowUs = 5000000;
constexpr uint64_t kRtcmReselectUs = 5000000;
constexpr uint64_t kRtcmMaxAgeUs = 5000000;
// Bounds one call, so that a fast correction stream can't keep the task from reading its receiver.
constexpr unsigned kMaxInjectionsPerCall = 8;
constexpr size_t kRtcmChunk = sizeof(gps_inject_data_s::data);

void log_from_protocol(int level, const char *text)
{
	vyr_log_modulename(level, MODULE_NAME, "%s", text);
}

uint64_t protocol_time()
{
	return hrt_absolute_time();
}

void protocol_sleep(uint32_t us)
{
	vyr_usleep(us);
}

void install_protocol_platform()
{
	GPSPlatform p{};
	p.now_us = protocol_time;
	p.sleep_us = protocol_sleep;
	p.log = log_from_protocol;
	gps_platform_install(p);
}

// Values 1 and 3 split the roles: the main receiver becomes the rover and the secondary its moving
// base. Values 2, 4, 5 and 6 give either instance the same mode, and the rest, 0 included, means
// Normal.
GPSDriverUBX::UBXMode ubx_mode(int32_t param, GPS::Instance instance)
{
	const bool main = instance == GPS::Instance::Main;

	switch (param) {
	case 1: return main ? GPSDriverUBX::UBXMode::RoverWithMovingBase : GPSDriverUBX::UBXMode::MovingBase;

	case 2: return GPSDriverUBX::UBXMode::MovingBase;

	case 3: return main ? GPSDriverUBX::UBXMode::RoverWithMovingBaseUART1 : GPSDriverUBX::UBXMode::MovingBaseUART1;

	case 4: return GPSDriverUBX::UBXMode::MovingBaseUART1;

	case 5: return GPSDriverUBX::UBXMode::RoverWithStaticBaseUart2;

	case 6: return GPSDriverUBX::UBXMode::GroundControlStation;

	default: return GPSDriverUBX::UBXMode::Normal;
	}
}

const char *mode_name(gps_driver_mode_t mode)
{
	switch (mode) {
	case gps_driver_mode_t::UBX: return "UBX";

	case gps_driver_mode_t::MTK: return "MTK";

	case gps_driver_mode_t::ASHTECH: return "ASHTECH";

	case gps_driver_mode_t::EMLIDREACH: return "EMLIDREACH";

	case gps_driver_mode_t::FEMTOMES: return "FEMTOMES";

	case gps_driver_mode_t::NMEA: return "NMEA";

	default: return "none";
	}
}

} // namespace

GPS::GPS(const char *path, gps_driver_mode_t mode, GPSHelper::Interface interface, Instance instance,
	 unsigned configured_baudrate) :
	Device(MODULE_NAME),
	_configured_baudrate(configured_baudrate),
	_mode_auto(mode == gps_driver_mode_t::None),
	_mode(mode),
	_interface(interface),
	_instance(instance)
{
	snprintf(_port, sizeof(_port), "%s", path);

	// A new start: its main receiver gets the first topic instances again.
	if (instance == Instance::Main) {
		_is_gps_main_advertised.store(false);
	}

	// Bus: the port's number (the last character of its path).
	const size_t len = strlen(_port);
	// /dev/ttyS3 gives bus 3. Only the last character counts, so /dev/ttyS10 gives 0, as does a
	// path without a final digit.
	const char last = len > 0 ? _port[len - 1] : '0';
	set_device_bus_type(DeviceBusType_SERIAL);
	set_device_bus(static_cast<uint8_t>(last >= '0' && last <= '9' ? last - '0' : 0));
	set_device_address(0);

	if (param_value_or("GPS_SAT_INFO", 0) == 1) {
		_sat_info = new (std::nothrow) satellite_info_s();
		_p_report_sat_info = _sat_info;
	}

	initializeCommunicationDump();
}

GPS::~GPS()
{
	// The main instance takes the secondary down with it. The wait is at most 100 times 20 ms, or
	// 2 s, and ends early once the secondary's task has cleared the pointer.
	if (_instance == Instance::Main) {
		GPS *secondary = _secondary_instance.load();

		if (secondary != nullptr) {
			secondary->request_stop();

			// The secondary deregisters when its task ends.
			for (int i = 0; i < 100 && _secondary_instance.load() != nullptr; i++) {
				vyr_usleep(20000);
			}
		}
	}

	delete _sat_info;
	delete _dump_to_device;
	delete _dump_from_device;
	delete _helper;
	_uart.close();
}

// ---- shell side ----

namespace
{

// Null or 0 means the option was not given; run() then leaves the port's baud rate alone. The
// paths are only pointers here, and the GPS constructor copies them.
struct StartOptions {
	const char *device{nullptr};
	const char *device_secondary{nullptr};
	int baudrate_main{0};
	int baudrate_secondary{0};
	GPSHelper::Interface interface{GPSHelper::Interface::UART};
	GPSHelper::Interface interface_secondary{GPSHelper::Interface::UART};
	gps_driver_mode_t mode{gps_driver_mode_t::None};
	// Tells -p apart from the default: without it, each instance reads its protocol from its own
	// parameter.
	bool mode_given{false};
};

// Parses the options of `start` (argv[0] the verb or the task name). False after a message.
bool parse_start(int argc, char *argv[], StartOptions &o)
{
	int myoptind = 1;
	const char *myoptarg = nullptr;
	int ch;

	while ((ch = vyr_getopt(argc, argv, "b:d:e:g:i:j:p:", &myoptind, &myoptarg)) != -1) {
		switch (ch) {
		case 'b':
		case 'g': {
				int &rate = ch == 'b' ? o.baudrate_main : o.baudrate_secondary;

				if (vyr_get_parameter_value(myoptarg, rate) != 0 || rate < 0 || rate > 3000000) {
					VYR_ERR("baudrate parsing failed");
					return false;
				}

				break;
			}

		case 'd':
			o.device = myoptarg;
			break;

		case 'e':
			o.device_secondary = myoptarg;
			break;

		case 'i':
		case 'j':
			if (strcmp(myoptarg, "uart") != 0) {
				if (ch == 'i') {
					VYR_ERR("unknown interface: %s", myoptarg);

				} else {
					VYR_ERR("unknown interface for secondary: %s", myoptarg);
				}

				return false;
			}

			break;

		case 'p': {
				static const struct {
					const char *name;
					gps_driver_mode_t mode;
				} protocols[] = {
					{"ubx", gps_driver_mode_t::UBX}, {"mtk", gps_driver_mode_t::MTK},
					{"ash", gps_driver_mode_t::ASHTECH}, {"eml", gps_driver_mode_t::EMLIDREACH},
					{"fem", gps_driver_mode_t::FEMTOMES}, {"nmea", gps_driver_mode_t::NMEA},
				};
				bool known = false;

				for (const auto &p : protocols) {
					if (strcmp(myoptarg, p.name) == 0) {
						o.mode = p.mode;
						known = true;
					}
				}

				if (!known) {
					VYR_ERR("unknown protocol: %s", myoptarg);
					return false;
				}

				o.mode_given = true;
				break;
			}

		default:
			GPS::print_usage("unrecognized flag");
			return false;
		}
	}

	return true;
}

// The parameter's value is used directly as the enumerator, so the two numberings have to stay in
// step. The default is 1, and a value outside 0 to 6, such as 7, falls back to UBX.
gps_driver_mode_t protocol_of(GPS::Instance instance)
{
	char name[20];
	snprintf(name, sizeof(name), "GPS_%i_PROTOCOL", static_cast<int>(instance) + 1);
	const int32_t p = param_value_or(name, 1);
	return p >= 0 && p <= 6 ? static_cast<gps_driver_mode_t>(p) : gps_driver_mode_t::UBX;
}

} // namespace

int GPS::task_spawn(int argc, char *argv[])
{
	// The options are checked here, so that a wrong one makes `start` fail at once.
	StartOptions o;

	if (!parse_start(argc, argv, o) || o.device == nullptr || !device::Serial::validatePort(o.device)) {
		if (o.device == nullptr || !device::Serial::validatePort(o.device)) {
			VYR_ERR("invalid device (-d) %s", o.device != nullptr ? o.device : "");
		}

		VYR_ERR("failed to instantiate object");
		return -1;
	}

	// The protocol code gets its clock, sleep and log through these functions, so they are
	// installed before the task that uses them exists.
	install_protocol_platform();

	// The task gets the verb's arguments after its name.
	return start_task("gps", SCHED_DEFAULT, kTaskPriority, kTaskStack, argv + 1, true);
}

GPS *GPS::instantiate(int argc, char *argv[])
{
	return instantiate(argc, argv, Instance::Main);
}

GPS *GPS::instantiate(int argc, char *argv[], Instance instance)
{
	// argv[0] is the first option; the option parser passes over the entry before it.
	StartOptions o;

	if (!parse_start(argc + 1, argv - 1, o)) {
		return nullptr;
	}

	const char *device = instance == Instance::Main ? o.device : o.device_secondary;
	const unsigned baudrate = static_cast<unsigned>(instance == Instance::Main ? o.baudrate_main : o.baudrate_secondary);
	const gps_driver_mode_t mode = o.mode_given ? o.mode : protocol_of(instance);

	// task_spawn checked the main device only. A bad secondary path is found here, in the
	// secondary's own task, and ends that task while the main receiver goes on.
	if (instance == Instance::Secondary && (device == nullptr || !device::Serial::validatePort(device))) {
		VYR_ERR("invalid secondary device (-g) %s", device != nullptr ? device : "");
		return nullptr;
	}

	GPS *gps = new (std::nothrow) GPS(device, mode, GPSHelper::Interface::UART, instance, baudrate);

	if (gps == nullptr) {
		return nullptr;
	}

	if (instance == Instance::Main && o.device_secondary != nullptr) {
		// The secondary's task gets the same arguments.
		const vyr_task_t id = vyr_task_spawn_cmd("gps", SCHED_DEFAULT, kTaskPriority, kTaskStack, run_trampoline_secondary,
					 argv);

		if (id >= 0) {
			int i = 0;

			// Waits up to 400 times 2.5 ms, or 1 s, for the secondary to register. Missing it only
			// produces the message; the main object is returned either way.
			while (i++ < 400 && _secondary_instance.load() == nullptr) {
				vyr_usleep(2500);
			}

			if (_secondary_instance.load() == nullptr) {
				VYR_ERR("Timed out while waiting for thread to start");
			}
		}
	}

	return gps;
}

int GPS::run_trampoline_secondary(int argc, char *argv[])
{
	// argv[0] is the task's name here. Skipping it puts the first option in front, as
	// instantiate() expects.
	GPS *gps = instantiate(argc - 1, argv + 1, Instance::Secondary);

	if (gps == nullptr) {
		return -1;
	}

	// The order matters: the pointer is stored before run() so that the starter stops waiting, and
	// cleared before the delete so that a later load doesn't return a deleted object.
	_secondary_instance.store(gps);
	gps->run();
	_secondary_instance.store(nullptr);
	delete gps;
	return 0;
}

int GPS::custom_command(int argc, char *argv[])
{
	if (!is_running()) {
		VYR_INFO("not running");
		return -1;
	}

	GPS *main = get_instance();

	if (argc == 2 && strcmp(argv[0], "reset") == 0 && main != nullptr) {
		static const struct {
			const char *name;
			GPSRestartType type;
		} types[] = {{"hot", GPSRestartType::Hot}, {"warm", GPSRestartType::Warm}, {"cold", GPSRestartType::Cold}};

		for (const auto &t : types) {
			if (strcmp(argv[1], t.name) == 0) {
				VYR_INFO("Resetting GPS - %s", t.name);
				main->schedule_reset(t.type);
				return 0;
			}
		}
	}

	return print_usage("unknown command");
}

int GPS::print_usage(const char *reason)
{
	if (reason != nullptr) {
		VYR_WARN("%s", reason);
	}

	PRINT_MODULE_USAGE_NAME("gps", "driver");
	PRINT_MODULE_USAGE_COMMAND_DESCR("start", nullptr);
	PRINT_MODULE_USAGE_PARAM_STRING('d', "/dev/ttyS3", "<file:dev>", "GPS device", true);
	PRINT_MODULE_USAGE_PARAM_INT('b', 0, 0, 3000000, "Baudrate (can also be p:<param_name>)", true);
	PRINT_MODULE_USAGE_PARAM_STRING('e', nullptr, "<file:dev>", "Optional secondary GPS device", true);
	PRINT_MODULE_USAGE_PARAM_INT('g', 0, 0, 3000000, "Baudrate (secondary GPS, can also be p:<param_name>)", true);
	PRINT_MODULE_USAGE_PARAM_STRING('i', "uart", "spi|uart", "GPS interface", true);
	PRINT_MODULE_USAGE_PARAM_STRING('j', "uart", "spi|uart", "secondary GPS interface", true);
	PRINT_MODULE_USAGE_PARAM_STRING('p', nullptr, "ubx|mtk|ash|eml|fem|nmea", "GPS Protocol (default=auto select)",
					true);
	PRINT_MODULE_USAGE_COMMAND_DESCR("stop", nullptr);
	PRINT_MODULE_USAGE_COMMAND_DESCR("status", "print status info");
	PRINT_MODULE_USAGE_COMMAND_DESCR("reset", "Reset GPS device");
	PRINT_MODULE_USAGE_ARG("cold|warm|hot", "Specify reset type", true);
	return 0;
}

int GPS::print_status()
{
	if (_instance == Instance::Main) {
		VYR_INFO("Main GPS");

	} else {
		VYR_INFO_RAW("\n");
		VYR_INFO("Secondary GPS");
	}

	VYR_INFO("protocol: %s", mode_name(_mode));
	VYR_INFO("status: %s, port: %s, baudrate: %d", _healthy ? "OK" : "NOT OK", _port, static_cast<int>(_baudrate));
	VYR_INFO("sat info: %s", _p_report_sat_info != nullptr ? "enabled" : "disabled");
	VYR_INFO("rate reading: \t\t%6i B/s", static_cast<int>(_rate_reading));

	if (_sensor_gps.timestamp != 0 && _helper != nullptr) {
		VYR_INFO("rate position: \t\t%6.2f Hz", static_cast<double>(_helper->getPositionUpdateRate()));
		VYR_INFO("rate velocity: \t\t%6.2f Hz", static_cast<double>(_helper->getVelocityUpdateRate()));
		VYR_INFO("rate publication:\t\t%6.2f Hz", static_cast<double>(_rate));
		VYR_INFO("rate RTCM injection:\t%6.2f Hz", static_cast<double>(_rtcm_injection_rate));
		print_message(ORB_ID(sensor_gps), _sensor_gps);
	}

	if (_instance == Instance::Main) {
		GPS *secondary = _secondary_instance.load();

		if (secondary != nullptr) {
			secondary->print_status();
		}
	}

	return 0;
}

// Only leaves the request for the receiving task, which carries it out in reset_if_scheduled()
// between two receive calls, so that one task alone drives the helper. There is a single slot: a
// newer request replaces one not yet taken.
void GPS::schedule_reset(GPSRestartType restart_type)
{
	_scheduled_reset.store(static_cast<int>(restart_type));

	if (_instance == Instance::Main) {
		GPS *secondary = _secondary_instance.load();

		if (secondary != nullptr) {
			secondary->schedule_reset(restart_type);
		}
	}
}

// ---- the receiving task ----

int GPS::callback(GPSCallbackType type, void *data1, int data2, void *user)
{
	GPS *gps = static_cast<GPS *>(user);

	switch (type) {
	case GPSCallbackType::readDeviceData: {
			int timeout;
			// The helper passes the time-out in the first bytes of the buffer that the data will
			// overwrite, so it is copied out before the read.
			memcpy(&timeout, data1, sizeof(timeout));
			const int n = gps->pollOrRead(static_cast<uint8_t *>(data1), static_cast<size_t>(data2), timeout);

			if (n > 0) {
				gps->dumpGpsData(static_cast<uint8_t *>(data1), static_cast<size_t>(n), gps_dump_comm_mode_t::Full, false);
			}

			return n;
		}

	case GPSCallbackType::writeDeviceData:
		gps->dumpGpsData(static_cast<const uint8_t *>(data1), static_cast<size_t>(data2), gps_dump_comm_mode_t::Full, true);

		if (gps->_interface != GPSHelper::Interface::UART) {
			return 0;
		}

		return static_cast<int>(gps->_uart.write(data1, static_cast<size_t>(data2)));

	case GPSCallbackType::setBaudrate:
		return gps->_uart.setBaudrate(static_cast<uint32_t>(data2)) ? 0 : -1;

	case GPSCallbackType::gotRTCMMessage:
		gps->publishRTCMCorrections(static_cast<const uint8_t *>(data1), static_cast<size_t>(data2));
		gps->dumpGpsData(static_cast<const uint8_t *>(data1), static_cast<size_t>(data2), gps_dump_comm_mode_t::RTCM, false);
		return 0;

	case GPSCallbackType::gotRelativePositionMessage:
		if (data2 == static_cast<int>(sizeof(sensor_gnss_relative_s))) {
			gps->publishRelativePosition(*static_cast<sensor_gnss_relative_s *>(data1));
		}

		return 0;

	case GPSCallbackType::surveyInStatus:
		return 0;

	case GPSCallbackType::setClock:
		gps->setClock(*static_cast<const timespec *>(data1));
		return 0;
	}

	return 0;
}

// Compares whole seconds and sets the clock only when it is off by the limit or more, in either
// direction: with a limit of 5, a drift of 4 s is left alone, while 5 s or -5 s is corrected. This
// keeps small differences from making system time jump.
void GPS::setClock(const timespec &gnss_time)
{
	timespec now{};

	if (vyr_realtime_get(&now) != 0) {
		return;
	}

	const long long drift_s = static_cast<long long>(now.tv_sec) - static_cast<long long>(gnss_time.tv_sec);

	if (drift_s > SET_CLOCK_DRIFT_TIME_S - 1 || drift_s < -(SET_CLOCK_DRIFT_TIME_S - 1)) {
		vyr_realtime_set(&gnss_time);
	}
}

// Waits no longer than 50 ms whatever the helper asked for (500 becomes 50, 20 stays 20, a
// negative value becomes 0), so that corrections get their turn between short reads. An empty read
// therefore doesn't mean that the helper's full time-out has passed.
int GPS::pollOrRead(uint8_t *buf, size_t buf_length, int timeout)
{
	const size_t character_count = buf_length < 32 ? buf_length : 32;

	// With enough bytes already waiting, reading comes first and corrections wait for a later
	// call.
	if (_uart.bytesAvailable() < static_cast<int>(character_count)) {
		handleInjectDataTopic();
	}

	const uint32_t wait_ms = static_cast<uint32_t>(timeout < 50 ? (timeout > 0 ? timeout : 0) : 50);
	const ssize_t n = _uart.readAtLeast(buf, buf_length, character_count, wait_ms);

	if (n > 0) {
		_num_bytes_read += static_cast<unsigned>(n);
	}

	return static_cast<int>(n);
}

// Passes corrections from other sources to the receiver. One of two topic instances is followed at
// a time, and the choice holds while data flows: injectData() renews the time stamp, and only a
// gap of more than 5 s opens the choice again.
void GPS::handleInjectDataTopic()
{
	if (_helper == nullptr || !_helper->shouldInjectRTCM()) {
		return;
	}

	gps_inject_data_s msg;
	const hrt_abstime now = hrt_absolute_time();

	// A stream that stopped is replaced by the first one with fresh data from someone else.
	if (now - _last_rtcm_injection_time > kRtcmReselectUs) {
		for (uint8_t i = 0; i < 2; i++) {
			if (!_orb_inject_data_sub[i].advertised()) {
				continue;
			}

			vEDO::Subscription latest{ORB_ID(gps_inject_data), i};

			// This driver publishes its own receiver's corrections on the same topic. Records with
			// its own device id are skipped, or they would go back to the receiver they came from.
			if (latest.copy(&msg) && msg.device_id != get_device_id() && now - msg.timestamp < kRtcmMaxAgeUs) {
				_selected_rtcm_instance = i;

				// Older queued records are superseded by the latest one, which goes out now.
				while (_orb_inject_data_sub[i].update(&msg)) {}

				injectData(msg.data, msg.len);
				break;
			}
		}
	}

	vEDO::Subscription &sub = _orb_inject_data_sub[_selected_rtcm_instance];

	for (unsigned injected = 0; injected < kMaxInjectionsPerCall;) {
		const uint32_t before = sub.get_last_generation();

		if (!sub.update(&msg)) {
			break;
		}

		const uint32_t after = sub.get_last_generation();

		// Each record raises the generation by one: 7 to 8 is complete, 7 to 10 means two were
		// missed. A starting value of 0 has no earlier record to compare with. The unsigned
		// difference also holds across a wrap-around.
		if (after - before > 1 && before != 0) {
			VYR_WARN("gps_inject_data lost, generation %u -> %u", static_cast<unsigned>(before), static_cast<unsigned>(after));
		}

		if (msg.device_id != get_device_id()) {
			injectData(msg.data, msg.len);
			injected++;
		}
	}
}

// Corrections go to the port through here, which keeps the dump, the injection rate and the age of
// the selected stream in step. Data longer than a record is cut.
void GPS::injectData(const uint8_t *data, size_t len)
{
	len = len < sizeof(gps_inject_data_s::data) ? len : sizeof(gps_inject_data_s::data);
	dumpGpsData(data, len, gps_dump_comm_mode_t::Full, true);
	_uart.write(data, len);
	_rtcm_injection_rate_message_count++;
	_last_rtcm_injection_time = hrt_absolute_time();
}

void GPS::publish()
{
	if (_instance == Instance::Secondary && !_is_gps_main_advertised.load()) {
		return;
	}

	_sensor_gps.device_id = get_device_id();
	_sensor_gps.selected_rtcm_instance = _selected_rtcm_instance;
	_sensor_gps.rtcm_injection_rate = _rtcm_injection_rate;
	_sensor_gps.timestamp_sample = _sensor_gps.timestamp;
	_sensor_gps_pub.publish(_sensor_gps);

	// A heading is valid for one solution only.
	_sensor_gps.heading = NAN;

	if (_instance == Instance::Main) {
		_is_gps_main_advertised.store(true);
	}
}

void GPS::publishSatelliteInfo()
{
	if (_instance == Instance::Secondary && !_is_gps_main_advertised.load()) {
		return;
	}

	if (_p_report_sat_info != nullptr) {
		_report_sat_info_pub.publish(*_p_report_sat_info);
	}
}

// A message longer than one record is split: kRtcmChunk + 10 bytes go out as a full record and one
// of 10 bytes, both with flag 1 and the same time stamp. The pieces carry no number, so their
// order has to be kept.
void GPS::publishRTCMCorrections(const uint8_t *data, size_t len)
{
	gps_inject_data_s msg{};
	msg.timestamp = hrt_absolute_time();
	msg.device_id = get_device_id();
	msg.flags = len > kRtcmChunk ? 1 : 0; // fragmented

	for (size_t written = 0; written < len;) {
		const size_t chunk = len - written < kRtcmChunk ? len - written : kRtcmChunk;
		msg.len = static_cast<uint16_t>(chunk);
		memcpy(msg.data, data + written, chunk);
		_gps_inject_data_pub.publish(msg);
		written += chunk;
	}
}

void GPS::publishRelativePosition(sensor_gnss_relative_s &gnss_relative)
{
	gnss_relative.device_id = get_device_id();
	gnss_relative.timestamp = hrt_absolute_time();
	_sensor_gnss_relative_pub.publish(gnss_relative);
}

// Collects bytes per direction and publishes a record only when it is full; a remainder waits for
// the next call. Calls in a mode other than the configured one do nothing, so an RTCM dump holds
// only the receiver's RTCM messages.
void GPS::dumpGpsData(const uint8_t *data, size_t len, gps_dump_comm_mode_t mode, bool msg_to_gps_device)
{
	gps_dump_s *record = msg_to_gps_device ? _dump_to_device : _dump_from_device;

	if (mode != _dump_communication_mode || record == nullptr) {
		return;
	}

	while (len > 0) {
		const size_t room = sizeof(record->data) - record->len;
		const size_t n = len < room ? len : room;
		memcpy(record->data + record->len, data, n);
		record->len = static_cast<uint8_t>(record->len + n);
		data += n;
		len -= n;

		if (record->len >= sizeof(record->data)) {
			record->instance = static_cast<uint8_t>(_instance);

			// The top bit of the length marks data sent to the receiver: 79 (0x4F) becomes 0xCF.
			// This needs records of fewer than 128 bytes, and the length must go back to 0 after
			// publishing, or the bit would count as stored bytes.
			if (msg_to_gps_device) {
				record->len |= 0x80;
			}

			record->timestamp = hrt_absolute_time();
			_dump_communication_pub.publish(*record);
			record->len = 0;
		}
	}
}

// The mode is set last, once both records exist and the topic is advertised, so an earlier return
// leaves it at its initial value. The destructor frees a record that was allocated alone.
void GPS::initializeCommunicationDump()
{
	const int32_t param = param_value_or("GPS_DUMP_COMM", 0);

	if (param != 1 && param != 2) {
		return;
	}

	_dump_to_device = new (std::nothrow) gps_dump_s();
	_dump_from_device = new (std::nothrow) gps_dump_s();

	if (_dump_to_device == nullptr || _dump_from_device == nullptr) {
		VYR_ERR("failed to allocated dump data");
		return;
	}

	_dump_communication_pub.advertise();
	_dump_communication_mode = static_cast<gps_dump_comm_mode_t>(param);
}

void GPS::reset_if_scheduled()
{
	// Fetches and clears in one atomic step, so a request arriving at the same moment is either
	// taken now or kept for the next call.
	const GPSRestartType restart = static_cast<GPSRestartType>(_scheduled_reset.exchange(static_cast<int>(GPSRestartType::None)));

	if (restart == GPSRestartType::None || _helper == nullptr) {
		return;
	}

	const int ret = _helper->reset(restart);

	if (ret == -1) {
		VYR_WARN("Reset is not supported on this device.");

	} else if (ret < 0) {
		VYR_WARN("Reset failed.");

	} else {
		VYR_INFO("Reset succeeded.");
	}
}

// Gives the type by protocol alone, with UBX as the fallback. run() calls it before configure()
// and refines the type once a u-blox board is known.
void GPS::setDeviceType()
{
	uint8_t type = DRV_GPS_DEVTYPE_UBX;

	switch (_mode) {
	case gps_driver_mode_t::ASHTECH: type = DRV_GPS_DEVTYPE_ASHTECH; break;

	case gps_driver_mode_t::EMLIDREACH: type = DRV_GPS_DEVTYPE_EMLID_REACH; break;

	case gps_driver_mode_t::FEMTOMES: type = DRV_GPS_DEVTYPE_FEMTOMES; break;

	case gps_driver_mode_t::MTK: type = DRV_GPS_DEVTYPE_MTK; break;

	case gps_driver_mode_t::NMEA: type = DRV_GPS_DEVTYPE_NMEA; break;

	default: break;
	}

	set_device_type(type);
}

// Each pass of the outer loop is one attempt with one protocol. Settings read before the loop need
// a new start to change, whereas GPS_UBX_CFG_INTF and GPS_CFG_WIPE are read again for each
// attempt.
void GPS::run()
{
	// Settings read once per start.
	float yaw_offset_deg = 0.f;
	const param_t yaw_offset = param_find("GPS_YAW_OFFSET");

	if (yaw_offset != PARAM_INVALID) {
		param_get(yaw_offset, &yaw_offset_deg);
	}

	_heading_offset = gps_deg_to_rad(yaw_offset_deg);
	// Wraps the offset into the range from -pi to pi: 270 degrees is 1.5 pi, the floor term is 1,
	// and taking off 2 pi leaves -0.5 pi, or -90 degrees.
	_heading_offset = _heading_offset - 2.f * static_cast<float>(matrix::kPi) * floorf((_heading_offset + static_cast<float>(matrix::kPi))
			  / (2.f * static_cast<float>(matrix::kPi)));
	_dynamic_model = param_value_or("GPS_UBX_DYNMODEL", 7);
	_ubx_mode_param = param_value_or("GPS_UBX_MODE", 0);
	_uart2_baudrate = param_value_or("GPS_UBX_BAUD2", 57600);
	_gnss_systems = param_value_or(_instance == Instance::Main ? "GPS_1_GNSS" : "GPS_2_GNSS", 0);

	uint64_t last_rate_measurement = hrt_absolute_time();
	unsigned last_rate_count = 0;

	while (!should_exit()) {
		// The protocol may have changed, so each attempt gets a new helper. Clearing the pointer
		// matters because a failed port set-up below starts over and deletes it again.
		delete _helper;
		_helper = nullptr;

		if (!_uart.isOpen()) {
			if (!_uart.setPort(_port)) {
				VYR_ERR("Error configuring serial device on port %s", _port);
				vyr_usleep(1000000);
				continue;
			}

			if (_configured_baudrate != 0 && !_uart.setBaudrate(_configured_baudrate)) {
				VYR_ERR("Error setting baudrate to %u on %s", _configured_baudrate, _port);
				vyr_usleep(1000000);
				continue;
			}

			if (!_uart.open()) {
				VYR_ERR("Error opening serial device  %s", _port);
				vyr_usleep(1000000);
				continue;
			}
		}

		if (_mode == gps_driver_mode_t::None) {
			_mode = gps_driver_mode_t::UBX;
		}

		const GPSDriverUBX::UBXMode ubx_mode_value = ubx_mode(_ubx_mode_param, _instance);

		switch (_mode) {
		case gps_driver_mode_t::UBX:
			_helper = new (std::nothrow) GPSDriverUBX(_interface, &GPS::callback, this, &_sensor_gps, _p_report_sat_info,
					static_cast<uint8_t>(_dynamic_model), _heading_offset, _uart2_baudrate, ubx_mode_value);
			break;

		case gps_driver_mode_t::MTK:
			_helper = new (std::nothrow) GPSDriverMTK(&GPS::callback, this, &_sensor_gps);
			break;

		case gps_driver_mode_t::ASHTECH:
			_helper = new (std::nothrow) GPSDriverAshtech(&GPS::callback, this, &_sensor_gps, _p_report_sat_info,
					_heading_offset);
			break;

		case gps_driver_mode_t::EMLIDREACH:
			_helper = new (std::nothrow) GPSDriverEmlidReach(&GPS::callback, this, &_sensor_gps);
			break;

		case gps_driver_mode_t::FEMTOMES:
			_helper = new (std::nothrow) GPSDriverFemto(&GPS::callback, this, &_sensor_gps, _p_report_sat_info,
					_heading_offset);
			break;

		case gps_driver_mode_t::NMEA:
			_helper = new (std::nothrow) GPSDriverNMEA(&GPS::callback, this, &_sensor_gps, _p_report_sat_info,
					_heading_offset);
			break;

		case gps_driver_mode_t::None:
			break;
		}

		setDeviceType();
		_baudrate = _configured_baudrate;

		GPSHelper::GPSConfig config{};
		// RTCM output is requested only from the main receiver, and only when the dump mode asks
		// for it.
		config.output_mode = _instance == Instance::Main && _dump_communication_mode == gps_dump_comm_mode_t::RTCM
				     ? GPSHelper::OutputMode::GPSAndRTCM : GPSHelper::OutputMode::GPS;
		config.gnss_systems = static_cast<GPSHelper::GNSSSystemsMask>(_gnss_systems);
		config.interface_protocols = static_cast<GPSHelper::InterfaceProtocolsMask>(param_value_or("GPS_UBX_CFG_INTF", 0));
		config.cfg_wipe = param_value_or("GPS_CFG_WIPE", 0) != 0;

		if (_helper != nullptr && _helper->configure(_baudrate, config) == 0) {
			// Clears what an earlier attempt left, so that old values don't go out with the new
			// first solution. NAN stands for no heading, since 0 would be a valid direction.
			_sensor_gps = sensor_gps_s{};
			_sensor_gps.heading = NAN;
			_sensor_gps.heading_offset = _heading_offset;

			if (_mode == gps_driver_mode_t::UBX) {
				_helper->resetUpdateRates();

				// The cast holds because this mode built a GPSDriverUBX above.
				switch (static_cast<GPSDriverUBX *>(_helper)->board()) {
				case GPSDriverUBX::Board::u_blox6: set_device_type(DRV_GPS_DEVTYPE_UBX_6); break;

				case GPSDriverUBX::Board::u_blox7: set_device_type(DRV_GPS_DEVTYPE_UBX_7); break;

				case GPSDriverUBX::Board::u_blox8: set_device_type(DRV_GPS_DEVTYPE_UBX_8); break;

				case GPSDriverUBX::Board::u_blox9: set_device_type(DRV_GPS_DEVTYPE_UBX_9); break;

				case GPSDriverUBX::Board::u_blox9_F9P_L1L2:
				case GPSDriverUBX::Board::u_blox9_F9P_L1L5: set_device_type(DRV_GPS_DEVTYPE_UBX_F9P); break;

				case GPSDriverUBX::Board::u_blox10_L1L5: set_device_type(DRV_GPS_DEVTYPE_UBX_10_L1L5); break;

				case GPSDriverUBX::Board::u_blox_X20: set_device_type(DRV_GPS_DEVTYPE_UBX_X20); break;

				default: break; // u-blox 10 and unknown boards keep the protocol's type
				}
			}

			int timeout = kTimeoutMs;

			if (ubx_mode_value == GPSDriverUBX::UBXMode::RoverWithMovingBase
			    || ubx_mode_value == GPSDriverUBX::UBXMode::RoverWithMovingBaseUART1) {
				timeout = kMovingBaseRoverTimeoutMs;
			}

			// The silence allowed grows from 500 to 950 ms, or from 1300 to 1750 ms for a
			// moving-base rover.
			if (_dump_communication_mode != gps_dump_comm_mode_t::Disabled) {
				timeout += kDumpTimeoutExtraMs;
			}

			int ret;

			// Ends on 0 or a negative result, or when a stop is requested. A positive result is a
			// bit set: 1 stands for a new solution, 2 for satellite information, 3 for both.
			while ((ret = _helper->receive(static_cast<unsigned>(timeout))) > 0 && !should_exit()) {
				if (ret & 1) {
					publish();
					last_rate_count++;
				}

				if ((ret & 2) && _p_report_sat_info != nullptr) {
					publishSatelliteInfo();
				}

				reset_if_scheduled();

				const uint64_t now = hrt_absolute_time();

				// The rates divide by the time that really passed, not by 5 s: 51 solutions in 5.1
				// s give 10 Hz. The counters restart together with the time, or the next window
				// would mix two periods.
				if (now > last_rate_measurement + kRateWindowUs) {
					const float dt = static_cast<float>(now - last_rate_measurement) / 1e6f;
					_rate = static_cast<float>(last_rate_count) / dt;
					_rtcm_injection_rate = static_cast<float>(_rtcm_injection_rate_message_count) / dt;
					_rate_reading = static_cast<unsigned>(static_cast<float>(_num_bytes_read) / dt);
					last_rate_measurement = now;
					last_rate_count = 0;
					_rtcm_injection_rate_message_count = 0;
					_num_bytes_read = 0;
					_helper->storeUpdateRates();
					_helper->resetUpdateRates();
				}

				_healthy = true;
			}

			if (_healthy) {
				_rate = 0.f;
				_rtcm_injection_rate = 0.f;
				_healthy = false;
			}
		}

		_uart.close();

		if (should_exit()) {
			break;
		}

		// The automatic choice goes from UBX through MTK, ASHTECH, EMLIDREACH and FEMTOMES back to
		// UBX, pausing 0.5 s once per round. It also moves on when a receiver that worked falls
		// silent, so that one is found again only after the round comes back to it. NMEA is not in
		// the round and has to be chosen explicitly.
		if (_mode_auto) {
			switch (_mode) {
			case gps_driver_mode_t::UBX: _mode = gps_driver_mode_t::MTK; break;

			case gps_driver_mode_t::MTK: _mode = gps_driver_mode_t::ASHTECH; break;

			case gps_driver_mode_t::ASHTECH: _mode = gps_driver_mode_t::EMLIDREACH; break;

			case gps_driver_mode_t::EMLIDREACH: _mode = gps_driver_mode_t::FEMTOMES; break;

			default:
				_mode = gps_driver_mode_t::UBX;
				vyr_usleep(500000);
				break;
			}

		} else {
			vyr_usleep(500000);
		}
	}

	VYR_INFO("exiting");
}

int gps_main(int argc, char *argv[])
{
	return GPS::main(argc, argv);
}
