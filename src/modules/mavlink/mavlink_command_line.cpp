// The `mavlink` shell command: start, stop, stop-all, status, stream, boot_complete.
#define MODULE_NAME "mavlink"

#include "mavlink_main.h"
#include "mavlink_vori.h"

#include <vyr/clock.h>
#include <vyr/print.h>
#include <vyr_platform_common/cli.h>
#include <vyr_platform_common/module_usage.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

extern "C" int mavlink_main(int argc, char *argv[]);

// The answer to arguments that do not parse: mavlink_main(), stop_command() and stream_command()
// print it and then return 1. It touches no link, so it needs no lock.
void Mavlink::usage()
{
	PRINT_MODULE_USAGE_NAME("mavlink", "communication");
	PRINT_MODULE_USAGE_COMMAND_DESCR("start", "Start a new instance");
	PRINT_MODULE_USAGE_PARAM_STRING('d', "/dev/ttyS1", "<file:dev>", "Select Serial Device", true);
	PRINT_MODULE_USAGE_PARAM_INT('b', 57600, 9600, 3000000, "Baudrate (can also be p:<param_name>)", true);
	PRINT_MODULE_USAGE_PARAM_INT('r', 0, 10, 10000000, "Maximum sending data rate in B/s (if 0, use baudrate / 20)",
				     true);
	PRINT_MODULE_USAGE_PARAM_STRING('m', "normal",
					"custom|camera|onboard|osd|magic|config|iridium|minimal|extvision|extvisionmin|gimbal|"
					"onboard_low_bandwidth|uavionix|low_bandwidth|distance_sensor",
					"Mode: sets default streams and rates", true);
	PRINT_MODULE_USAGE_PARAM_STRING('n', nullptr, "<interface_name>", "wifi/ethernet interface name", true);
	PRINT_MODULE_USAGE_PARAM_INT('F', 0, 0, 100, "Sets the transmission frequency for iridium mode", true);
	PRINT_MODULE_USAGE_PARAM_FLAG('f', "Enable message forwarding to other Mavlink instances", true);
	PRINT_MODULE_USAGE_PARAM_FLAG('w', "Wait to send, until first message received", true);
	PRINT_MODULE_USAGE_PARAM_FLAG('x', "Enable FTP", true);
	PRINT_MODULE_USAGE_PARAM_FLAG('z', "Force hardware flow control always on", true);
	PRINT_MODULE_USAGE_PARAM_FLAG('Z', "Force hardware flow control always off", true);
	PRINT_MODULE_USAGE_COMMAND_DESCR("stop-all", "Stop all instances");
	PRINT_MODULE_USAGE_COMMAND_DESCR("stop", "Stop a running instance");
	PRINT_MODULE_USAGE_PARAM_STRING('d', nullptr, "<file:dev>", "Select Mavlink instance via Serial Device", true);
	PRINT_MODULE_USAGE_COMMAND_DESCR("status", "Print status for all instances");
	PRINT_MODULE_USAGE_ARG("streams", "Print all enabled streams", true);
	PRINT_MODULE_USAGE_COMMAND_DESCR("stream", "Configure the sending rate of a stream for a running instance");
	PRINT_MODULE_USAGE_PARAM_STRING('d', nullptr, "<file:dev>", "Select Mavlink instance via Serial Device", true);
	PRINT_MODULE_USAGE_PARAM_STRING('s', nullptr, nullptr, "Mavlink stream to configure", false);
	PRINT_MODULE_USAGE_PARAM_FLOAT('r', -1.0f, 0.0f, 2000.0f, "Rate in Hz (0 = turn off, -1 = set to default)", false);
	PRINT_MODULE_USAGE_COMMAND_DESCR("boot_complete",
					 "Enable sending of messages. (Must be) called as last step in startup script.");
}

// Stops and deletes one link, holding _lifecycle_mutex from the lookup to the delete so that a
// stop-all, stream or status from another shell cannot use or free the same object in between.
// Returns 0 once deleted, 1 for wrong arguments or a device without a link, and -1 if the task did
// not end.
int Mavlink::stop_command(int argc, char *argv[])
{
	// mavlink stop -d <device>
	if (argc != 4 || strcmp(argv[2], "-d") != 0) {
		usage();
		return 1;
	}

	// The words count from the command itself: in `mavlink stop -d /dev/ttyS1` argc is 4, argv[2]
	// is the option and argv[3] the device.
	const char *device = argv[3];
	vyr_mutex_lock(&_lifecycle_mutex);
	Mavlink *inst = get_instance_for_device(device);

	// From here on each way out has to release _lifecycle_mutex; a return that kept it would block
	// the next stop, stream or status.
	if (inst == nullptr) {
		vyr_mutex_unlock(&_lifecycle_mutex);
		VYR_WARN("mavlink for device %s is not running", device);
		return 1;
	}

	if (!inst->should_exit()) {
		// At most 1000 waits of 1 ms, so about a second, cut short when running() turns false. A
		// link that was already told to exit skips the wait and goes straight to the check below.
		for (int i = 0; i < 1000 && inst->running(); i++) {
			inst->request_stop();
			vyr_usleep(1000);
		}
	}

	// A link whose task still runs must not be deleted, because that task works on the object.
	if (inst->running()) {
		VYR_ERR("unable to stop instance %d", inst->get_instance_id());
		vyr_mutex_unlock(&_lifecycle_mutex);
		return -1;
	}

	delete inst; // leaves its slot
	vyr_mutex_unlock(&_lifecycle_mutex);
	return 0;
}

// Works in two phases: first all running links are asked to stop and waited for together, then the
// ended ones are deleted slot by slot. Where both locks are held, _lifecycle_mutex is taken before
// mavlink_module_mutex; taking them the other way round elsewhere could deadlock. Returns 1 if a
// link had to be kept.
int Mavlink::destroy_all_instances()
{
	vyr_mutex_lock(&_lifecycle_mutex);
	VYR_INFO("waiting for instances to stop");

	// The wait is shared by all links: up to 1000 passes of 10 ms, about 10 seconds in total and
	// not per link. With no link running, the first pass ends it without printing a dot.
	for (int pass = 0; pass < 1000; pass++) {
		bool any_running = false;
		vyr_mutex_lock(&mavlink_module_mutex);

		for (Mavlink *m : mavlink_module_instances) {
			if (m != nullptr && m->running()) {
				m->request_stop();
				any_running = true;
			}
		}

		// Released before the sleep, so that whoever needs the instance table is not held up for
		// the 10 ms.
		vyr_mutex_unlock(&mavlink_module_mutex);

		if (!any_running) {
			break;
		}

		vyr_printf(".");
		vyr_usleep(10000);
	}

	vyr_printf("\n");

	// Each link leaves its slot as it is destroyed, once its task has ended: the transmit hooks
	// find a link by its slot. A link whose task is still running after the passes is kept (it
	// still uses itself) and reported, as `stop` does.
	int ret = 0;

	for (int i = 0; i < MAVLINK_MAX_INSTANCES; i++) {
		// Held just to read the slot and released before the delete, which changes the table
		// itself when the link leaves its slot.
		vyr_mutex_lock(&mavlink_module_mutex);
		Mavlink *m = mavlink_module_instances[i];
		vyr_mutex_unlock(&mavlink_module_mutex);

		if (m == nullptr) {
			continue;
		}

		// Asked again because the loop above also ends when its passes run out, with links still
		// running.
		if (m->running()) {
			VYR_ERR("unable to stop instance %d", m->get_instance_id());
			ret = 1;
			continue;
		}

		delete m;
	}

	// One kept link leaves ret at 1, and then the event buffer stays, since that link may still
	// read from it.
	if (ret == 0) {
		destroy_event_buffer(); // no link is left to read it
		VYR_INFO("all instances stopped");
	}

	vyr_mutex_unlock(&_lifecycle_mutex);
	return ret;
}

// Collects the options first and takes the lock once they are complete, so a typing error costs
// the running links nothing. When an option is repeated, the last one counts.
int Mavlink::stream_command(int argc, char *argv[])
{
	// mavlink stream -d <device> -s <name> [-r <rate>], in pairs, in any order
	const char *device = nullptr;
	const char *stream = nullptr;
	// Lies outside the 0 to 1e6 accepted for -r, so a missing -r cannot be mistaken for a typed
	// rate.
	float rate = -2.0f; // back to the default
	bool error = false;

	for (int i = 2; i < argc && !error; i += 2) {
		// An option without its value: with `mavlink stream -d /dev/ttyS1 -s`, argc is 5 and i
		// reaches 4, so argv[5] would lie past the last word.
		if (i + 1 >= argc) {
			error = true;

		} else if (strcmp(argv[i], "-r") == 0) {
			// A finite rate of at least 0 (0 turns the stream off); anything else is a typing
			// error, never a rate of 0.
			double value = 0.0;
			error = vyr_parse_float(argv[i + 1], 0.0, 1e6, value) != 0;
			// Also runs after a failed parse, which does no harm: error ends the loop and the
			// command returns before rate is used.
			rate = static_cast<float>(value);

		} else if (strcmp(argv[i], "-d") == 0) {
			device = argv[i + 1];

		} else if (strcmp(argv[i], "-s") == 0) {
			stream = argv[i + 1];

		} else {
			error = true;
		}
	}

	if (error || stream == nullptr || device == nullptr) {
		usage();
		return 1;
	}

	vyr_mutex_lock(&_lifecycle_mutex);
	Mavlink *inst = get_instance_for_device(device);

	if (inst == nullptr) {
		vyr_mutex_unlock(&_lifecycle_mutex);
		VYR_WARN("mavlink for device %s is not running", device);
		return 1;
	}

	// Still under _lifecycle_mutex, so a stop from another shell cannot delete inst during the
	// call.
	inst->configure_stream_threadsafe(stream, rate);
	vyr_mutex_unlock(&_lifecycle_mutex);
	return 0;
}

void Mavlink::display_status()
{
	_receiver.enable_message_statistics();

	if (_tstatus.heartbeat_type_gcs) {
		vyr_printf("\tGCS heartbeat valid\n");
	}

	vyr_printf("\tmavlink chan: #%u\n", static_cast<unsigned>(_channel));
	// A local copy, so the check of the timestamp and the values printed below come from the same
	// record.
	const radio_status_s radio = get_radio_status();

	// A timestamp of 0 stands for no radio status received yet.
	if (radio.timestamp > 0) {
		vyr_printf("\ttype:\t\t");

		if (_radio_status_available) {
			vyr_printf("RADIO Link\n");
			vyr_printf("\t  rssi:\t\t%u\n", radio.rssi);
			vyr_printf("\t  remote rssi:\t%u\n", radio.remote_rssi);
			vyr_printf("\t  txbuf:\t%u\n", radio.txbuf);
			vyr_printf("\t  noise:\t%u\n", radio.noise);
			vyr_printf("\t  remote noise:\t%u\n", radio.remote_noise);
			vyr_printf("\t  rx errors:\t%u\n", radio.rxerrors);
			vyr_printf("\t  fixed:\t%u\n", radio.fix);

		} else if (_is_usb_uart) {
			vyr_printf("USB CDC\n");

		} else {
			vyr_printf("GENERIC LINK OR RADIO\n");
		}

	} else {
		vyr_printf("\tno radio status.\n");
	}

	vyr_printf("\tflow control: %s\n", _flow_control_mode != FLOW_CONTROL_OFF ? "ON" : "OFF");
	vyr_printf("\trates:\n");
	vyr_printf("\t  tx: %.1f B/s\n", static_cast<double>(_tstatus.tx_rate_avg));
	vyr_printf("\t  txerr: %.1f B/s\n", static_cast<double>(_tstatus.tx_error_rate_avg));
	vyr_printf("\t  tx rate mult: %.3f\n", static_cast<double>(_rate_mult));
	vyr_printf("\t  tx rate max: %i B/s\n", _datarate);
	vyr_printf("\t  rx: %.1f B/s\n", static_cast<double>(_tstatus.rx_rate_avg));
	// The loss is kept as a fraction: 0.025 prints as 2.5%.
	vyr_printf("\t  rx loss: %.1f%%\n", static_cast<double>(_tstatus.rx_message_lost_rate * 100.0f));
	_receiver.print_detailed_rx_stats();
	// Loaded once into a local, so the null check and the calls after it use the same pointer even
	// if the member changes meanwhile.
	const MavlinkVOri *vori = _mavlink_vori.load();

	if (vori != nullptr) {
		vyr_printf("\tVOri rate: %.1f%% of max %.1f%%\n", static_cast<double>(vori->current_rate_factor() * 100.0f),
			   static_cast<double>(MavlinkVOri::kMaxRateFactor * 100.0f));
	}

	vyr_printf("\tFTP enabled: %s, TX enabled: %s\n", _ftp_on ? "YES" : "NO", _transmitting_enabled ? "YES" : "NO");
	vyr_printf("\tmode: %s\n", mode_name(_mode));

	if (_mode == MAVLINK_MODE_IRIDIUM) {
		vyr_printf("\t    iridium tx freq: %.3f\n", static_cast<double>(_high_latency_freq));
	}

	vyr_printf("\tForwarding: %s\n", _forwarding_on ? "On" : "Off");
	vyr_printf("\tMAVLink version: %ld\n", static_cast<long>(_protocol_version));
	vyr_printf("\ttransport protocol: ");
	vyr_printf("serial (%s @%i)\n", _device_name, _baudrate);

	// Without a ping so far the time is 0 and the block is left out.
	if (_ping_stats.last_ping_time > 0) {
		vyr_printf("\tping statistics:\n");
		vyr_printf("\t  last: %0.2f ms\n", static_cast<double>(_ping_stats.last_rtt));
		vyr_printf("\t  mean: %0.2f ms\n", static_cast<double>(_ping_stats.mean_rtt));
		vyr_printf("\t  max: %0.2f ms\n", static_cast<double>(_ping_stats.max_rtt));
		vyr_printf("\t  min: %0.2f ms\n", static_cast<double>(_ping_stats.min_rtt));
		vyr_printf("\t  dropped packets: %li\n", static_cast<long>(_ping_stats.dropped_packets));
	}
}

void Mavlink::display_status_streams()
{
	vyr_printf("\t%-20s%-16s %s\n", "Name", "Rate Config (current) [Hz]", "Message Size (if active) [B]");

	// The link task changes its list only under this lock.
	vyr_mutex_lock(&_streams_mutex);

	for (MavlinkStream *stream : _streams) {
		const int interval = stream->get_interval();
		char rate_text[32];

		// The interval is in microseconds: 20000 gives 50 Hz. A negative one means no limit, and 0
		// is shown as 0 Hz rather than divided by.
		if (interval < 0) {
			snprintf(rate_text, sizeof(rate_text), "unlimited");

		} else {
			const float rate = interval > 0 ? 1000000.0f / static_cast<float>(interval) : 0.0f;
			// Streams with a constant rate are not scaled; for the others a _rate_mult of 0.5
			// turns 50 Hz into 25 Hz.
			const float current = stream->const_rate() ? rate : rate * _rate_mult;
			snprintf(rate_text, sizeof(rate_text), "%6.2f (%.3f)", static_cast<double>(rate), static_cast<double>(current));
		}

		vyr_printf("\t%-30s%-16s", stream->get_name(), rate_text);
		const unsigned size = stream->get_size();

		if (size > 0) {
			vyr_printf(" %3u\n", size);

		} else {
			vyr_printf("\n");
		}
	}

	vyr_mutex_unlock(&_streams_mutex);
}

// Keeps _lifecycle_mutex while printing, because stop and stop-all delete links under that lock.
// Returns 1 when no link exists, so a script can use status to ask whether one is there.
int Mavlink::get_status_all_instances(bool show_streams_status)
{
	vyr_mutex_lock(&_lifecycle_mutex);
	int printed = 0;

	for (int i = 0; i < MAVLINK_MAX_INSTANCES; i++) {
		Mavlink *m = mavlink_module_instances[i];

		if (m == nullptr) {
			continue;
		}

		vyr_printf("\ninstance #%u:\n", static_cast<unsigned>(i));

		if (show_streams_status) {
			m->display_status_streams();

		} else {
			m->display_status();
		}

		printed++;
	}

	vyr_mutex_unlock(&_lifecycle_mutex);
	return printed > 0 ? 0 : 1;
}

// Picks the subcommand from argv[1] by exact comparison, so "stop" does not catch "stop-all" and
// the order of the tests is free. The subcommand's result becomes the exit code; a missing or
// unknown word prints the usage and gives 1.
int mavlink_main(int argc, char *argv[])
{
	if (argc < 2) {
		Mavlink::usage();
		return 1;
	}

	// start gets the words after itself: `mavlink start -d /dev/ttyS1` has argc 4 and passes on 2
	// words, beginning with "-d".
	if (!strcmp(argv[1], "start")) {
		// The link's task parses the options after "start".
		return Mavlink::start(argc - 2, argv + 2);
	}

	if (!strcmp(argv[1], "stop")) {
		return Mavlink::stop_command(argc, argv);
	}

	if (!strcmp(argv[1], "stop-all")) {
		return Mavlink::destroy_all_instances();
	}

	if (!strcmp(argv[1], "status")) {
		// Another word after "status" is ignored and gives the plain status.
		const bool streams = argc > 2 && !strcmp(argv[2], "streams");
		return Mavlink::get_status_all_instances(streams);
	}

	if (!strcmp(argv[1], "stream")) {
		return Mavlink::stream_command(argc, argv);
	}

	if (!strcmp(argv[1], "boot_complete")) {
		// One flag shared by all links, set through an atomic because their tasks run beside the
		// shell; no link has to exist yet.
		Mavlink::_boot_complete.store(true);
		return 0;
	}

	Mavlink::usage();
	return 1;
}
