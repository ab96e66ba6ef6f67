// Runs the bridge between the bus and a DDS agent on a serial port as a background task. run()
// opens the port with init(), builds a session on it with setupSession() and repeats cycle() until
// the link is judged lost or a stop is requested; after a loss it starts again from the port. In a
// cycle the topic poll leads to sending, and running the session leads to receiving, with
// callbacks that reach the client through their arg pointer. _connected is the shared verdict that
// keeps the cycle going, and checkConnectivity() derives it from pings and from the payload
// counters of _subs and _pubs.
#define MODULE_NAME "uxrce_dds_client"

#include "uxrce_dds_client.hpp"

#include <lib/parameters/param.h>
#include <vEDO/vEDO.h>
#include <vyr/fs.h>
#include <vyr/realtime.h>
#include <vyr/serial.h>
#include <vyr/tasks.h>
#include <vyr_common/log.h>
#include <vyr_platform_common/getopt.h>
#include <vyr_platform_common/module_usage.h>

#include <errno.h>
#include <fcntl.h>
#include <new>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>

// C linkage keeps the plain symbol name, by which the command can be found from outside C++.
extern "C" int uxrce_dds_client_main(int argc, char *argv[]);

namespace uxrce_dds
{

namespace
{

constexpr int TASK_PRIORITY = 100;
constexpr int TASK_STACK = 8000;
constexpr int DEFAULT_BAUDRATE = 921600;
// Number of samples from which the time offset counts as converged, both during session setup and
// in the running cycle.
constexpr uint32_t TIMESYNC_SAMPLES = Timesync::CONVERGENCE_SAMPLES;
// The system clock is left alone while it is closer than this to the agent's time, which avoids
// needless steps.
constexpr int64_t SYSTEM_CLOCK_TOLERANCE_US = 5'000'000;
constexpr hrt_abstime SECOND_US = 1'000'000;
// Must hold the longer, localhost-only participant text and the namespace. setupSession() refuses
// a namespace that does not fit.
constexpr size_t PARTICIPANT_XML_SIZE = 512;
// With this many bytes waiting on the port, the cycle does not wait for topic data.
constexpr int RX_BYTES_NO_WAIT = 11;
// Upper limit of the wait in each cycle. It also bounds how long received data can lie unread when
// no topic has news.
constexpr int TOPIC_POLL_TIMEOUT_MS = 10;

// init() accepts these rates only, so a new rate has to be added here before it can be used.
constexpr int BAUDRATES[] = {9600, 19200, 38400, 57600, 115200, 230400, 460800, 921600, 1000000, 1500000,
			     2000000, 2500000, 3000000, 3500000, 4000000};

// The values here stand when an option is not given. The strings point into argv and are not
// copied.
struct StartOptions {
	UxrceddsClient::Transport transport{UxrceddsClient::Transport::Serial};
	const char *device{nullptr};
	int baudrate{DEFAULT_BAUDRATE};
	const char *client_namespace{nullptr};
};

// A number, or "p:" and the name of an integer parameter.
bool parse_baudrate(const char *text, int &baudrate)
{
	if (strncmp(text, "p:", 2) == 0) {
		const param_t handle = param_find(text + 2);
		int32_t value = 0;

		// On failure baudrate keeps its old value. The parameter's value is not checked here: a
		// rate outside BAUDRATES is turned down later, when init() opens the port.
		if (handle == PARAM_INVALID || param_get(handle, &value) != 0) {
			return false;
		}

		baudrate = value;
		return true;
	}

	char *end = nullptr;
	const long value = strtol(text, &end, 10);

	// The first test catches text without digits, the second a trailing rest as in "57600x", and
	// the range keeps the cast to int exact. 0 passes here but is not in BAUDRATES, so init()
	// refuses it.
	if (end == text || *end != '\0' || value < 0 || value > 0x7FFFFFFF) {
		return false;
	}

	baudrate = static_cast<int>(value);
	return true;
}

// argv[0] is skipped (the verb or the task name).
bool parse_options(int argc, char *argv[], StartOptions &o)
{
	int myoptind = 1;
	const char *myoptarg = nullptr;
	int ch;

	while ((ch = vyr_getopt(argc, argv, "t:d:b:h:p:n:", &myoptind, &myoptarg)) != -1) {
		switch (ch) {
		case 't':
			if (strcmp(myoptarg, "serial") == 0) {
				o.transport = UxrceddsClient::Transport::Serial;

			} else if (strcmp(myoptarg, "udp") == 0) {
				o.transport = UxrceddsClient::Transport::Udp;

			} else {
				VYR_ERR("unknown transport: %s", myoptarg);
				return false;
			}

			break;

		case 'd':
			o.device = myoptarg;
			break;

		case 'b':
			if (!parse_baudrate(myoptarg, o.baudrate)) {
				VYR_ERR("baudrate parsing failed");
				return false;
			}

			break;

		case 'n':
			o.client_namespace = myoptarg;
			break;

		default:
			// The system has no UDP transport: agent address and port are refused too.
			VYR_WARN("unrecognized flag");
			return false;
		}
	}

	// Checked after the loop because options can come in any order. "-t udp" passes without a
	// device, and it is init() that turns it down.
	if (o.transport == UxrceddsClient::Transport::Serial && o.device == nullptr) {
		VYR_ERR("Missing device");
		return false;
	}

	return true;
}

// Room for "uav_9999".
char index_namespace[9];

} // namespace

ssize_t FdSerialPort::read(uint8_t *buffer, size_t size)
{
	const ssize_t n = vyr_read(_fd, buffer, size);
	// The port is opened non-blocking, so "nothing there yet" comes back as -EAGAIN. The caller
	// sees that as 0 bytes, while real errors stay negative.
	return n == -EAGAIN ? 0 : n;
}

ssize_t FdSerialPort::write(const uint8_t *data, size_t size)
{
	// The result is passed on unchanged: it can be less than size, or negative on an error.
	return vyr_write(_fd, data, size);
}

bool FdSerialPort::wait(bool for_write, int timeout_ms)
{
	vyr_pollfd p{};
	p.fd = _fd;
	p.events = for_write ? POLLOUT : POLLIN;
	// True as soon as poll reports something on the port, which includes error conditions. A
	// timeout and a failed poll both give false.
	return vyr_poll(&p, 1, timeout_ms) > 0;
}

// Returns true only when the clock was really set. False covers a clock that is already close
// enough as well as a failure to read or set it.
bool sync_system_clock(int64_t time_offset_ns)
{
	// The offset is agent minus local time, so adding it to the local time since boot gives the
	// agent's time, here in microseconds.
	const int64_t agent_us = static_cast<int64_t>(hrt_absolute_time()) + time_offset_ns / 1000;
	timespec now{};

	if (vyr_realtime_get(&now) != 0) {
		return false;
	}

	const int64_t realtime_us = static_cast<int64_t>(now.tv_sec) * 1'000'000 + now.tv_nsec / 1000;
	const int64_t difference = agent_us - realtime_us;

	// A difference of 4'999'999 us leaves the clock alone, one of 5'000'000 us in either direction
	// sets it.
	if (difference < SYSTEM_CLOCK_TOLERANCE_US && difference > -SYSTEM_CLOCK_TOLERANCE_US) {
		return false;
	}

	timespec set{};
	set.tv_sec = static_cast<time_t>(agent_us / 1'000'000);
	// The remainder is in microseconds, hence the factor: 12'250'000 us becomes 12 s and
	// 250'000'000 ns.
	set.tv_nsec = static_cast<long>((agent_us % 1'000'000) * 1000);

	if (vyr_realtime_set(&set) != 0) {
		VYR_ERR("failed setting system clock");
		return false;
	}

	char text[40];
	struct tm local {};
	const time_t seconds = set.tv_sec;
	localtime_r(&seconds, &local);
	strftime(text, sizeof(text), "%a %Y-%m-%d %H:%M:%S %Z", &local);
	VYR_INFO("successfully set system clock: %s", text);
	return true;
}

UxrceddsClient::UxrceddsClient(Transport transport, const char *device, int baudrate, const char *client_namespace)
	: ModuleParams(nullptr), _transport(transport), _baudrate(baudrate), _client_namespace(client_namespace),
	  _loop_perf(perf_alloc(PC_ELAPSED, MODULE_NAME": cycle")),
	  _loop_interval_perf(perf_alloc(PC_INTERVAL, MODULE_NAME": cycle interval"))
{
	if (device != nullptr) {
		// The path is copied, and cut if it is longer than the array allows. The namespace is kept
		// as a pointer only, so its text must outlive the client.
		strncpy(_device, device, sizeof(_device) - 1);
	}

	updateParams();
	_timesync.set_source(timesync_status_s::SOURCE_PROTOCOL_DDS);
}

UxrceddsClient::~UxrceddsClient()
{
	// Deleting a null pointer does nothing, so this also works after run() gave up because one of
	// the two could not be allocated.
	delete _subs;
	delete _pubs;
	deleteRepliers();

	if (_fd >= 0) {
		vyr_close(_fd);
	}

	delete _transport_serial;
	perf_free(_loop_perf);
	perf_free(_loop_interval_perf);
}

// Repliers are built on a session and its streams, so run() calls this before deleteSession().
// Resetting the count makes a second call harmless and lets the next setup start at index 0.
void UxrceddsClient::deleteRepliers()
{
	for (uint8_t i = 0; i < _num_of_repliers; i++) {
		delete _repliers[i];
		_repliers[i] = nullptr;
	}

	_num_of_repliers = 0;
}

void UxrceddsClient::deleteSession(xrce::Session &session)
{
	// The flag makes this callable after a setup that failed before the session existed. destroy()
	// gets 1 while the link still stands, as on a stop, and 0 once it was given up.
	if (_session_created) {
		session.destroy(_connected ? 1 : 0);
		_session_created = false;
	}
}

bool UxrceddsClient::init()
{
	// run() comes back here after a lost session or a failed setup, so what the last attempt
	// opened is released first. _comm points into the transport object and must not outlive it.
	if (_fd >= 0) {
		vyr_close(_fd);
		_fd = -1;
	}

	delete _transport_serial;
	_transport_serial = nullptr;
	_comm = nullptr;

	if (_transport == Transport::Udp) {
		// No UDP transport on this system.
		return false;
	}

	// Non-blocking, so that a read without data returns at once instead of holding up the whole
	// cycle.
	const int fd = vyr_open(_device, O_RDWR | O_NONBLOCK);

	if (fd < 0) {
		VYR_ERR("open %s failed (%i)", _device, -fd);
		return false;
	}

	bool ok = false;
	bool known = false;

	// The rate is checked before the port's settings are touched.
	for (int rate : BAUDRATES) {
		known = known || rate == _baudrate;
	}

	termios t{};

	if (!known) {
		VYR_ERR("ERR: unknown baudrate: %d", static_cast<int>(_baudrate));

	} else if (vyr_tcgetattr(fd, &t) != 0) {
		VYR_ERR("ERR: %d (tcsetattr)", errno);

	} else {
		// Raw: no input or output processing, no echo or line editing, 8N1, no flow control.
		t.c_iflag &= ~(IGNBRK | BRKINT | ICRNL | INLCR | IGNCR | PARMRK | INPCK | ISTRIP | IXON | IXOFF);
		t.c_oflag &= ~(OPOST | ONLCR);
		t.c_lflag &= ~(ECHO | ECHONL | ICANON | IEXTEN | ISIG);
		t.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
		t.c_cflag |= CS8 | CREAD | CLOCAL;
		int ret;

		if ((ret = vyr_cfsetispeed(&t, static_cast<uint32_t>(_baudrate))) < 0) {
			VYR_ERR("ERR: %d (cfsetispeed)", ret);

		} else if ((ret = vyr_cfsetospeed(&t, static_cast<uint32_t>(_baudrate))) < 0) {
			VYR_ERR("ERR: %d (cfsetospeed)", ret);

		} else if ((ret = vyr_tcsetattr(fd, TCSANOW, &t)) < 0) {
			VYR_ERR("ERR: %d (tcsetattr)", ret);

		} else {
			// The transport is built last, on a fully configured port. A failed allocation leaves
			// ok false and takes the same way out as a failed setting.
			_transport_serial = new (std::nothrow) SerialTransportObject(fd, _clock);
			ok = _transport_serial != nullptr;
		}
	}

	if (!ok) {
		VYR_ERR("init serial %s @ %d baud failed", _device, static_cast<int>(_baudrate));
		vyr_close(fd);
		delete _transport_serial;
		_transport_serial = nullptr;
		return false;
	}

	VYR_INFO("init serial %s @ %d baud", _device, static_cast<int>(_baudrate));
	// _fd and _comm are set only after every step succeeded, so a failed init leaves no open
	// descriptor and a null _comm.
	_fd = fd;
	_comm = &_transport_serial->transport;
	return true;
}

// Builds everything a session needs, in order of dependence: agent reachable, session, streams,
// participant, callbacks, time offset, then topics and the command service. It can return false
// halfway and does not clean up itself; run() then calls deleteRepliers() and deleteSession().
bool UxrceddsClient::setupSession(xrce::Session &session)
{
	_participant_config = static_cast<ParticipantConfig>(_param_uxrce_dds_ptcfg.get());
	_synchronize_timestamps = _param_uxrce_dds_synct.get() > 0;
	session.init(*_comm, static_cast<uint32_t>(_param_uxrce_key.get()));

	// There is no limit on the number of tries: the client waits for an agent for as long as it
	// takes. A stop request is noticed between two pings, so after about a second at most.
	while (!session.ping_agent(1000, 1)) {
		if (should_exit()) {
			VYR_ERR("got no ping from agent");
			return false;
		}
	}

	if (_param_uxrce_key.get() == 0) {
		VYR_ERR("session key must be different from zero");
		return false;
	}

	if (!session.create()) {
		VYR_ERR("uxr_create_session failed");
		return false;
	}

	// Set right after creation, so that a failure in any later step still makes deleteSession()
	// destroy the session.
	_session_created = true;
	// Entity requests go over the reliable stream because a lost one would leave a topic unusable.
	// Samples use the best-effort stream, where a late one is not worth repeating. The buffers are
	// members because the streams use them for as long as the session runs.
	_reliable_out = session.create_output_reliable_stream(_output_reliable_stream_buffer, STREAM_BUFFER_SIZE,
			STREAM_HISTORY);
	_best_effort_out = session.create_output_best_effort_stream(_output_data_stream_buffer, STREAM_BUFFER_SIZE);
	_reliable_in = session.create_input_reliable_stream(_input_reliable_stream_buffer, STREAM_BUFFER_SIZE,
			STREAM_HISTORY);
	_best_effort_in = session.create_input_best_effort_stream();

	// Parent of the topics, publishers and subscribers created below. Its number may equal a
	// topic's number, since the kind is part of the id.
	_participant_id = xrce::make_object_id(1, xrce::OBJK_PARTICIPANT);
	const int16_t domain_id = static_cast<int16_t>(_param_uxrce_dds_dom_id.get());
	uint16_t request;

	// The custom case names a participant profile that the agent has to know already. The other
	// cases send the full description as XML.
	if (_participant_config == ParticipantConfig::Custom) {
		request = session.buffer_create_participant_ref(_reliable_out, _participant_id, domain_id, "vyr_participant",
				xrce::CREATION_REPLACE);

	} else {
		// head and tail belong together: for localhost only, head declares a UDP transport bound
		// to the loopback interface, and tail switches off the built-in transports and selects
		// that one by its id.
		const bool localhost = _participant_config == ParticipantConfig::LocalHostOnly;
		const char *head = localhost ?
				   "<dds><profiles><transport_descriptors><transport_descriptor><transport_id>udp_localhost</transport_id>"
				   "<type>UDPv4</type><interfaceWhiteList><address>127.0.0.1</address></interfaceWhiteList>"
				   "</transport_descriptor></transport_descriptors></profiles><participant><rtps>"
				   : "<dds><participant><rtps>";
		const char *tail = localhost ?
				   "<useBuiltinTransports>false</useBuiltinTransports><userTransports><transport_id>udp_localhost"
				   "</transport_id></userTransports></rtps></participant></dds>"
				   : "</rtps></participant></dds>";
		char xml[PARTICIPANT_XML_SIZE];
		// Namespace "uav_3" gives the participant name "uav_3/vyr_micro_xrce_dds"; without a
		// namespace the name starts with the slash.
		const int length = snprintf(xml, sizeof(xml), "%s<name>%s/vyr_micro_xrce_dds</name>%s", head,
					    _client_namespace != nullptr ? _client_namespace : "", tail);

		// The longest text accepted is 511 characters. A longer one would be cut by snprintf and
		// reach the agent as broken XML.
		if (length < 0 || length >= static_cast<int>(sizeof(xml))) {
			VYR_ERR("create entities failed: namespace too long");
			return false;
		}

		request = session.buffer_create_participant_xml(_reliable_out, _participant_id, domain_id, xml,
				xrce::CREATION_REPLACE);
	}

	uint8_t status = xrce::STATUS_NONE;

	if (!session.run_session_until_all_status(1000, &request, &status, 1)) {
		VYR_ERR("create entities failed: participant: %i", status);
		return false;
	}

	// Set before the loop below, because it is on_time that feeds each exchange to the filter
	// whose sample count the loop waits for.
	if (_synchronize_timestamps) {
		session.set_time_callback(on_time, this);

	} else {
		session.set_time_callback(on_time_no_sync, this);
	}

	session.set_request_callback(on_request, this);

	if (_synchronize_timestamps) {
		int failures = 0;

		// Repeats time exchanges until the filter has enough samples, so that topics start with a
		// usable offset.
		for (;;) {
			if (should_exit()) {
				return false;
			}

			if (session.sync(1000)) {
				if (_timesync.sample_count() >= TIMESYNC_SAMPLES) {
					VYR_INFO("synchronized with time offset %-5lldus", static_cast<long long>(session.time_offset_ns() / 1000));

					// Only a converged offset may move the system clock; early estimates could be
					// far off.
					if (_param_uxrce_dds_syncc.get() > 0) {
						sync_system_clock(session.time_offset_ns());
					}

					break;
				}

				failures = 0;

			} else {
				// Counts failures in a row, as a success resets it. Ten are tolerated and the
				// eleventh gives up, after about 11 seconds without an answer.
				if (failures >= 10) {
					VYR_ERR("timeout during time synchronization");
					return false;
				}

				failures++;
			}

			vyr_usleep(10000);
		}
	}

	if (!_pubs->init(session, _reliable_out, _reliable_in, _best_effort_in, _participant_id, _client_namespace)) {
		VYR_ERR("pubs init failed");
		return false;
	}

	// A single failed outgoing row fails the whole setup, whereas a failed incoming row only costs
	// that topic, as _pubs->init() skips it.
	if (!_subs->init(session, _reliable_out, _reliable_in, _best_effort_in, _participant_id, _client_namespace)) {
		VYR_ERR("subs init failed");
		return false;
	}

	if (_num_of_repliers < MAX_REPLIERS) {
		SrvBase *replier = new (std::nothrow) VehicleCommandSrv(session, _reliable_out, _reliable_in, _participant_id,
				_client_namespace, _num_of_repliers);

		// Without memory the session goes on without the command service. The count grows only for
		// a replier that exists, so loops over it need no null check.
		if (replier != nullptr) {
			_repliers[_num_of_repliers++] = replier;
		}
	}

	// Comes last because run() cycles for as long as this is true, and each part a cycle uses has
	// to exist by then.
	_connected = true;
	return true;
}

void UxrceddsClient::on_time(xrce::Session &session, int64_t current_ns, int64_t transmit_ns, int64_t received_ns,
			     int64_t originate_ns, void *arg)
{
	(void)transmit_ns;
	UxrceddsClient *client = static_cast<UxrceddsClient *>(arg);
	// The filter takes the first time in microseconds and the other two in nanoseconds. An
	// estimate of -250 us, with the agent ahead, is stored in the session as 250'000 ns.
	client->_timesync.update(static_cast<uint64_t>(current_ns / 1000), received_ns, originate_ns);
	// The filter estimates local minus agent time; the session keeps agent minus local.
	session.set_time_offset_ns(-client->_timesync.offset_us() * 1000);
}

void UxrceddsClient::on_time_no_sync(xrce::Session &session, int64_t current_ns, int64_t transmit_ns,
				     int64_t received_ns, int64_t originate_ns, void *arg)
{
	(void)current_ns;
	(void)transmit_ns;
	(void)received_ns;
	(void)originate_ns;
	(void)arg;
	// With an offset of zero, timestamps cross the bridge unchanged in both directions.
	session.set_time_offset_ns(0);
}

void UxrceddsClient::on_request(xrce::Session &session, xrce::ObjectId object_id, uint16_t request_id,
				const xrce::SampleIdentity &sample_id, const uint8_t *buffer, size_t length, void *arg)
{
	(void)request_id;
	static_cast<UxrceddsClient *>(arg)->process_requests(object_id, sample_id, buffer, length,
			session.time_offset_ns() / 1000);
}

void UxrceddsClient::process_requests(xrce::ObjectId object_id, const xrce::SampleIdentity &sample_id,
				      const uint8_t *buffer, size_t length, int64_t time_offset_us)
{
	// Finds the replier by its object id. A request for an id that no replier has is dropped
	// without a message.
	for (uint8_t i = 0; i < _num_of_repliers; i++) {
		if (_repliers[i]->replier_id_ == object_id) {
			// The session's buffer is only read.
			xrce::CdrBuffer in(const_cast<uint8_t *>(buffer), length);
			_repliers[i]->process_request(in, time_offset_us);
			// The answer is sent later, by process_reply() in cycle(). The sample id is kept so
			// that the agent can match that answer to its request.
			_repliers[i]->sample_id_ = sample_id;
			return;
		}
	}
}

// Lets the other side check that both use the same definition of a message: it sends a full topic
// name and gets back the hash of the bus topic of that name.
void UxrceddsClient::handleMessageFormatRequest()
{
	message_format_request_s request;

	if (!_message_format_request_sub.update(&request)) {
		return;
	}

	// Starts as a refusal, so each request gets an answer: another protocol version, a malformed
	// name and an unknown topic all come back with success false.
	message_format_response_s response{};
	response.protocol_version = message_format_request_s::LATEST_PROTOCOL_VERSION;
	response.success = false;
	response.message_hash = 0;

	if (request.protocol_version == message_format_request_s::LATEST_PROTOCOL_VERSION) {
		static_assert(sizeof(response.topic_name) == sizeof(request.topic_name), "same name field");
		memcpy(response.topic_name, request.topic_name, sizeof(response.topic_name));
		const size_t size = sizeof(request.topic_name);
		// The name comes from outside and may fill the field without a terminator. strcmp below
		// would then read past the array, so such a name is refused.
		const char *name_end = static_cast<const char *>(memchr(request.topic_name, '\0', size));
		const char *last_slash = nullptr;

		for (size_t i = 0; i < size && request.topic_name[i] != '\0'; i++) {
			if (request.topic_name[i] == '/') {
				last_slash = &request.topic_name[i];
			}
		}

		// Only the part after the last slash is compared: "/fmu/out/vehicle_status" looks for
		// "vehicle_status". A name without a slash is refused.
		if (name_end != nullptr && last_slash != nullptr) {
			const char *topic = last_slash + 1;
			const struct orb_metadata *const *topics = orb_get_topics();

			for (size_t i = 0; i < ORB_TOPICS_COUNT; i++) {
				if (strcmp(topics[i]->o_name, topic) == 0) {
					response.message_hash = topics[i]->message_hash;
					response.success = true;
					break;
				}
			}
		}
	}

	response.timestamp = hrt_absolute_time();
	_message_format_response_pub.publish(response);
}

void UxrceddsClient::calculateTxRxRate()
{
	const hrt_abstime now = hrt_absolute_time();

	// The rates keep their last values until more than a second has passed, so between two updates
	// checkConnectivity() sees the same figures.
	if (now - _last_status_update > SECOND_US) {
		const float dt = static_cast<float>(now - _last_status_update) * 1e-6f;
		// Divides by the time that really passed: 3000 bytes in 1.5 s give 2000 B/s. The cast
		// drops the fraction, so less than 1 B/s counts as no traffic.
		_last_payload_tx_rate = static_cast<int32_t>(static_cast<float>(_subs->num_payload_sent - _last_num_payload_sent) / dt);
		_last_payload_rx_rate = static_cast<int32_t>(static_cast<float>(_pubs->num_payload_received -
					_last_num_payload_received) / dt);
		_last_num_payload_sent = _subs->num_payload_sent;
		_last_num_payload_received = _pubs->num_payload_received;
		_last_status_update = now;
	}
}

void UxrceddsClient::checkConnectivity(xrce::Session &session)
{
	const hrt_abstime now = hrt_absolute_time();

	if (_last_payload_tx_rate > 0) {
		_num_tx_rate_zero = 0;
	}

	if (_last_payload_rx_rate > 0) {
		_num_rx_rate_zero = 0;
	}

	// Payload in both directions is proof enough of a living link, so no ping is sent. Traffic in
	// one direction only falls through to the pings.
	if (_last_payload_tx_rate > 0 && _last_payload_rx_rate > 0) {
		_connected = true;
		_num_pings_missed = 0;
		_last_ping = now;
		return;
	}

	// Runs about once a second, which makes the two zero counters count seconds without payload.
	if (now - _last_ping > SECOND_US) {
		if (_last_payload_tx_rate == 0) {
			_num_tx_rate_zero++;
		}

		if (_last_payload_rx_rate == 0) {
			_num_rx_rate_zero++;
		}

		_last_ping = now;
		// Judges the last ping before the next one is sent. run() starts with _had_ping_reply
		// false, so the first pass already counts as a miss: with a silent agent the count goes 1,
		// 2, 3, and the third pass disconnects.
		_num_pings_missed = _had_ping_reply ? 0 : _num_pings_missed + 1;
		session.send_ping();
		_had_ping_reply = false;
	}

	if (_num_pings_missed > 2) {
		VYR_INFO("No ping response, disconnecting");
		_connected = false;
	}

	const int32_t tx_timeout = _param_uxrce_dds_tx_to.get();
	const int32_t rx_timeout = _param_uxrce_dds_rx_to.get();

	// A timeout of 0 or less switches the check off. It works apart from the pings, so an agent
	// that answers them but exchanges no payload can still be dropped.
	if (tx_timeout > 0 && _num_tx_rate_zero >= tx_timeout) {
		VYR_INFO("Payload TX rate zero for too long, disconnecting");
		_connected = false;
	}

	if (rx_timeout > 0 && _num_rx_rate_zero >= rx_timeout) {
		VYR_INFO("Payload RX rate zero for too long, disconnecting");
		_connected = false;
	}
}

// One round of the bridge. The order matters: the session runs before replies and pongs are looked
// at, and the rates are updated before the connection is judged by them.
void UxrceddsClient::cycle(xrce::Session &session)
{
	perf_begin(_loop_perf);
	perf_count(_loop_interval_perf);

	int waiting = 0;
	// Enough received bytes skip the wait, so that incoming data is not held up by quiet topics.
	// If the port cannot be asked, the normal wait applies.
	const int timeout = (vyr_ioctl(_fd, FIONREAD, reinterpret_cast<unsigned long>(&waiting)) == 0
			     && waiting >= RX_BYTES_NO_WAIT) ? 0 : TOPIC_POLL_TIMEOUT_MS;
	const int polled = vyr_poll(_subs->fds, SEND_TOPICS_COUNT, timeout);

	// update() reads the revents that this poll has just filled in, so it runs only when the poll
	// reported something.
	if (polled > 0) {
		_subs->update(session, _reliable_out, _best_effort_out, _participant_id, _client_namespace);

	} else if (polled < 0) {
		// Logs errors 0 to 9 and then each fiftieth, so that a lasting fault does not flood the
		// log.
		if (_poll_errors < 10 || _poll_errors % 50 == 0) {
			VYR_ERR("ERROR while polling topics: %d", polled);
		}

		_poll_errors++;
	}

	// Handles what has already arrived without waiting for more. Callbacks for samples and
	// requests run inside this call, in this task, so they need no locking against the rest of the
	// cycle.
	session.run_session_time(0);

	for (uint8_t i = 0; i < _num_of_repliers; i++) {
		_repliers[i]->process_reply();
	}

	const hrt_abstime now = hrt_absolute_time();

	if (_synchronize_timestamps && now - _last_clock_sync > SECOND_US) {
		// The time of the last sync moves only on success with a converged filter, so a failed
		// exchange is tried again in the next cycle. The short timeout keeps a missing answer from
		// stalling topic traffic.
		if (session.sync(10) && _timesync.sample_count() >= TIMESYNC_SAMPLES) {
			_last_clock_sync = now;

			if (_param_uxrce_dds_syncc.get() > 0) {
				sync_system_clock(session.time_offset_ns());
			}
		}

		_timesync_converged = _timesync.sample_count() >= TIMESYNC_SAMPLES;
	}

	handleMessageFormatRequest();

	// Remembered here because checkConnectivity() looks at it only once a second, when the next
	// ping is due.
	if (session.pong_received()) {
		_had_ping_reply = true;
	}

	calculateTxRxRate();
	checkConnectivity(session);
	perf_end(_loop_perf);
}

void UxrceddsClient::run()
{
	// Created once and kept across sessions, so that a reconnection reuses the bus subscriptions
	// and the payload counters go on.
	_subs = new (std::nothrow) SendTopicsSubs();
	_pubs = new (std::nothrow) RcvTopicsPubs();

	if (_subs == nullptr || _pubs == nullptr) {
		VYR_ERR("alloc failed");
		return;
	}

	xrce::Session session(_clock);

	while (!should_exit()) {
		while (!should_exit()) {
			if (!init()) {
				// The pause keeps a missing or busy port from being opened in a tight loop.
				vyr_usleep(1'000'000);
				VYR_INFO("init failed, will retry now");

			} else if (!setupSession(session)) {
				// Undoes a setup that stopped halfway. The filter is reset too, so that samples of
				// the failed attempt do not count towards convergence in the next one.
				deleteRepliers();
				deleteSession(session);
				_last_payload_tx_rate = 0;
				_timesync.reset_filter();
				vyr_usleep(1'000'000);
				VYR_INFO("session setup failed, will retry now");

			} else if (_comm != nullptr && _connected) {
				break;
			}
		}

		if (should_exit()) {
			break;
		}

		_last_status_update = hrt_absolute_time();
		// The ping interval starts now, so the first ping goes out after a second without traffic
		// in both directions.
		_last_ping = _last_status_update;
		_had_ping_reply = false;
		_last_num_payload_sent = 0;
		_last_num_payload_received = 0;
		_num_pings_missed = 0;
		_num_tx_rate_zero = 0;
		_num_rx_rate_zero = 0;
		_poll_errors = 0;
		// Makes the first cycle synchronise at once instead of waiting for a second.
		_last_clock_sync = 0;
		// The counters run on across sessions; rates start from where they are now.
		_last_num_payload_sent = _subs->num_payload_sent;
		_last_num_payload_received = _pubs->num_payload_received;

		while (!should_exit() && _connected) {
			cycle(session);
		}

		deleteRepliers();
		deleteSession(session);
		// An old rate would otherwise look like live traffic to checkConnectivity() until the
		// first full second of the next session.
		_last_payload_tx_rate = 0;
		_timesync.reset_filter();
	}
}

int UxrceddsClient::print_status()
{
	VYR_INFO("Running, %s", _connected ? "connected" : "disconnected");

	if (_transport_serial != nullptr) {
		VYR_INFO("Using transport:     serial");
	}

	// The rates are left out while disconnected, since they would describe the session before.
	if (_connected) {
		VYR_INFO("Payload tx:          %i B/s", static_cast<int>(_last_payload_tx_rate));
		VYR_INFO("Payload rx:          %i B/s", static_cast<int>(_last_payload_rx_rate));
	}

	VYR_INFO("timesync converged: %s", _timesync_converged ? "true" : "false");
	perf_print_counter(_loop_perf);
	perf_print_counter(_loop_interval_perf);
	return 0;
}

int UxrceddsClient::task_spawn(int argc, char *argv[])
{
	// The options are checked here too, so that a wrong one makes `start` fail at once.
	StartOptions o;

	if (!parse_options(argc, argv, o)) {
		return -1;
	}

	// argv + 1 drops the verb, which is why instantiate() finds the first option at index 0.
	return start_task("uxrce_dds_client", SCHED_DEFAULT, TASK_PRIORITY, TASK_STACK, argv + 1, true);
}

UxrceddsClient *UxrceddsClient::instantiate(int argc, char *argv[])
{
	// argv[0] is the first option; the option parser passes over the entry before it.
	StartOptions o;

	if (!parse_options(argc + 1, argv - 1, o)) {
		return nullptr;
	}

	const char *client_namespace = o.client_namespace;

	// The -n option wins over the parameter. The index stays at -1, meaning no namespace, when the
	// parameter does not exist.
	if (client_namespace == nullptr) {
		int32_t index = -1;
		const param_t handle = param_find("UXRCE_DDS_NS_IDX");

		if (handle != PARAM_INVALID) {
			param_get(handle, &index);
		}

		if (index > 9999) {
			VYR_WARN("namespace index must be between 0 and 9999 inclusive; ignoring index-based namespace");

		} else if (index >= 0) {
			// The array is static because the client keeps only the pointer to it. Index 7 gives
			// "uav_7".
			snprintf(index_namespace, sizeof(index_namespace), "uav_%d", static_cast<int>(index));
			client_namespace = index_namespace;
		}
	}

	return new (std::nothrow) UxrceddsClient(o.transport, o.device, o.baudrate, client_namespace);
}

int UxrceddsClient::custom_command(int argc, char *argv[])
{
	(void)argc;
	(void)argv;
	// The module has no verbs of its own, so a word that arrives here is answered with the usage
	// text.
	return print_usage("unknown command");
}

int UxrceddsClient::print_usage(const char *reason)
{
	// A null reason prints the help alone, without a warning above it.
	if (reason != nullptr) {
		VYR_WARN("%s\n", reason);
	}

	PRINT_MODULE_USAGE_NAME("uxrce_dds_client", "system");
	PRINT_MODULE_USAGE_COMMAND_DESCR("start", nullptr);
	PRINT_MODULE_USAGE_PARAM_STRING('t', "serial", "serial|udp", "Transport protocol", true);
	PRINT_MODULE_USAGE_PARAM_STRING('d', nullptr, "<file:dev>", "serial device", true);
	PRINT_MODULE_USAGE_PARAM_INT('b', 0, 0, 3000000, "Baudrate (can also be p:<param_name>)", true);
	PRINT_MODULE_USAGE_PARAM_STRING('h', nullptr, nullptr, "Agent IP. If not provided, defaults to UXRCE_DDS_AG_IP", true);
	PRINT_MODULE_USAGE_PARAM_INT('p', -1, 0, 65535, "Agent listening port. If not provided, defaults to UXRCE_DDS_PRT", true);
	PRINT_MODULE_USAGE_PARAM_STRING('n', nullptr, nullptr,
					"Client DDS namespace. If not provided but UXRCE_DDS_NS_IDX is between 0 and 9999 inclusive, then uav_ + UXRCE_DDS_NS_IDX will be used",
					true);
	PRINT_MODULE_USAGE_COMMAND_DESCR("stop", nullptr);
	PRINT_MODULE_USAGE_COMMAND_DESCR("status", "print status info");
	return 0;
}

} // namespace uxrce_dds

int uxrce_dds_client_main(int argc, char *argv[])
{
	return uxrce_dds::UxrceddsClient::main(argc, argv);
}
