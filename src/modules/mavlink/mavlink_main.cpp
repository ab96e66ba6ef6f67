#define MODULE_NAME "mavlink"

#include "mavlink_main.h"

#include "mavlink_command_sender.h"
#include "mavlink_messages.h"
#include "mavlink_mode_defaults.h"
#include "mavlink_shell.h"
#include "mavlink_vori.h"

#include <board_config.h>
#include <containers/LockGuard.hpp>
#include <lib/version/board_identity.h>
#include <lib/version/version.h>
#include <vEDO/topics/event.h>
#include <vyr/clock.h>
#include <vyr/fs.h>
#include <vyr/serial.h>
#include <vyr/tasks.h>
#include <vyr_platform_common/cli.h>
#include <vyr_platform_common/events.h>
#include <vyr_platform_common/getopt.h>
#include <vyr_platform_common/mavlink_log.h>

#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <new>
#include <stdio.h>
#include <string.h>
#include <termios.h>

Mavlink *mavlink_module_instances[MAVLINK_MAX_INSTANCES] {};
vyr_mutex_t mavlink_module_mutex = VYR_MUTEX_INITIALIZER;
vyr_mutex_t Mavlink::_lifecycle_mutex = VYR_MUTEX_INITIALIZER;
vyr_mutex_t mavlink_event_buffer_mutex = VYR_MUTEX_INITIALIZER;
events::EventBuffer *Mavlink::_event_buffer{nullptr};
events::EventCopier Mavlink::_event_copier;
vyr::atomic<bool> Mavlink::_boot_complete{false};
hrt_abstime Mavlink::_first_start_time{0};

namespace
{

constexpr int kTaskPriority = 100;
constexpr int kTaskStack = 2896;
constexpr size_t kForwardingBufferSize = 583;
constexpr int kEventBufferCapacity = 20;
// The shell's output goes out in SERIAL_CONTROL replies of at most 70 bytes each.
constexpr uint8_t kSerialControlDevShell = 10;
constexpr uint8_t kSerialControlFlagReply = 1;
constexpr unsigned kShellReplyRoom = MAVLINK_MSG_ID_SERIAL_CONTROL_LEN + MAVLINK_NUM_NON_PAYLOAD_BYTES - 1;
// How long a start waits for its task to register (it registers within milliseconds; the bound
// only keeps a shell from waiting for ever on a task that hangs).
constexpr uint64_t kStartTimeoutUs = 10000000;

// Free room below which the flow-control detection starts to doubt the peer's handshake line.
constexpr unsigned kFlowControlProbeRoom = 40;
constexpr hrt_abstime kFlowControlTimeout = 500000;

struct ModeName {
	const char *option; // -m text, or null
	const char *status; // printed by status
};

const ModeName kModeNames[MAVLINK_MODE_COUNT + 1] = {
	{nullptr, "Normal"},
	{"custom", "Custom"},
	{"onboard", "Onboard"},
	{"osd", "OSD"},
	{"magic", "Magic"},
	{"config", "Config"},
	{"iridium", "Iridium"},
	{"minimal", "Minimal"},
	{"extvision", "ExtVision"},
	{"extvisionmin", "ExtVisionMin"},
	{"gimbal", "Gimbal"},
	{"onboard_low_bandwidth", "OnboardLowBandwidth"},
	{"uavionix", "uAvionix"},
	{"low_bandwidth", "Low Bandwidth"},
	{"distance_sensor", "DistanceSensor"},
	{nullptr, "Unknown"},
};

Mavlink *instance_for_channel(mavlink_channel_t chan)
{
	return chan < MAVLINK_MAX_INSTANCES ? mavlink_module_instances[chan] : nullptr;
}

// One frame at a time on a channel, whichever thread sends it: the channel's lock is held from
// the frame's start to its end, and the bytes and the end go to the link found at the start.
// A link leaves its slot only under the same lock, so the lock is never given back through
// another link, and no link goes while a frame on it is open.
struct ChannelFrame {
	vyr_mutex_t lock;
	Mavlink *link;
};

ChannelFrame g_channel_frames[MAVLINK_MAX_INSTANCES] {
	{VYR_MUTEX_INITIALIZER, nullptr}, {VYR_MUTEX_INITIALIZER, nullptr},
	{VYR_MUTEX_INITIALIZER, nullptr}, {VYR_MUTEX_INITIALIZER, nullptr},
	{VYR_MUTEX_INITIALIZER, nullptr}, {VYR_MUTEX_INITIALIZER, nullptr},
};
static_assert(MAVLINK_MAX_INSTANCES == 6, "one channel frame per link slot");

ChannelFrame *channel_frame(mavlink_channel_t chan)
{
	return chan < MAVLINK_MAX_INSTANCES ? &g_channel_frames[chan] : nullptr;
}

// The channels whose lock this thread holds across frames (Mavlink::hold_tx): its frames on them
// neither take nor give back the lock.
thread_local uint32_t t_held_channels = 0;

bool holds_channel(mavlink_channel_t chan)
{
	return (t_held_channels & (1u << chan)) != 0;
}

// A forwarded message travels as its header fields, its payload and, for a signed frame, its
// signature: only what the wire carries.
constexpr size_t kForwardHeaderSize = offsetof(mavlink_message_t, payload);

size_t pack_forwarded(const mavlink_message_t &msg, uint8_t *out)
{
	memcpy(out, &msg, kForwardHeaderSize);
	memcpy(out + kForwardHeaderSize, msg.payload, msg.len);
	size_t n = kForwardHeaderSize + msg.len;

	if (msg.incompat_flags & MAVLINK_IFLAG_SIGNED) {
		memcpy(out + n, msg.signature, MAVLINK_SIGNATURE_BLOCK_LEN);
		n += MAVLINK_SIGNATURE_BLOCK_LEN;
	}

	return n;
}

bool unpack_forwarded(const uint8_t *in, size_t n, mavlink_message_t &msg)
{
	if (n < kForwardHeaderSize) {
		return false;
	}

	memset(&msg, 0, sizeof(msg));
	memcpy(&msg, in, kForwardHeaderSize);
	const size_t signature = (msg.incompat_flags & MAVLINK_IFLAG_SIGNED) ? MAVLINK_SIGNATURE_BLOCK_LEN : 0;

	if (n != kForwardHeaderSize + msg.len + signature) {
		return false;
	}

	memcpy(msg.payload, in + kForwardHeaderSize, msg.len);
	memcpy(msg.signature, in + kForwardHeaderSize + msg.len, signature);
	return true;
}

} // namespace

// ---- the library's transmit hooks ----

void mavlink_start_uart_send(mavlink_channel_t chan, int length)
{
	ChannelFrame *frame = channel_frame(chan);

	if (frame != nullptr) {
		if (!holds_channel(chan)) {
			vyr_mutex_lock(&frame->lock);
		}

		frame->link = instance_for_channel(chan);

		if (frame->link != nullptr) {
			frame->link->send_start(length);
		}
	}
}

void mavlink_send_uart_bytes(mavlink_channel_t chan, const uint8_t *buf, int length)
{
	ChannelFrame *frame = channel_frame(chan);

	if (frame != nullptr && frame->link != nullptr && length > 0) {
		frame->link->send_bytes(buf, static_cast<unsigned>(length));
	}
}

int mavlink_end_uart_send(mavlink_channel_t chan, int length)
{
	ChannelFrame *frame = channel_frame(chan);
	int ret = -EIO; // no link on the channel: nothing was written

	if (frame != nullptr) {
		if (frame->link != nullptr) {
			ret = frame->link->send_finish();
			frame->link = nullptr;
		}

		if (!holds_channel(chan)) {
			vyr_mutex_unlock(&frame->lock);
		}
	}

	return ret;
}

bool Mavlink::hold_tx(unsigned room)
{
	ChannelFrame *frame = channel_frame(_channel);

	if (frame == nullptr || holds_channel(_channel)) {
		return false;
	}

	vyr_mutex_lock(&frame->lock);

	if (instance_for_channel(_channel) != this || get_free_tx_buf() < room) {
		vyr_mutex_unlock(&frame->lock);
		return false;
	}

	t_held_channels |= 1u << _channel;
	return true;
}

unsigned Mavlink::service_stream_reserve() const
{
	// Two service periods of the streams at the data rate: a transfer tops the queue up every
	// period, and the other end may take a moment to read.
	const unsigned two_periods = static_cast<unsigned>(_datarate / 50);
	return two_periods > MAVLINK_MAX_PACKET_LEN ? two_periods : MAVLINK_MAX_PACKET_LEN;
}

void Mavlink::release_tx()
{
	ChannelFrame *frame = channel_frame(_channel);

	if (frame != nullptr && holds_channel(_channel)) {
		t_held_channels &= ~(1u << _channel);
		vyr_mutex_unlock(&frame->lock);
	}
}

// ---- construction ----

Mavlink::Mavlink() :
	ModuleParams(nullptr),
	_receiver(*this)
{
	vyr_mutex_init(&_message_buffer_mutex);
	vyr_mutex_init(&_streams_mutex);
	vyr_mutex_init(&_radio_status_mutex);
	vyr_mutex_init(&_mavlink_shell_mutex);

	_loop_perf = perf_alloc(PC_ELAPSED, "mavlink: tx run elapsed");
	_loop_interval_perf = perf_alloc(PC_INTERVAL, "mavlink: tx run interval");
	_send_byte_error_perf = perf_alloc(PC_COUNT, "mavlink: send_bytes error");
	_forwarding_error_perf = perf_alloc(PC_COUNT, "mavlink: forwarding error");

	mavlink_update_parameters();

	if (_param_mav_sys_id.get() >= 1 && _param_mav_sys_id.get() <= 254) {
		mavlink_system.sysid = static_cast<uint8_t>(_param_mav_sys_id.get());
	}

	if (_param_mav_comp_id.get() >= 1 && _param_mav_comp_id.get() <= 254) {
		mavlink_system.compid = static_cast<uint8_t>(_param_mav_comp_id.get());
	}

	if (_first_start_time == 0) {
		_first_start_time = hrt_absolute_time();
	}

	// The topics this link reads and others publish exist from now on, so that its
	// subscriptions count generations from the first record.
	if (orb_exists(ORB_ID(vehicle_command), 0) != 0) {
		orb_advertise(ORB_ID(vehicle_command), nullptr);
	}

	_vehicle_command_sub.subscribe();

	if (orb_exists(ORB_ID(event), 0) != 0) {
		orb_advertise(ORB_ID(event), nullptr);
	}

	_event_sub.subscribe();

	// An acknowledgement published before the link existed answers a command it never carried:
	// the subscription would hand over the latest record as new.
	vehicle_command_ack_s earlier_ack;
	_vehicle_command_ack_sub.update(&earlier_ack);

	_tstatus.type = telemetry_status_s::LINK_TYPE_GENERIC;
	_telemetry_status_pub.advertise();
}

Mavlink::~Mavlink()
{
	// The shell's verbs destroy only links whose task has ended. Were one still running, it
	// would go on using the object (and its receive thread with it): it is asked to stop and
	// waited for however long it takes, never deleted or freed under its own feet.
	if (_task_running.load()) {
		request_stop();

		while (_task_running.load()) {
			vyr_usleep(10000);
		}
	}

	destroy_streams(); // those of a link whose task never ran

	// Out of its slot between two frames of its channel (see the transmit hooks).
	ChannelFrame *frame = _instance_id >= 0 ? channel_frame(static_cast<mavlink_channel_t>(_instance_id)) : nullptr;

	if (frame != nullptr) {
		vyr_mutex_lock(&frame->lock);
	}

	vyr_mutex_lock(&mavlink_module_mutex);

	if (_instance_id >= 0 && _instance_id < MAVLINK_MAX_INSTANCES && mavlink_module_instances[_instance_id] == this) {
		mavlink_module_instances[_instance_id] = nullptr;
	}

	if (_should_check_events.load()) {
		// The duty of copying the events goes to the first link that remains.
		for (Mavlink *m : mavlink_module_instances) {
			if (m != nullptr) {
				m->_should_check_events.store(true);
				break;
			}
		}
	}

	vyr_mutex_unlock(&mavlink_module_mutex);

	if (frame != nullptr) {
		vyr_mutex_unlock(&frame->lock);
	}

	perf_free(_loop_perf);
	perf_free(_loop_interval_perf);
	perf_free(_send_byte_error_perf);
	perf_free(_forwarding_error_perf);

	if (_message_buffer_allocated) {
		_message_buffer.deallocate();
	}

	vyr_mutex_destroy(&_message_buffer_mutex);
	vyr_mutex_destroy(&_streams_mutex);
	vyr_mutex_destroy(&_radio_status_mutex);
	vyr_mutex_destroy(&_mavlink_shell_mutex);
}

void Mavlink::mavlink_update_parameters()
{
	updateParams();

	set_protocol_version(_param_mav_proto_ver.get() == 1 ? 1 : 2);

	if (_param_mav_type.get() >= 50) {
		int32_t zero = 0;
		param_set_no_notification(_param_mav_type.handle(), &zero);
		_param_mav_type.update();
		VYR_ERR("MAV_TYPE parameter invalid, resetting to 0.");
	}
}

void Mavlink::set_protocol_version(int version)
{
	_protocol_version = version;

	if (_instance_id >= 0) {
		mavlink_set_channel_mavlink1_output(_channel, version == 1);
	}

	_tstatus.mavlink_v2 = version == 2;
}

// ---- the registry ----

int Mavlink::instance_count()
{
	vyr_mutex_lock(&mavlink_module_mutex);
	int count = 0;

	for (Mavlink *m : mavlink_module_instances) {
		count += m != nullptr;
	}

	vyr_mutex_unlock(&mavlink_module_mutex);
	return count;
}

Mavlink *Mavlink::get_instance_for_device(const char *device_name)
{
	Mavlink *found = nullptr;
	vyr_mutex_lock(&mavlink_module_mutex);

	for (Mavlink *m : mavlink_module_instances) {
		if (m != nullptr && strcmp(m->_device_name, device_name) == 0) {
			found = m;
			break;
		}
	}

	vyr_mutex_unlock(&mavlink_module_mutex);
	return found;
}

bool Mavlink::serial_instance_exists(const char *device_name, const Mavlink *self)
{
	bool exists = false;
	vyr_mutex_lock(&mavlink_module_mutex);

	for (Mavlink *m : mavlink_module_instances) {
		if (m != nullptr && m != self && strcmp(m->_device_name, device_name) == 0) {
			exists = true;
			break;
		}
	}

	vyr_mutex_unlock(&mavlink_module_mutex);
	return exists;
}

bool Mavlink::component_was_seen(int system_id, int component_id, const Mavlink &self)
{
	bool seen = false;
	vyr_mutex_lock(&mavlink_module_mutex);

	for (Mavlink *m : mavlink_module_instances) {
		if (m != nullptr && m != &self && m->_receiver.component_was_seen(system_id, component_id)) {
			seen = true;
			break;
		}
	}

	vyr_mutex_unlock(&mavlink_module_mutex);
	return seen;
}

int Mavlink::set_instance_id()
{
	vyr_mutex_lock(&mavlink_module_mutex);
	bool first = true;

	for (Mavlink *m : mavlink_module_instances) {
		first &= m == nullptr;
	}

	int id = -1;

	for (int i = 0; i < MAVLINK_MAX_INSTANCES; i++) {
		if (mavlink_module_instances[i] == nullptr) {
			id = i;
			break;
		}
	}

	if (id < 0) {
		vyr_mutex_unlock(&mavlink_module_mutex);
		VYR_ERR("no instances available");
		return -1;
	}

	if (first) {
		_should_check_events.store(true); // the first link copies the operator events
	}

	_instance_id = id;
	_channel = static_cast<mavlink_channel_t>(id);
	// A new link starts on a clean channel: no half frame or counters left by an earlier one.
	mavlink_reset_channel(_channel);
	_task_running.store(true);
	mavlink_module_instances[id] = this;
	vyr_mutex_unlock(&mavlink_module_mutex);
	set_protocol_version(_protocol_version);
	return 0;
}

// ---- forwarding ----

void Mavlink::handle_message(const mavlink_message_t *msg)
{
	// Without forwarding, only the gimbal device's own messages reach the other links (a gimbal
	// manager elsewhere needs them).
	if (_forwarding_on || msg->msgid == MAVLINK_MSG_ID_GIMBAL_DEVICE_INFORMATION
	    || msg->msgid == MAVLINK_MSG_ID_GIMBAL_DEVICE_ATTITUDE_STATUS) {
		forward_message(msg, this);
	}
}

void Mavlink::forward_message(const mavlink_message_t *msg, const Mavlink *self)
{
	uint8_t target_system = 0;
	uint8_t target_component = 0;
	mavlink_msg_get_targets(msg, &target_system, &target_component);

	if (target_system == mavlink_system.sysid && target_component == mavlink_system.compid) {
		return; // ours alone
	}

	if (msg->msgid == MAVLINK_MSG_ID_HEARTBEAT && !self->_param_mav_hb_forw_en.get()) {
		return;
	}

	if (msg->msgid == MAVLINK_MSG_ID_ONBOARD_COMPUTER_STATUS && self->_mode == MAVLINK_MODE_LOW_BANDWIDTH) {
		return;
	}

	uint8_t packed[sizeof(mavlink_message_t)];
	const size_t n = pack_forwarded(*msg, packed);

	vyr_mutex_lock(&mavlink_module_mutex);

	for (Mavlink *m : mavlink_module_instances) {
		if (m == nullptr || m == self || !m->_forwarding_on || !m->_message_buffer_allocated) {
			continue;
		}

		if (!m->_receiver.component_was_seen(target_system, target_component)) {
			continue;
		}

		vyr_mutex_lock(&m->_message_buffer_mutex);
		const bool queued = m->_message_buffer.push_back(packed, n);
		vyr_mutex_unlock(&m->_message_buffer_mutex);

		if (!queued) {
			perf_count(m->_forwarding_error_perf);
		}
	}

	vyr_mutex_unlock(&mavlink_module_mutex);
}

void Mavlink::pop_forwarded_message()
{
	if (!_message_buffer_allocated) {
		return;
	}

	uint8_t packed[sizeof(mavlink_message_t)];
	vyr_mutex_lock(&_message_buffer_mutex);
	const size_t n = _message_buffer.pop_front(packed, sizeof(packed));
	vyr_mutex_unlock(&_message_buffer_mutex);

	mavlink_message_t msg;

	if (n > 0 && unpack_forwarded(packed, n, msg)) {
		mavlink_resend_uart(_channel, &msg);
	}
}

// ---- transmit path ----

unsigned Mavlink::get_free_tx_buf()
{
	int buf_free = 0;

	if (vyr_ioctl(_uart_fd, FIONSPACE, reinterpret_cast<unsigned long>(&buf_free)) != 0 || buf_free < 0) {
		buf_free = 0;
	}

	if (_flow_control_mode == FLOW_CONTROL_AUTO && static_cast<unsigned>(buf_free) < kFlowControlProbeRoom) {
		// A peer that never lets data through does not drive its handshake line: stop waiting
		// for it.
		if (_last_write_try_time != 0 && hrt_elapsed_time(&_last_write_success_time) > kFlowControlTimeout
		    && _last_write_success_time != _last_write_try_time) {
			enable_flow_control(FLOW_CONTROL_OFF);
		}
	}

	return static_cast<unsigned>(buf_free);
}

void Mavlink::send_start(int length)
{
	_last_write_try_time = hrt_absolute_time();

	if (_configuring_radio.load()) {
		// The radio is in its command mode: only the commands may reach it, and the receive
		// thread's services would send in between.
		_tx_error = -EBUSY;

	} else if (get_free_tx_buf() < static_cast<unsigned>(length)) {
		// The whole message is dropped: a partial frame would cost the peer the next one too.
		_bytes_txerr.fetch_add(static_cast<uint32_t>(length));
		_tstatus.tx_buffer_overruns++;
		_tx_error = -ENOSPC;

	} else {
		_tx_error = 0;
	}
}

void Mavlink::send_bytes(const uint8_t *buf, unsigned packet_len)
{
	if (_tx_error != 0) {
		return;
	}

	if (_buf_fill + packet_len > sizeof(_buf)) {
		perf_count(_send_byte_error_perf);
		_tx_error = -EIO;
		return;
	}

	memcpy(&_buf[_buf_fill], buf, packet_len);
	_buf_fill += packet_len;
}

int Mavlink::send_finish()
{
	int ret = _tx_error;

	if (ret == 0 && _buf_fill > 0) {
		const ssize_t written = vyr_write(_uart_fd, _buf, _buf_fill);

		if (written == static_cast<ssize_t>(_buf_fill)) {
			_tstatus.tx_message_count++;
			_bytes_tx.fetch_add(_buf_fill);
			_last_write_success_time = _last_write_try_time;

		} else {
			_bytes_txerr.fetch_add(_buf_fill);
			ret = -EIO;
		}
	}

	_buf_fill = 0;
	return ret;
}

int Mavlink::mavlink_open_uart(int baudrate, const char *uart_name, FLOW_CONTROL_MODE flow_control)
{
	static const int supported[] = {0, 50, 75, 110, 134, 150, 200, 300, 600, 1200, 1800, 2400, 4800, 9600, 19200,
					38400, 57600, 115200, 230400, 460800, 500000, 921600, 1000000, 1500000,
					2000000, 3000000
				       };
	bool known = false;

	for (int b : supported) {
		known |= b == baudrate;
	}

	if (!known) {
		VYR_ERR("Unsupported baudrate: %d\n\tsupported examples:\n\t9600, 19200, 38400, 57600\t\n115200\n230400\n"
			"460800\n500000\n921600\n1000000\n", baudrate);
		return -EINVAL;
	}

	_uart_fd = vyr_open(uart_name, O_RDWR | O_NOCTTY);

	if (_uart_fd < 0) {
		_uart_fd = -1;
		return -1;
	}

	if (_mode == MAVLINK_MODE_IRIDIUM) {
		return _uart_fd;
	}

	termios uart_config;
	int ret = vyr_tcgetattr(_uart_fd, &uart_config);

	if (ret != 0) {
		VYR_ERR("ERR GET CONF %s: %d\n", uart_name, ret);
		close_uart();
		return -1;
	}

	// Raw bytes: no translation of carriage returns or newlines either way.
	uart_config.c_oflag &= ~(OCRNL | ONLCR | OPOST);
	uart_config.c_iflag &= ~(ICRNL | INLCR | IGNCR | IXON | IXOFF | ISTRIP | BRKINT | PARMRK | INPCK);
	uart_config.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);

	if ((ret = vyr_cfsetispeed(&uart_config, static_cast<uint32_t>(baudrate))) != 0
	    || (ret = vyr_cfsetospeed(&uart_config, static_cast<uint32_t>(baudrate))) != 0) {
		VYR_ERR("ERR SET BAUD %s: %d\n", uart_name, ret);
		close_uart();
		return -1;
	}

	if (vyr_tcsetattr(_uart_fd, TCSANOW, &uart_config) != 0) {
		VYR_ERR("ERR SET CONF %s\n", uart_name);
		close_uart();
		return -1;
	}

	const int fc = enable_flow_control(flow_control);

	if (fc != 0 && flow_control != FLOW_CONTROL_AUTO) {
		VYR_WARN("hardware flow control not supported");
	}

	return _uart_fd;
}

int Mavlink::enable_flow_control(FLOW_CONTROL_MODE mode)
{
	termios uart_config;
	int ret = vyr_tcgetattr(_uart_fd, &uart_config);

	if (ret != 0) {
		return ret;
	}

	if (mode == FLOW_CONTROL_OFF) {
		uart_config.c_cflag &= ~CRTSCTS;

	} else {
		uart_config.c_cflag |= CRTSCTS;
	}

	ret = vyr_tcsetattr(_uart_fd, TCSANOW, &uart_config);

	if (ret == 0) {
		_flow_control_mode = mode;
		_tstatus.flow_control = mode != FLOW_CONTROL_OFF;
	}

	return ret;
}

void Mavlink::close_uart()
{
	if (_uart_fd >= 0) {
		vyr_close(_uart_fd);
		_uart_fd = -1;
	}
}

// ---- operator texts, capabilities ----

void Mavlink::send_statustext_info(const char *string)
{
	mavlink_vasprintf(MAVLINK_LOG_SEVERITY_INFO, &_mavlink_log_pub, "%s", string);
	VYR_INFO("%s", string);
}

void Mavlink::send_statustext_critical(const char *string)
{
	mavlink_vasprintf(MAVLINK_LOG_SEVERITY_CRITICAL, &_mavlink_log_pub, "%s", string);
	VYR_WARN("%s", string);
}

bool Mavlink::send_autopilot_capabilities()
{
	vehicle_status_s status;

	if (!_capabilities_status_sub.copy(&status)) {
		return false;
	}

	mavlink_autopilot_version_t msg{};
	msg.capabilities = MAV_PROTOCOL_CAPABILITY_MISSION_FLOAT | MAV_PROTOCOL_CAPABILITY_PARAM_FLOAT
			   | MAV_PROTOCOL_CAPABILITY_MISSION_INT | MAV_PROTOCOL_CAPABILITY_COMMAND_INT
			   | MAV_PROTOCOL_CAPABILITY_PARAM_ENCODE_BYTEWISE | MAV_PROTOCOL_CAPABILITY_FTP
			   | MAV_PROTOCOL_CAPABILITY_SET_ATTITUDE_TARGET | MAV_PROTOCOL_CAPABILITY_SET_POSITION_TARGET_LOCAL_NED
			   | MAV_PROTOCOL_CAPABILITY_FLIGHT_TERMINATION | MAV_PROTOCOL_CAPABILITY_MAVLINK2
			   | MAV_PROTOCOL_CAPABILITY_MISSION_FENCE | MAV_PROTOCOL_CAPABILITY_MISSION_RALLY;

	const param_t mount_mode = param_find_no_notification("MNT_MODE_IN");
	int32_t mount_mode_in = 0;

	if (mount_mode != PARAM_INVALID && param_get(mount_mode, &mount_mode_in) == 0 && mount_mode_in == 4) {
		msg.capabilities |= MAV_PROTOCOL_CAPABILITY_COMPONENT_IMPLEMENTS_GIMBAL_MANAGER;
	}

	msg.flight_sw_version = vyr_firmware_version();
	msg.middleware_sw_version = vyr_firmware_version();
	msg.os_sw_version = vyr_os_version();
	msg.board_version = vyr_board_version();
	msg.vendor_id = BOARD_USB_VENDORID;
	msg.product_id = BOARD_USB_PRODUCTID;

	// The commit hash with the vendor version in its lowest 3 bytes; the middleware's with them
	// cleared (both little-endian, as the fields are byte arrays).
	const uint64_t git = vyr_firmware_version_binary() & 0xFFFFFFFFFF000000ull;
	const uint64_t flight_custom = git | ((vyr_firmware_vendor_version() >> 8) & 0xFFFFFFull);

	for (int i = 0; i < 8; i++) {
		msg.flight_custom_version[i] = static_cast<uint8_t>(flight_custom >> (8 * i));
		msg.middleware_custom_version[i] = static_cast<uint8_t>(git >> (8 * i));
		msg.os_custom_version[i] = static_cast<uint8_t>(vyr_os_version_binary() >> (8 * i));
	}

	uuid_uint32_t uid;
	board_get_uuid32(uid);
	msg.uid = (static_cast<uint64_t>(uid[1]) << 32) | uid[2];
	vyr_guid_t guid;
	board_get_vyr_guid(guid);
	memcpy(msg.uid2, guid, sizeof(msg.uid2));

	mavlink_msg_autopilot_version_send_struct(_channel, &msg);
	return true;
}

void Mavlink::send_protocol_version()
{
	mavlink_protocol_version_t msg{};
	msg.version = static_cast<uint16_t>(_protocol_version * 100);
	msg.min_version = 100;
	msg.max_version = 203;
	const uint64_t library = vyr_mavlink_lib_version_binary();

	for (int i = 0; i < 8; i++) {
		msg.library_version_hash[i] = static_cast<uint8_t>(library >> (8 * i));
	}

	mavlink_msg_protocol_version_send_struct(_channel, &msg);
}

// ---- rates ----

unsigned Mavlink::main_loop_delay_for(int datarate)
{
	if (datarate <= 0) {
		return MAVLINK_MIN_INTERVAL;
	}

	const unsigned delay = static_cast<unsigned>(10000000 / datarate);
	return delay < MAVLINK_MIN_INTERVAL ? MAVLINK_MIN_INTERVAL : (delay > MAVLINK_MAX_INTERVAL ? MAVLINK_MAX_INTERVAL : delay);
}

void Mavlink::set_data_rate(int datarate)
{
	_datarate = datarate;
	_main_loop_delay = main_loop_delay_for(datarate);
	_tstatus.data_rate = static_cast<float>(datarate);
}

radio_status_s Mavlink::get_radio_status()
{
	vyr_mutex_lock(&_radio_status_mutex);
	const radio_status_s status = _rstatus;
	vyr_mutex_unlock(&_radio_status_mutex);
	return status;
}

void Mavlink::update_radio_status(const radio_status_s &radio_status)
{
	vyr_mutex_lock(&_radio_status_mutex);
	_rstatus = radio_status;
	_radio_status_available = true;

	if (_use_software_mav_throttling) {
		_radio_status_critical = radio_status.txbuf < 35;

		if (radio_status.txbuf < 25) {
			_radio_status_mult *= 0.80f;

		} else if (radio_status.txbuf < 35) {
			_radio_status_mult *= 0.975f;

		} else if (radio_status.txbuf > 50) {
			_radio_status_mult *= 1.025f;
		}

		_radio_status_mult = _radio_status_mult < 0.01f ? 0.01f : (_radio_status_mult > 1.0f ? 1.0f : _radio_status_mult);
	}

	vyr_mutex_unlock(&_radio_status_mutex);
}

void Mavlink::update_rate_mult()
{
	float const_rate = 0.0f;
	float rate = 0.0f;

	for (MavlinkStream *stream : _streams) {
		if (stream->get_interval() > 0) {
			const float bytes_per_s = static_cast<float>(stream->size_for_rate()) * 1000000.0f
						  / static_cast<float>(stream->get_interval());

			if (stream->const_rate()) {
				const_rate += bytes_per_s;

			} else {
				rate += bytes_per_s;
			}
		}
	}

	// Log streaming takes its share of the data rate first.
	const MavlinkVOri *vori = _mavlink_vori.load();
	const float available = static_cast<float>(_datarate) * (vori != nullptr ? 1.0f - vori->current_rate_factor() : 1.0f);
	float bandwidth_mult = rate > 0.0f ? (available - const_rate) / rate : 1.0f;

	if (_mode == MAVLINK_MODE_LOW_BANDWIDTH && _sending_parameters.load() && bandwidth_mult > 0.25f) {
		bandwidth_mult = 0.25f; // the parameter list gets most of a slow link
	}

	if (_flow_control_mode == FLOW_CONTROL_OFF && bandwidth_mult > 1.0f) {
		bandwidth_mult = 1.0f;
	}

	float hardware_mult = 1.0f;
	bool log_radio_timeout = false;
	vyr_mutex_lock(&_radio_status_mutex);

	if (_tstatus.tx_error_rate_avg > 0.0f && !_radio_status_critical) {
		hardware_mult = _tstatus.tx_rate_avg / (_tstatus.tx_rate_avg + _tstatus.tx_error_rate_avg);

	} else if (_radio_status_available) {
		if (hrt_elapsed_time(&_rstatus.timestamp) > static_cast<hrt_abstime>(_param_mav_radio_tout.get()) * 1000000) {
			_radio_status_available = false;

			if (_use_software_mav_throttling) {
				_radio_status_critical = false;
				_radio_status_mult = 1.0f;
			}

			log_radio_timeout = true;
		}

		hardware_mult = _radio_status_mult;
	}

	vyr_mutex_unlock(&_radio_status_mutex);

	if (log_radio_timeout) {
		VYR_ERR("instance %d: RADIO_STATUS timeout", _instance_id);
	}

	float mult = bandwidth_mult < hardware_mult ? bandwidth_mult : hardware_mult;
	_rate_mult = mult < 0.05f ? 0.05f : (mult > 1.0f ? 1.0f : mult);
	_tstatus.rate_multiplier = _rate_mult;
}

void Mavlink::update_rates(hrt_abstime t)
{
	if (_bytes_timestamp != 0 && t - _bytes_timestamp > 1000000) {
		const float dt = static_cast<float>(t - _bytes_timestamp) / 1000000.0f;
		_tstatus.tx_rate_avg = static_cast<float>(_bytes_tx.exchange(0)) / dt;
		_tstatus.tx_error_rate_avg = static_cast<float>(_bytes_txerr.exchange(0)) / dt;
		_tstatus.rx_rate_avg = static_cast<float>(_bytes_rx.exchange(0)) / dt;
		_bytes_timestamp = t;

	} else if (_bytes_timestamp == 0) {
		_bytes_timestamp = t;
	}
}

void Mavlink::publish_telemetry_status(hrt_abstime t)
{
	if (t - _last_telemetry_status_publish >= 1000000 || _tstatus_updated.load()) {
		_tstatus.timestamp = t;
		_tstatus.mode = _mode;
		_tstatus.forwarding = _forwarding_on;
		_tstatus.ftp = _ftp_on;
		_tstatus.streams = static_cast<uint8_t>(_streams.size());
		_telemetry_status_pub.publish(_tstatus);
		_last_telemetry_status_publish = t;
		_tstatus_updated.store(false);
	}
}

// ---- stream configuration ----

void Mavlink::destroy_streams()
{
	vyr_mutex_lock(&_streams_mutex);

	while (!_streams.empty()) {
		MavlinkStream *stream = _streams.getHead();
		_streams.remove(stream);
		stream->wait_for_requests();
		delete stream;
	}

	vyr_mutex_unlock(&_streams_mutex);
}

MavlinkStream *Mavlink::find_stream_by_id(uint16_t msg_id)
{
	for (MavlinkStream *stream : _streams) {
		if (stream->get_id() == msg_id) {
			return stream;
		}
	}

	return nullptr;
}

int Mavlink::configure_stream(const char *stream_name, float rate)
{
	int interval = 0;

	if (rate > 0.000001f) {
		interval = static_cast<int>(1000000.0f / rate);

	} else if (rate < 0.0f) {
		interval = -1;
	}

	for (MavlinkStream *stream : _streams) {
		if (strcmp(stream_name, stream->get_name()) == 0) {
			vyr_mutex_lock(&_streams_mutex);

			if (interval != 0) {
				stream->set_interval(interval);
				vyr_mutex_unlock(&_streams_mutex);

			} else {
				_streams.remove(stream);
				vyr_mutex_unlock(&_streams_mutex);
				stream->wait_for_requests(); // out of the list: no request finds it any more
				delete stream;
			}

			return 0;
		}
	}

	// Not in the list: a new one, also a disabled one (it is then sent on request only).
	MavlinkStream *stream = create_mavlink_stream(stream_name, this);

	if (stream != nullptr) {
		stream->set_interval(interval);
		vyr_mutex_lock(&_streams_mutex);
		_streams.add(stream);
		vyr_mutex_unlock(&_streams_mutex);
	}

	return 0;
}

bool Mavlink::post_request(StreamRequest &request)
{
	if (should_exit()) {
		return false;
	}

	for (;;) {
		StreamRequest *expected = nullptr;

		if (_subscribe_to_stream.compare_exchange(&expected, &request)) {
			break;
		}

		if (should_exit() || !running()) {
			return false;
		}

		vyr_usleep(5000);
	}

	while (_subscribe_to_stream.load() == &request) {
		if (!running()) {
			// The task is gone without closing the slot (it ended before its loop): take the
			// request back unless it carried it out.
			StreamRequest *expected = &request;
			return !_subscribe_to_stream.compare_exchange(&expected, nullptr);
		}

		vyr_usleep(5000);
	}

	return true;
}

void Mavlink::configure_stream_threadsafe(const char *stream_name, float rate)
{
	if (stream_name == nullptr) {
		return;
	}

	StreamRequest request{stream_name, rate};
	post_request(request);
}

uint8_t Mavlink::request_stream_message(uint16_t msg_id, float param2, float param3, float param4, float param5,
		float param6, float param7)
{
	for (int pass = 0; pass < 2; pass++) {
		MavlinkStream *stream = nullptr;
		vyr_mutex_lock(&_streams_mutex);

		for (MavlinkStream *s : _streams) {
			if (s->get_id() == msg_id) {
				stream = s;
				stream->claim_for_request();
				break;
			}
		}

		vyr_mutex_unlock(&_streams_mutex);

		if (stream != nullptr) {
			// The link task's passes go on meanwhile without this stream, so a request that
			// takes long (every mode of the vehicle) holds up none of the others.
			const bool sent = stream->request_message(param2, param3, param4, param5, param6, param7);
			stream->release_request();
			return sent ? MAV_RESULT_ACCEPTED : MAV_RESULT_DENIED;
		}

		const char *name = get_stream_name(msg_id);

		if (pass > 0 || name == nullptr) {
			break;
		}

		// Created disabled: kept for further requests, never sent on its own.
		configure_stream_threadsafe(name, 0.0f);
	}

	return MAV_RESULT_DENIED;
}

int32_t Mavlink::stream_interval(uint16_t msg_id)
{
	LockGuard guard(_streams_mutex);
	const MavlinkStream *stream = find_stream_by_id(msg_id);
	return stream != nullptr ? stream->get_interval() : -1;
}

void Mavlink::carry_out(const StreamRequest &request)
{
	if (request.rate < -1.5f) {
		if (configure_streams_to_default(request.name) != 0) {
			VYR_ERR("setting stream %s to default failed", request.name);
		}

	} else {
		configure_stream(request.name, request.rate);
	}
}

void Mavlink::close_mailbox()
{
	// Marks the slot taken for good; only its address counts.
	static StreamRequest closed{};

	for (;;) {
		StreamRequest *posted = nullptr;

		if (_subscribe_to_stream.compare_exchange(&posted, &closed)) {
			return;
		}

		carry_out(*posted);
		_subscribe_to_stream.store(nullptr);
	}
}

void Mavlink::check_requested_subscriptions()
{
	StreamRequest *request = _subscribe_to_stream.load();

	if (request == nullptr) {
		return;
	}

	carry_out(*request);
	_subscribe_to_stream.store(nullptr);
}

int Mavlink::configure_streams_to_default(const char *stream_name)
{
	ModeDefaults defaults;

	if (!mode_stream_defaults(_mode, &defaults)) {
		return -1;
	}

	int ret = 0;
	bool found = false;
	const auto apply = [&](const StreamDefault *list, size_t count) {
		for (size_t i = 0; i < count; i++) {
			const float rate = list[i].rate == kHighLatencyRate ? _high_latency_freq : list[i].rate;

			if (stream_name == nullptr || strcmp(stream_name, list[i].name) == 0) {
				found = true;
				const int r = configure_stream(list[i].name, rate);
				ret = ret != 0 ? ret : r;
			}
		}
	};
	apply(defaults.first, defaults.first_count);
	apply(defaults.second, defaults.second_count);

	if (stream_name != nullptr && !found && strcmp(stream_name, "HEARTBEAT") != 0) {
		// Not a default of this mode: back to "not streamed".
		ret = configure_stream(stream_name, 0.0f);
	}

	return ret;
}

// ---- commands and acknowledgements ----

void Mavlink::set_hil_enabled(bool hil_enabled)
{
	if (hil_enabled && !_hil_enabled && _datarate > 5000) {
		_hil_enabled = true;
		configure_stream("HIL_ACTUATOR_CONTROLS", 200.0f);
		configure_stream("HIL_STATE_QUATERNION", _param_sys_hitl.get() == 2 ? 25.0f : 0.0f);

	} else if (!hil_enabled && _hil_enabled) {
		_hil_enabled = false;
		configure_stream("HIL_ACTUATOR_CONTROLS", 0.0f);
		configure_stream("HIL_STATE_QUATERNION", 0.0f);
	}
}

void Mavlink::handleStatus()
{
	vehicle_status_s status;

	if (!_vehicle_status_sub.update(&status)) {
		return;
	}

	set_hil_enabled(status.hil_state == vehicle_status_s::HIL_STATE_ON);

	if (_mode != MAVLINK_MODE_IRIDIUM) {
		return;
	}

	if (_transmitting_enabled) {
		if (!(status.gcs_connection_lost
		      && (!status.high_latency_data_link_lost || _transmitting_enabled_commanded || !_first_heartbeat_sent))) {
			_transmitting_enabled = false;
			mavlink_vasprintf(MAVLINK_LOG_SEVERITY_INFO, &_mavlink_log_pub,
					  "Disable transmitting with IRIDIUM mavlink on device %s\t", _device_name);
			VYR_INFO("Disable transmitting with IRIDIUM mavlink on device %s\t", _device_name);
			/* EVENT
			 * @arg1 instance
			 * The satellite link stops sending: the ground link is back, or the satellite link is lost.
			 */
			events::send<int8_t>(events::ID("mavlink_iridium_disable"), events::LogLevel::Info,
					     "Disabling transmitting with IRIDIUM mavlink on instance {1}",
					     static_cast<int8_t>(_instance_id));
		}

	} else if (status.gcs_connection_lost && !status.high_latency_data_link_lost) {
		_transmitting_enabled = true;
		mavlink_vasprintf(MAVLINK_LOG_SEVERITY_INFO, &_mavlink_log_pub,
				  "Enable transmitting with IRIDIUM mavlink on device %s\t", _device_name);
		VYR_INFO("Enable transmitting with IRIDIUM mavlink on device %s\t", _device_name);
		/* EVENT
		 * @arg1 instance
		 * The ground link is lost: the satellite link takes over.
		 */
		events::send<int8_t>(events::ID("mavlink_iridium_enable"), events::LogLevel::Info,
				     "Enabling transmitting with IRIDIUM mavlink on instance {1}", static_cast<int8_t>(_instance_id));
	}
}

void Mavlink::handleCommands()
{
	if (_mode == MAVLINK_MODE_IRIDIUM) {
		for (int i = 0; i < 8; i++) {
			const uint32_t generation_before = _vehicle_command_sub.get_last_generation();
			vehicle_command_s command;

			if (!_vehicle_command_sub.update(&command)) {
				break;
			}

			if (_vehicle_command_sub.get_last_generation() != generation_before + 1) {
				VYR_ERR("vehicle_command lost, generation %u -> %u", static_cast<unsigned>(generation_before),
					static_cast<unsigned>(_vehicle_command_sub.get_last_generation()));
			}

			if (command.command != vehicle_command_s::VEHICLE_CMD_CONTROL_HIGH_LATENCY) {
				continue;
			}

			if (command.param1 > 0.5f) {
				if (!_transmitting_enabled) {
					mavlink_vasprintf(MAVLINK_LOG_SEVERITY_INFO, &_mavlink_log_pub,
							  "Enable transmitting with IRIDIUM mavlink on device %s by command\t", _device_name);
					VYR_INFO("Enable transmitting with IRIDIUM mavlink on device %s by command\t", _device_name);
					/* EVENT
					 * @arg1 instance
					 * The satellite link was switched on by command.
					 */
					events::send<int8_t>(events::ID("mavlink_iridium_enable_cmd"), events::LogLevel::Info,
							     "Enabling transmitting with IRIDIUM mavlink on instance {1} by command",
							     static_cast<int8_t>(_instance_id));
				}

				_transmitting_enabled = true;
				_transmitting_enabled_commanded = true;

			} else {
				if (_transmitting_enabled) {
					mavlink_vasprintf(MAVLINK_LOG_SEVERITY_INFO, &_mavlink_log_pub,
							  "Disable transmitting with IRIDIUM mavlink on device %s by command\t", _device_name);
					VYR_INFO("Disable transmitting with IRIDIUM mavlink on device %s by command\t", _device_name);
					/* EVENT
					 * @arg1 instance
					 * The satellite link was switched off by command.
					 */
					events::send<int8_t>(events::ID("mavlink_iridium_disable_cmd"), events::LogLevel::Info,
							     "Disabling transmitting with IRIDIUM mavlink on instance {1} by command",
							     static_cast<int8_t>(_instance_id));
				}

				_transmitting_enabled = false;
				_transmitting_enabled_commanded = false;
			}

			vehicle_command_ack_s ack{};
			ack.timestamp = command.timestamp;
			ack.command = command.command;
			ack.result = vehicle_command_ack_s::VEHICLE_CMD_RESULT_ACCEPTED;
			ack.from_external = !command.from_external;
			ack.target_system = command.source_system;
			ack.target_component = command.source_component;
			_vehicle_command_ack_pub.publish(ack);
		}
	}

	vehicle_command_s gimbal_command;

	if (_gimbal_v1_command_sub.update(&gimbal_command)) {
		mavlink_command_long_t msg{};
		msg.target_system = gimbal_command.target_system;
		msg.target_component = gimbal_command.target_component;
		msg.command = static_cast<uint16_t>(gimbal_command.command);
		msg.confirmation = 0;
		msg.param1 = gimbal_command.param1;
		msg.param2 = gimbal_command.param2;
		msg.param3 = gimbal_command.param3;
		msg.param4 = gimbal_command.param4;
		msg.param5 = static_cast<float>(gimbal_command.param5);
		msg.param6 = static_cast<float>(gimbal_command.param6);
		msg.param7 = gimbal_command.param7;
		mavlink_msg_command_long_send_struct(_channel, &msg);
	}
}

void Mavlink::handleAndGetCurrentCommandAck()
{
	static constexpr unsigned kAckSize = MAVLINK_MSG_ID_COMMAND_ACK_LEN + MAVLINK_NUM_NON_PAYLOAD_BYTES;

	for (;;) {
		// A record is taken only with room for its acknowledgement, held until it is sent:
		// without room it waits in the topic's queue.
		TxRoom room(*this, kAckSize);

		if (!room || !_vehicle_command_ack_sub.updated()) {
			return;
		}

		const uint32_t generation_before = _vehicle_command_ack_sub.get_last_generation();
		vehicle_command_ack_s ack;

		if (!_vehicle_command_ack_sub.update(&ack)) {
			return;
		}

		if (_vehicle_command_ack_sub.get_last_generation() != generation_before + 1) {
			VYR_ERR("vehicle_command_ack lost, generation %u -> %u", static_cast<unsigned>(generation_before),
				static_cast<unsigned>(_vehicle_command_ack_sub.get_last_generation()));
			// Records that waited for room until the topic's queue passed them by: not sent for
			// a full port, whichever of them were this link's to send.
			_tstatus.tx_buffer_overruns += _vehicle_command_ack_sub.get_last_generation() - generation_before - 1;
		}

		if (ack.from_external || ack.command > 65536 || ack.target_component >= 1000
		    || !_receiver.component_was_seen(ack.target_system, ack.target_component)) {
			continue;
		}

		MavlinkVOri *vori = _mavlink_vori.load();

		if (vori != nullptr && ack.command == vehicle_command_s::VEHICLE_CMD_LOGGING_START
		    && vori->waiting_for_start_ack() && ack.timestamp >= vori->start_time()) {
			// A start the logger refused leaves nothing to carry: the stream ends with it. A refusal
			// of another link's earlier start, read late, must not end this link's new stream, and
			// once the stream runs, the refusal of a second start (the logger streams already)
			// concerns that start only.
			if (ack.result == vehicle_command_ack_s::VEHICLE_CMD_RESULT_ACCEPTED) {
				vori->start_ack_received();

			} else if (ack.result != vehicle_command_ack_s::VEHICLE_CMD_RESULT_IN_PROGRESS) {
				stop_vori_stream();
			}

		} else if (vori != nullptr && ack.command == vehicle_command_s::VEHICLE_CMD_LOGGING_STOP
			   && ack.result == vehicle_command_ack_s::VEHICLE_CMD_RESULT_ACCEPTED) {
			stop_vori_stream();
		}

		if (_mode == MAVLINK_MODE_IRIDIUM) {
			continue;
		}

		mavlink_command_ack_t msg{};
		msg.command = static_cast<uint16_t>(ack.command);
		msg.result = ack.result;
		msg.progress = ack.result_param1;
		msg.result_param2 = ack.result_param2;
		msg.target_system = ack.target_system;
		msg.target_component = static_cast<uint8_t>(ack.target_component);
		mavlink_msg_command_ack_send_struct(_channel, &msg);
	}
}

// ---- SiK radio ----

void Mavlink::configure_sik_radio()
{
	const int32_t radio_id = _param_sik_radio_id.get();

	if (_uart_fd < 0 || radio_id == 0) {
		return;
	}

	const auto say = [this](const char *text) {
		// Whole, between two frames the receive thread may be sending.
		ChannelFrame *frame = channel_frame(_channel);
		vyr_mutex_lock(&frame->lock);
		vyr_write(_uart_fd, text, strlen(text));
		vyr_mutex_unlock(&frame->lock);
	};

	// Each text goes out in one write at once: the radio's command mode needs the guard times
	// around "+++" with nothing else on the line.
	_configuring_radio.store(true);
	vyr_usleep(1200000);
	say("+++");
	vyr_usleep(1200000);

	if (radio_id > 0) {
		char command[24];
		snprintf(command, sizeof(command), "ATS3=%lu\r\n", static_cast<unsigned long>(radio_id));
		say(command);

	} else {
		say("AT&F\r\n");
	}

	vyr_usleep(200000);
	say("AT&W\r\n");
	vyr_usleep(200000);
	say("ATZ\r\n");
	vyr_usleep(200000);
	_configuring_radio.store(false);

	int32_t zero = 0;
	param_set_no_notification(_param_sik_radio_id.handle(), &zero);
	_param_sik_radio_id.update();
}

// ---- the task ----

void Mavlink::request_stop()
{
	_task_should_exit.store(true);
	_receiver.request_stop();
}

int Mavlink::task_entry(int argc, char *argv[])
{
	Mavlink *instance = new (std::nothrow) Mavlink();

	if (instance == nullptr) {
		VYR_ERR("OUT OF MEM");
		return -ENOMEM;
	}

	const int ret = instance->task_main(argc, argv);

	if (ret != 0) {
		// A link that registered was visible to the shell's verbs: they must not be looking at it.
		const bool registered = instance->_instance_id >= 0;

		if (registered) {
			vyr_mutex_lock(&_lifecycle_mutex);
		}

		delete instance;

		if (registered) {
			vyr_mutex_unlock(&_lifecycle_mutex);
		}
	}

	return ret;
}

int Mavlink::start(int argc, char *argv[])
{
	MavlinkCommandSender::initialize();

	if (instance_count() >= MAVLINK_MAX_INSTANCES) {
		VYR_ERR("Maximum MAVLink instance count of %d reached.", MAVLINK_MAX_INSTANCES);
		return 1;
	}

	// The event buffer is made under the lock that the start holds until its link has registered:
	// a stop-all in between (it destroys the buffer once no link is left) would leave the new
	// link without one.
	vyr_mutex_lock(&_lifecycle_mutex);

	if (create_event_buffer() != 0) {
		vyr_mutex_unlock(&_lifecycle_mutex);
		return 1;
	}

	const int count_before = instance_count();
	const vyr_task_t task = vyr_task_spawn_cmd("mavlink_main", SCHED_FIFO, kTaskPriority, kTaskStack, task_entry,
				argv);

	if (task < 0) {
		vyr_mutex_unlock(&_lifecycle_mutex);
		VYR_ERR("task start failed (%d)", task);
		return -1;
	}

	// The task registers once its options are taken; it ends without registering when they are
	// not. The start waits for one or the other, however long the task takes: a link that
	// registered after the start gave up would run while reported as failed. Waiting also keeps
	// two starts from taking one slot.
	int ret = -1;
	const uint64_t deadline = vyr_clock_us() + kStartTimeoutUs;

	while (vyr_clock_us() < deadline) {
		if (instance_count() != count_before) {
			ret = 0;
			break;
		}

		if (vyr_task_wait(task, nullptr, 0) != -ETIMEDOUT) {
			break; // ended without registering
		}

		vyr_usleep(500);
	}

	vyr_mutex_unlock(&_lifecycle_mutex);
	return ret;
}

void Mavlink::configure_initial_streams()
{
	if (_mode != MAVLINK_MODE_IRIDIUM) {
		configure_stream("HEARTBEAT", 1.0f);
		configure_stream("STATUSTEXT", 20.0f);
		configure_stream("COMMAND_LONG", -1.0f);
	}

	if (configure_streams_to_default() != 0) {
		VYR_ERR("configure_streams_to_default() failed");
	}
}

void Mavlink::update_streams(hrt_abstime t)
{
	update_rate_mult();

	for (MavlinkStream *stream : _streams) {
		stream->update(t);

		if (!_first_heartbeat_sent) {
			const uint16_t first_id = _mode == MAVLINK_MODE_IRIDIUM ? MAVLINK_MSG_ID_HIGH_LATENCY2 : MAVLINK_MSG_ID_HEARTBEAT;

			if (stream->get_id() == first_id) {
				_first_heartbeat_sent = stream->first_message_sent();
			}
		}
	}
}

int Mavlink::task_main(int argc, char *argv[])
{
	_task_id = vyr_getpid();
	int baudrate = 57600;
	int datarate = 0;
	FLOW_CONTROL_MODE flow_control = FLOW_CONTROL_AUTO;
	_mode = MAVLINK_MODE_COUNT;

	if (parse_options(argc, argv, baudrate, datarate, flow_control) != 0) {
		usage();
		return 1;
	}

	apply_option_defaults(baudrate, datarate);

	if (serial_instance_exists(_device_name, this)) {
		VYR_ERR("%s already running", _device_name);
		return 1;
	}

	VYR_INFO("mode: %s, data rate: %d B/s on %s @ %dB", mode_name(_mode), datarate, _device_name, baudrate);

	if (_mode == MAVLINK_MODE_IRIDIUM) {
		_tstatus.type = telemetry_status_s::LINK_TYPE_IRIDIUM;
	}

	set_up_link(baudrate, datarate);

	if (set_instance_id() != 0) {
		return 1;
	}

	char name[VYR_TASK_NAME_MAX + 1];
	snprintf(name, sizeof(name), "mavlink_if%d", _instance_id);
	vyr_task_set_name(name);

	if (open_port(flow_control) != 0) {
		return 1;
	}

	send_autopilot_capabilities();
	// The buffer outlives every link: stop-all destroys it only once all have ended.
	events::SendProtocol events_protocol(*_event_buffer, *this);
	_events.store(&events_protocol);
	_receiver.start();
	_mavlink_start_time = hrt_absolute_time();

	while (!should_exit()) {
		vyr_usleep(_main_loop_delay);

		if (!_transmitting_enabled || (_wait_to_transmit && !_received_messages.load())) {
			run_silent_pass();

		} else {
			run_pass(events_protocol);
		}
	}

	shut_down_link();
	return 0;
}

void Mavlink::apply_option_defaults(int &baudrate, int &datarate)
{
	if (strncmp(_device_name, "/dev/ttyACM", 11) == 0) {
		// The USB port: fast and wired to a computer.
		if (datarate == 0) {
			datarate = 100000;
		}

		baudrate = 2000000;
		_is_usb_uart = true;
		_forwarding_on = true;
		_ftp_on = true;
		_tstatus.type = telemetry_status_s::LINK_TYPE_USB;
	}

	if (_mode == MAVLINK_MODE_COUNT) {
		_mode = MAVLINK_MODE_NORMAL;
	}

	if (datarate == 0) {
		datarate = baudrate / 20;
	}

	if (datarate > 10000000) {
		datarate = 10000000;
	}
}

void Mavlink::set_up_link(int baudrate, int datarate)
{
	// Everything the shell's verbs look at is in place before the link becomes visible to them.
	_baudrate = baudrate;
	set_data_rate(datarate);
	_transmitting_enabled = true;
	_transmitting_enabled_commanded = _mode != MAVLINK_MODE_IRIDIUM;
	configure_initial_streams();

	if (_forwarding_on) {
		if (_message_buffer.allocate(kForwardingBufferSize)) {
			_message_buffer_allocated = true;

		} else {
			VYR_ERR("msg buf alloc fail");
		}
	}
}

int Mavlink::open_port(FLOW_CONTROL_MODE flow_control)
{
	for (int attempt = 1; mavlink_open_uart(_baudrate, _device_name, flow_control) < 0; attempt++) {
		if (attempt >= 3 || should_exit()) {
			VYR_ERR("failed to open %s after %d attempts, exiting!", _device_name, attempt);
			_task_running.store(false);
			return -EIO;
		}

		VYR_ERR("could not open %s, retrying", _device_name);
		vyr_usleep(1000000);
	}

	return 0;
}

void Mavlink::run_silent_pass()
{
	const hrt_abstime t = hrt_absolute_time();

	for (MavlinkStream *stream : _streams) {
		stream->update_while_silent(t);
	}

	check_requested_subscriptions();
	handleStatus();
	handleCommands();
	handleAndGetCurrentCommandAck();
}

void Mavlink::run_pass(events::SendProtocol &events_protocol)
{
	perf_count(_loop_interval_perf);
	perf_begin(_loop_perf);
	const hrt_abstime t = hrt_absolute_time();

	parameter_update_s update;

	if (_parameter_update_sub.update(&update)) {
		mavlink_update_parameters();
	}

	configure_sik_radio();
	handleStatus();
	handleCommands();
	handleAndGetCurrentCommandAck();
	handle_shell_output();
	check_requested_subscriptions();

	update_streams(t);
	update_vori_stream(t);
	copy_events();
	events_protocol.update(t);
	pop_forwarded_message();
	update_rates(t);
	publish_telemetry_status(t);
	perf_end(_loop_perf);
}

void Mavlink::shut_down_link()
{
	// Before the receive thread is stopped: it may be waiting for a request it posted just as
	// the loop ended, and its end would wait for that.
	close_mailbox();
	_receiver.stop();
	_events.store(nullptr);
	destroy_streams();
	stop_vori_stream();
	vyr_mutex_lock(&_mavlink_shell_mutex);
	close_shell();
	vyr_mutex_unlock(&_mavlink_shell_mutex);

	if (_uart_fd >= 0) {
		vyr_tcflush(_uart_fd, TCIOFLUSH);
	}

	close_uart();
	VYR_INFO("exiting channel %i", static_cast<int>(_channel));
	_task_running.store(false);
}

// ---- the link's services ----

int Mavlink::create_event_buffer()
{
	LockGuard guard(mavlink_event_buffer_mutex);

	if (_event_buffer != nullptr) {
		return 0;
	}

	_event_buffer = new (std::nothrow) events::EventBuffer(kEventBufferCapacity);

	if (_event_buffer == nullptr) {
		VYR_ERR("EventBuffer alloc failed");
		return -ENOMEM;
	}

	const int ret = _event_buffer->init();

	if (ret != 0) {
		VYR_ERR("EventBuffer init failed (%i)", ret);
		delete _event_buffer;
		_event_buffer = nullptr;
		return ret;
	}

	return 0;
}

void Mavlink::destroy_event_buffer()
{
	LockGuard guard(mavlink_event_buffer_mutex);
	delete _event_buffer;
	_event_buffer = nullptr;
}

void Mavlink::copy_events()
{
	if (!_should_check_events.load() || !_event_sub.updated()) {
		return;
	}

	LockGuard guard(mavlink_event_buffer_mutex);
	event_s event;

	while (_event_buffer != nullptr && _event_sub.update(&event)) {
		_event_copier.add(*_event_buffer, event);
	}
}

MavlinkShell *Mavlink::get_shell()
{
	if (_mavlink_shell == nullptr) {
		MavlinkShell *shell = new (std::nothrow) MavlinkShell();

		if (shell == nullptr) {
			VYR_ERR("Failed to allocate a shell");
			return nullptr;
		}

		const int ret = shell->start();

		if (ret != 0) {
			VYR_ERR("Failed to start shell (%i)", ret);
			delete shell;
			return nullptr;
		}

		_mavlink_shell = shell;
	}

	return _mavlink_shell;
}

void Mavlink::close_shell()
{
	delete _mavlink_shell;
	_mavlink_shell = nullptr;
}

void Mavlink::handle_shell_output()
{
	LockGuard guard(_mavlink_shell_mutex);

	if (_mavlink_shell == nullptr || _mavlink_shell->available() == 0) {
		return;
	}

	// Output is read only with room for its reply, held until it is sent: otherwise it waits in
	// the shell's pipe.
	TxRoom room(*this, kShellReplyRoom + 1);

	if (!room) {
		return;
	}

	mavlink_serial_control_t msg{};
	const ssize_t n = _mavlink_shell->read(msg.data, sizeof(msg.data));

	if (n <= 0) {
		return;
	}

	msg.device = kSerialControlDevShell;
	msg.flags = kSerialControlFlagReply;
	msg.count = static_cast<uint8_t>(n);
	msg.target_system = _mavlink_shell->target_sysid();
	msg.target_component = _mavlink_shell->target_compid();
	mavlink_msg_serial_control_send_struct(_channel, &msg);
}

void Mavlink::try_start_vori_streaming(uint8_t sysid, uint8_t compid)
{
	if (_mavlink_vori.load() == nullptr) {
		_mavlink_vori.store(MavlinkVOri::try_start(*this, _datarate, MavlinkVOri::kMaxRateFactor, sysid, compid,
				    hrt_absolute_time()));
	}
}

void Mavlink::update_vori_stream(hrt_abstime t)
{
	MavlinkVOri *vori = _mavlink_vori.load();

	if (vori == nullptr) {
		return;
	}

	const int ret = vori->handle_update(t);

	if (ret < 0) {
		if (ret != -1) {
			VYR_WARN("mavlink vori stream update failed, stopping (%i)", ret);
		}

		stop_vori_stream();
	}
}

void Mavlink::stop_vori_stream()
{
	_mavlink_vori.store(nullptr);
	MavlinkVOri::stop(*this);
}

const char *Mavlink::mode_name(MAVLINK_MODE mode)
{
	return kModeNames[mode <= MAVLINK_MODE_COUNT ? mode : MAVLINK_MODE_COUNT].status;
}

namespace
{

int parse_baudrate_option(const char *arg, int &baudrate)
{
	if (vyr_get_parameter_value(arg, baudrate) != 0) {
		VYR_ERR("baudrate parsing failed");
		return -EINVAL;
	}

	if (baudrate < 9600 || baudrate > 3000000) {
		VYR_ERR("invalid baud rate '%s'", arg);
		return -EINVAL;
	}

	return 0;
}

int parse_datarate_option(const char *arg, int &datarate)
{
	if (vyr_get_parameter_value(arg, datarate) != 0) {
		VYR_ERR("datarate parsing failed");
		return -EINVAL;
	}

	if (datarate > 10000000 || datarate < 0) {
		VYR_ERR("invalid data rate '%s'", arg);
		return -EINVAL;
	}

	return 0;
}

// The name is taken only when the device exists and fits.
int parse_device_option(const char *arg, char *device_name, size_t size)
{
	struct stat st;

	if (arg == nullptr || strlen(arg) >= size || vyr_stat(arg, &st) != 0) {
		VYR_ERR("Device %s does not exist", arg ? arg : "");
		return -EINVAL;
	}

	snprintf(device_name, size, "%s", arg);
	return 0;
}

// A mode by number or by its -m name; mode is left as it was when the text names none.
int parse_mode_option(const char *arg, MAVLINK_MODE &mode)
{
	int found = -1;
	int number = 0;

	if (vyr_get_parameter_value(arg, number) == 0) {
		found = (number >= 0 && number < MAVLINK_MODE_COUNT) ? number : -1;

	} else if (strcmp(arg, "camera") == 0) {
		found = MAVLINK_MODE_ONBOARD; // the old name of the onboard mode

	} else {
		for (int m = 0; m < MAVLINK_MODE_COUNT; m++) {
			if (kModeNames[m].option != nullptr && strcmp(arg, kModeNames[m].option) == 0) {
				found = m;
				break;
			}
		}
	}

	if (found < 0) {
		VYR_ERR("invalid mode");
		return -EINVAL;
	}

	mode = static_cast<MAVLINK_MODE>(found);
	return 0;
}

// freq is left as it was when the text is no frequency.
int parse_high_latency_freq_option(const char *arg, float &freq)
{
	float value = 0.0f;

	if (vyr_get_parameter_value(arg, value) != 0) {
		VYR_ERR("iridium mode frequency parsing failed");
		return -EINVAL;
	}

	if (!(value >= 0.0f)) {
		VYR_ERR("Invalid value for iridium mode frequency.");
		return -EINVAL;
	}

	freq = value;
	return 0;
}

} // namespace

int Mavlink::parse_options(int argc, char *argv[], int &baudrate, int &datarate, FLOW_CONTROL_MODE &flow_control)
{
	int myoptind = 1;
	const char *myoptarg = nullptr;
	int ch;
	bool error = false;

	while (!error && (ch = vyr_getopt(argc, argv, "b:r:d:n:u:o:m:t:c:F:fswxzZp", &myoptind, &myoptarg)) != -1) {
		switch (ch) {
		case 'b':
			error = parse_baudrate_option(myoptarg, baudrate) != 0;
			break;

		case 'r':
			error = parse_datarate_option(myoptarg, datarate) != 0;
			break;

		case 'd':
			error = parse_device_option(myoptarg, _device_name, sizeof(_device_name)) != 0;
			break;

		case 'n':
			break; // network interfaces do not exist here: the name is taken and not used

		case 'u':
		case 'o':
		case 't':
		case 'p':
			VYR_ERR("UDP options not supported on this platform");
			error = true;
			break;

		case 'm':
			error = parse_mode_option(myoptarg, _mode) != 0;
			break;

		case 'F':
			error = parse_high_latency_freq_option(myoptarg, _high_latency_freq) != 0;
			break;

		case 'f':
			_forwarding_on = true;
			break;

		case 's':
			_use_software_mav_throttling = true;
			break;

		case 'w':
			_wait_to_transmit = true;
			break;

		case 'x':
			_ftp_on = true;
			break;

		case 'z':
			flow_control = FLOW_CONTROL_ON;
			break;

		case 'Z':
			flow_control = FLOW_CONTROL_OFF;
			break;

		default:
			error = true;
			break;
		}
	}

	// Words that are no options are not taken either.
	return (error || myoptind < argc) ? -1 : 0;
}
