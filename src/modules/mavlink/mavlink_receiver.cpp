// Receives the MAVLink traffic of one link on a thread of its own. The thread polls the port,
// feeds the bytes to the parser, and passes each complete message through sender accounting, then
// the handler for its id, then the services (except on gimbal links), and last the link itself.
// Between reads the same thread lets the services send, refreshes the peer flags and publishes the
// next tune. Results go out mainly through the link's telemetry status and the table of seen
// components. The link must be registered under its instance id before start(), and stop() must
// return before the members the thread uses are freed.
#define MODULE_NAME "mavlink"

#include "mavlink_receiver.h"

#include "mavlink_main.h"
#include "tune_publisher.h"

#include <lib/drivers/accelerometer/VyrAccelerometer.hpp>
#include <lib/drivers/gyroscope/VyrGyroscope.hpp>
#include <lib/drivers/magnetometer/VyrMagnetometer.hpp>

#include <vyr/clock.h>
#include <vyr/fs.h>
#include <vyr/print.h>

#include <errno.h>
#include <math.h>
#include <new>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace
{

constexpr int kThreadPriority = 175;
constexpr int kThreadStack = 4848;
constexpr size_t kReadSize = 64;
constexpr int kPollTimeoutMs = 10;

constexpr hrt_abstime kHeartbeatTimeout = 2500000;      // a peer counts as present this long
constexpr hrt_abstime kHeartbeatCheckInterval = 1250000;
constexpr hrt_abstime kBootCompleteTimeout = 20000000;  // the parameter service opens at the latest then

} // namespace

MavlinkReceiver::MavlinkReceiver(Mavlink &parent) :
	ModuleParams(nullptr),
	_mavlink(parent),
	_mission_manager(parent),
	_parameters_manager(parent),
	_mavlink_ftp(parent),
	_mavlink_log_handler(parent),
	_mavlink_timesync(parent)
{
}

MavlinkReceiver::~MavlinkReceiver()
{
	// The thread uses the statistics table and the tune publisher, so it has to be gone before
	// they are released.
	stop();
	free(_received_msg_stats);
	delete _tune_publisher;
	delete _vyr_accel;
	delete _vyr_gyro;
	delete _vyr_mag;
}

// ---- the thread ----

void MavlinkReceiver::start()
{
	char instance[8];
	snprintf(instance, sizeof(instance), "%d", _mavlink.get_instance_id());
	char *const argv[] = {instance, nullptr};
	// Cleared before the spawn: the flag is still set after an earlier stop(), and a new thread
	// would leave its loop at once.
	_should_exit.store(false);
	const vyr_task_t id = vyr_task_spawn_cmd("mavlink_rcv", SCHED_FIFO, kThreadPriority, kThreadStack, thread_entry,
				argv);

	if (id < 0) {
		VYR_ERR("receive thread start failed (%d)", id);
		return;
	}

	_thread = id;
}

// Asks the thread to end and blocks, with no time limit, until it has. The thread sees the flag
// only at the top of its loop, so the wait lasts as long as the current round, including its poll
// and sleeps. Resetting _thread makes a second call harmless, such as the one from the destructor
// after an explicit stop().
void MavlinkReceiver::stop()
{
	_should_exit.store(true);

	if (_thread > 0) {
		vyr_task_wait(_thread, nullptr, UINT64_MAX);
		_thread = -1;
	}
}

int MavlinkReceiver::thread_entry(int argc, char *argv[])
{
	// The link is registered under its instance id before it starts this thread and leaves the
	// registry only after it has stopped it.
	const int instance = argc > 1 ? atoi(argv[1]) : -1;

	if (instance < 0 || instance >= MAVLINK_MAX_INSTANCES || mavlink_module_instances[instance] == nullptr) {
		return -1;
	}

	mavlink_module_instances[instance]->receiver().run();
	return 0;
}

// Each round waits at most 10 ms for input, so parameter updates, services, heartbeat timeouts and
// tunes are attended to even on a silent link. All message handlers run on this thread, and a slow
// one delays everything else in the loop.
void MavlinkReceiver::run()
{
	char name[VYR_TASK_NAME_MAX + 1];
	snprintf(name, sizeof(name), "mavlink_rcv_if%d", _mavlink.get_instance_id());
	vyr_task_set_name(name);

	const mavlink_channel_t chan = _mavlink.get_channel();
	uint8_t buf[kReadSize];
	hrt_abstime last_service_round = 0;

	while (!_mavlink.should_exit() && !_should_exit.load()) {
		parameter_update_s update;

		if (_parameter_update_sub.update(&update)) {
			updateParams();
		}

		vyr_pollfd fds{};
		// Asked for anew each round, so a descriptor the link has changed is picked up without
		// restarting the thread.
		fds.fd = _mavlink.get_uart_fd();
		fds.events = POLLIN;
		const int ret = vyr_poll(&fds, 1, kPollTimeoutMs);

		if (ret > 0 && (fds.revents & POLLIN)) {
			const ssize_t nread = vyr_read(fds.fd, buf, sizeof(buf));

			if (nread == -ENOTCONN) {
				vyr_usleep(100000); // a USB port whose host has not opened it yet

			} else if (nread > 0) {
				for (ssize_t i = 0; i < nread; i++) {
					// The parser keeps its state per channel, so a message may be spread over
					// several reads of up to 64 bytes. _msg is reused for the next message, which
					// means a handler must copy whatever it wants to keep.
					if (mavlink_parse_char(chan, buf[i], &_msg, &_status)) {
						process_message(_msg);

						// Bytes kept from a dropped frame may hold further messages.
						while (mavlink_parse_pending(chan, &_msg, &_status)) {
							process_message(_msg);
						}
					}
				}

				_mavlink.count_rx_bytes(static_cast<unsigned>(nread));
				update_parser_counters();

			} else {
				vyr_usleep(10000); // readable but nothing came: the port went away
			}

		} else if (ret != 0) {
			// Poll failed, or the port hung up: do not spin.
			vyr_usleep(10000);
		}

		// Taken after the messages were handled. A heartbeat handler may just have set
		// _last_heartbeat_check, and an older time here would make the unsigned difference in
		// CheckHeartbeats() wrap around.
		const hrt_abstime now = hrt_absolute_time();
		CheckHeartbeats(now, false);

		if (now - last_service_round > 10000) {
			run_services();
			last_service_round = now;
		}

		// Outside the 10 ms limit of the services, so the publisher is asked in every round. It
		// may be null.
		if (_tune_publisher != nullptr) {
			_tune_publisher->publish_next_tune(now);
		}
	}
}

// Copies the totals into the telemetry status after each successful read. The three parser figures
// below are compared with their last values, and a change adds one however large it was: they
// count reads with a new overrun, error or drop. Comparing for inequality also works when a parser
// counter wraps to a smaller value.
void MavlinkReceiver::update_parser_counters()
{
	telemetry_status_s &tstatus = _mavlink.telemetry_status();
	tstatus.rx_message_count = static_cast<uint32_t>(_total_received_counter);
	tstatus.rx_message_lost_count = static_cast<uint32_t>(_total_lost_counter);
	// A share of what the peers sent (received and lost), so never above 1: lost over received
	// alone grows without bound when garbage passes as messages with far-off sequence numbers.
	const uint64_t sent = _total_received_counter + _total_lost_counter;
	// With 90 messages received and 10 lost this gives 10 / 100 = 0.1. Before the first counted
	// message the sum is 0, and the test avoids dividing by it.
	tstatus.rx_message_lost_rate = sent > 0 ? static_cast<float>(_total_lost_counter) / static_cast<float>(sent) : 0.0f;

	if (_status.buffer_overrun != _mavlink_status_last_buffer_overrun) {
		tstatus.rx_buffer_overruns++;
		_mavlink_status_last_buffer_overrun = _status.buffer_overrun;
	}

	if (_status.parse_error != _mavlink_status_last_parse_error) {
		tstatus.rx_parse_errors++;
		_mavlink_status_last_parse_error = _status.parse_error;
	}

	if (_status.packet_rx_drop_count != _mavlink_status_last_packet_rx_drop_count) {
		tstatus.rx_packet_drop_count++;
		_mavlink_status_last_packet_rx_drop_count = _status.packet_rx_drop_count;
	}
}

// ---- one message ----

void MavlinkReceiver::process_message(const mavlink_message_t &msg)
{
	const mavlink_status_t *channel = mavlink_get_channel_status(_mavlink.get_channel());

	// Switches only while the channel is still marked as sending version 1; a version 1 message
	// never switches the link back.
	if (msg.magic == MAVLINK_STX_V2 && channel != nullptr && (channel->flags & MAVLINK_STATUS_FLAG_OUT_MAVLINK1)) {
		_mavlink.set_protocol_version(2);
		VYR_INFO("Upgrade to MAVLink v2 because of incoming packet");
	}

	// The sender counts as seen before its message is handled: the link's task sends a command's
	// acknowledgement only to a component this receiver has seen, and may take the record as soon
	// as the handler publishes it, while this thread is still on its way out of the handler. The
	// first command of a new sender would otherwise lose its acknowledgement now and then.
	update_rx_stats(msg);

	if (_mavlink.get_mode() == MAVLINK_MODE_GIMBAL) {
		handle_messages_in_gimbal_mode(&msg);

	} else {
		handle_message(&msg);
	}

	_mavlink.set_has_received_messages(true);

	if (_message_statistics_enabled.load()) {
		update_message_statistics(msg);
	}
}

// Every message, whether or not a case matches, goes on to the services and then to the link, so a
// handler here does not consume it.
void MavlinkReceiver::handle_message(const mavlink_message_t *msg)
{
	switch (msg->msgid) {
	case MAVLINK_MSG_ID_HEARTBEAT:
		handle_message_heartbeat(msg);
		break;

	case MAVLINK_MSG_ID_SET_MODE:
		handle_message_set_mode(msg);
		break;

	case MAVLINK_MSG_ID_COMMAND_INT:
		handle_message_command_int(msg);
		break;

	case MAVLINK_MSG_ID_COMMAND_LONG:
		handle_message_command_long(msg);
		break;

	case MAVLINK_MSG_ID_COMMAND_ACK:
		handle_message_command_ack(msg);
		break;

	case MAVLINK_MSG_ID_SERIAL_CONTROL:
		handle_message_serial_control(msg);
		break;

	case MAVLINK_MSG_ID_LOGGING_ACK:
		handle_message_logging_ack(msg);
		break;

	case MAVLINK_MSG_ID_REQUEST_EVENT:
		handle_message_request_event(msg);
		break;

	default:
		// Sticks, setpoints, sensors, peripherals ... (mavlink_receiver_inputs.cpp); other ids
		// reach only the services and forwarding.
		handle_input_message(msg);
		break;
	}

	pass_to_services(msg);
	_mavlink.handle_message(msg);
}

void MavlinkReceiver::handle_messages_in_gimbal_mode(const mavlink_message_t *msg)
{
	// A gimbal link: only the heartbeat and the gimbal messages are handled, and no service sees
	// anything.
	if (msg->msgid == MAVLINK_MSG_ID_HEARTBEAT) {
		handle_message_heartbeat(msg);

	} else {
		handle_gimbal_message(msg);
	}

	_mavlink.handle_message(msg);
}

void MavlinkReceiver::pass_to_services(const mavlink_message_t *msg)
{
	_mission_manager.handle_message(msg);

	// Until boot completes, parameter messages are not passed on and not queued; the other
	// services are unaffected.
	if (parameter_service_open()) {
		_parameters_manager.handle_message(msg);
	}

	if (_mavlink.ftp_enabled()) {
		_mavlink_ftp.handle_message(msg, hrt_absolute_time());
	}

	_mavlink_log_handler.handle_message(msg);
	_mavlink_timesync.handle_message(msg);
}

void MavlinkReceiver::run_services()
{
	_mission_manager.check_active_mission();
	_mission_manager.send();

	if (_mavlink.get_mode() != MAVLINK_MODE_IRIDIUM) {
		_parameters_manager.send();
		const hrt_abstime last_param = _parameters_manager.last_param_sent();
		// Counts as sending for 2 s after the last parameter: true at 1.5 s, false at 2 s. Zero
		// means none was sent yet; without that test, the first 2 s of the clock would look like a
		// transfer.
		_mavlink.set_sending_parameters(last_param != 0 && hrt_elapsed_time(&last_param) < 2000000);
	}

	if (_mavlink.ftp_enabled()) {
		_mavlink_ftp.send(hrt_absolute_time());
	}

	_mavlink_log_handler.send();
}

bool MavlinkReceiver::parameter_service_open()
{
	// The flag and the start time belong to all links together. Setting the flag on timeout opens
	// the service for every link and keeps the error from being repeated with each message. The
	// timeout is noticed only when a message arrives, since this is called from
	// pass_to_services().
	if (!Mavlink::_boot_complete.load()) {
		if (hrt_elapsed_time(&Mavlink::_first_start_time) > kBootCompleteTimeout) {
			VYR_ERR("system boot did not complete in 20 seconds");
			Mavlink::_boot_complete.store(true);
		}
	}

	return Mavlink::_boot_complete.load();
}

// ---- statistics ----

void MavlinkReceiver::update_rx_stats(const mavlink_message_t &msg)
{
	// Slots are filled from the front and never released here, so the first empty one proves the
	// sender is new. Once the table is full, messages of further senders enter neither the totals
	// nor component_was_seen().
	for (int i = 0; i < kMaxRemoteComponents; i++) {
		ComponentState &state = _component_states[i];

		if (state.system_id == msg.sysid && state.component_id == msg.compid) {
			// Sequence numbers are 8 bits wide, and the casts keep the arithmetic modulo 256.
			// After 254, a message numbered 1 gives expected 255 and lost 1 - 255 = 2 modulo 256:
			// numbers 255 and 0.
			const uint8_t expected = static_cast<uint8_t>(state.last_sequence + 1);
			const uint8_t lost = static_cast<uint8_t>(msg.seq - expected);
			state.missed_messages += lost;
			_total_lost_counter += lost;
			state.received_messages++;
			_total_received_counter++;
			state.last_sequence = msg.seq;
			return;
		}

		if (state.system_id == 0 && state.component_id == 0) {
			state.system_id = msg.sysid;
			state.component_id = msg.compid;
			state.received_messages = 1;
			state.last_sequence = msg.seq;
			// Raised only after the slot is filled, because the link's task reads the count first
			// and then the slots below it.
			_component_states_count.store(static_cast<uint32_t>(i + 1));
			_total_received_counter++;
			return;
		}
	}

	if (!_warned_component_states_full_once) {
		VYR_WARN("Max remote components of %u used up", static_cast<unsigned>(kMaxRemoteComponents));
		_warned_component_states_full_once = true;
	}
}

// Zero is a wildcard: system 0 matches as soon as anyone was seen, and component 0 matches any
// component of the given system.
bool MavlinkReceiver::component_was_seen(int system_id, int component_id) const
{
	const uint32_t count = _component_states_count.load();

	if (system_id == 0) {
		return count > 0;
	}

	for (uint32_t i = 0; i < count && i < static_cast<uint32_t>(kMaxRemoteComponents); i++) {
		const ComponentState &state = _component_states[i];

		if (state.system_id == system_id && (component_id == 0 || state.component_id == component_id)) {
			return true;
		}
	}

	return false;
}

void MavlinkReceiver::update_message_statistics(const mavlink_message_t &msg)
{
	// Allocated with the first message counted, so the table costs no memory while statistics stay
	// off. calloc matters: a zero time marks a free slot.
	if (_received_msg_stats == nullptr) {
		_received_msg_stats = static_cast<ReceivedMessageStats *>(calloc(kMaxMessageStats,
				      sizeof(ReceivedMessageStats)));

		if (_received_msg_stats == nullptr) {
			return; // tried again with the next message
		}
	}

	const uint32_t now_ms = static_cast<uint32_t>(hrt_absolute_time() / 1000);
	ReceivedMessageStats *entry = nullptr;
	ReceivedMessageStats *free_entry = nullptr;

	for (int i = 0; i < kMaxMessageStats; i++) {
		ReceivedMessageStats &s = _received_msg_stats[i];

		if (s.last_time_received_ms != 0 && s.msg_id == msg.msgid && s.system_id == msg.sysid
		    && s.component_id == msg.compid) {
			entry = &s;
			break;
		}

		// The last free slot wins, so the table fills from its end. The search therefore cannot
		// stop at a free slot, as the matching entry may lie behind it.
		if (s.last_time_received_ms == 0) {
			free_entry = &s;
		}
	}

	if (entry != nullptr) {
		if (entry->last_time_received_ms != 0 && now_ms > entry->last_time_received_ms) {
			const float rate = 1000.0f / static_cast<float>(now_ms - entry->last_time_received_ms);
			// NAN marks an entry with one message and no interval yet, so the second message sets
			// the rate directly. Later ones are smoothed: at 10 Hz, a gap of 50 ms (20 Hz) gives
			// 0.1 * 20 + 0.9 * 10 = 11 Hz.
			entry->avg_rate_hz = isfinite(entry->avg_rate_hz) ? 0.1f * rate + 0.9f * entry->avg_rate_hz : rate;

		} else {
			entry->avg_rate_hz = 0.0f;
		}

	} else if (free_entry != nullptr) {
		entry = free_entry;
		entry->avg_rate_hz = NAN;

	} else {
		return; // the table is full: not recorded
	}

	// Never stored as 0, which would turn the entry back into a free slot.
	entry->last_time_received_ms = now_ms > 0 ? now_ms : 1;
	entry->msg_id = static_cast<uint16_t>(msg.msgid);
	entry->system_id = msg.sysid;
	entry->component_id = msg.compid;
}

void MavlinkReceiver::print_detailed_rx_stats() const
{
	const uint32_t count = _component_states_count.load();

	if (count == 0) {
		return;
	}

	vyr_printf("\tReceived Messages:\n");
	const uint32_t now_ms = static_cast<uint32_t>(hrt_absolute_time() / 1000);

	for (uint32_t i = 0; i < count && i < static_cast<uint32_t>(kMaxRemoteComponents); i++) {
		const ComponentState &state = _component_states[i];

		if (state.received_messages == 0) {
			continue;
		}

		vyr_printf("\t  sysid:%3u, compid:%3u, Total: %lu (lost: %lu)\n", state.system_id, state.component_id,
			   static_cast<unsigned long>(state.received_messages), static_cast<unsigned long>(state.missed_messages));

		if (_message_statistics_enabled.load() && _received_msg_stats != nullptr) {
			for (int j = 0; j < kMaxMessageStats; j++) {
				const ReceivedMessageStats &s = _received_msg_stats[j];

				// Lists only ids heard from this component within the last 10 s; older entries
				// stay in the table.
				if (s.last_time_received_ms != 0 && s.system_id == state.system_id && s.component_id == state.component_id
				    && now_ms - s.last_time_received_ms < 10000) {
					vyr_printf("\t    msgid:%5u, Rate:%5.1f Hz, last %.2fs ago\n", s.msg_id, static_cast<double>(s.avg_rate_hz),
						   static_cast<double>(now_ms - s.last_time_received_ms) / 1000.0);
				}
			}
		}
	}
}

// ---- heartbeats ----

void MavlinkReceiver::handle_message_heartbeat(const mavlink_message_t *msg)
{
	// The telemetry status keeps peer flags for at most 10 links.
	if (_mavlink.get_channel() >= 10) {
		return;
	}

	mavlink_heartbeat_t hb;
	mavlink_msg_heartbeat_decode(msg, &hb);
	const bool same_system = msg->sysid == mavlink_system.sysid;

	// Ground stations are accepted from any system id, since they usually have one of their own;
	// every other type must share this vehicle's id.
	if (!same_system && hb.type != MAV_TYPE_GCS) {
		return; // other vehicles' parts are none of this link's peers
	}

	const hrt_abstime now = hrt_absolute_time();
	telemetry_status_s &tstatus = _mavlink.telemetry_status();

	switch (hb.type) {
	case MAV_TYPE_ANTENNA_TRACKER: _heartbeat_type_antenna_tracker = now; break;

	case MAV_TYPE_GCS: _heartbeat_type_gcs = now; break;

	case MAV_TYPE_ONBOARD_CONTROLLER: _heartbeat_type_onboard_controller = now; break;

	case MAV_TYPE_GIMBAL: _heartbeat_type_gimbal = now; break;

	case MAV_TYPE_ADSB: _heartbeat_type_adsb = now; break;

	case MAV_TYPE_CAMERA: {
			_heartbeat_type_camera = now;
			camera_status_s camera{};
			camera.timestamp = now;
			camera.active_sys_id = msg->sysid;
			camera.active_comp_id = msg->compid;
			_camera_status_pub.publish(camera);
			break;
		}

	case MAV_TYPE_PARACHUTE:
		_heartbeat_type_parachute = now;
		// Standby and active both count as healthy. Only a heartbeat updates this value, so read
		// it together with the parachute's presence flag, which is the one that expires.
		tstatus.parachute_system_healthy = hb.system_status == MAV_STATE_STANDBY || hb.system_status == MAV_STATE_ACTIVE;
		break;

	case MAV_TYPE_ODID:
		_heartbeat_type_open_drone_id = now;
		tstatus.open_drone_id_system_healthy = hb.system_status == MAV_STATE_STANDBY
						       || hb.system_status == MAV_STATE_ACTIVE;
		break;

	default:
		break;
	}

	// Independent of the type above: one heartbeat can refresh both a type and a component time.
	switch (msg->compid) {
	case MAV_COMP_ID_TELEMETRY_RADIO: _heartbeat_component_telemetry_radio = now; break;

	case MAV_COMP_ID_LOG: _heartbeat_component_log = now; break;

	case MAV_COMP_ID_OSD: _heartbeat_component_osd = now; break;

	case MAV_COMP_ID_VISUAL_INERTIAL_ODOMETRY: _heartbeat_component_visual_inertial_odometry = now; break;

	case MAV_COMP_ID_PAIRING_MANAGER: _heartbeat_component_pairing_manager = now; break;

	case MAV_COMP_ID_UDP_BRIDGE: _heartbeat_component_udp_bridge = now; break;

	case MAV_COMP_ID_UART_BRIDGE: _heartbeat_component_uart_bridge = now; break;

	default:
		break;
	}

	// Forced, so a new peer shows at once instead of at the next periodic check.
	CheckHeartbeats(now, true);
}

// Turns the last-heard times into presence flags. Times never set are 0 and would pass as recent
// while the clock is below the timeout, hence the early return, which holds for forced calls too.
// Unforced calls from run() exist to let flags expire when no heartbeat arrives.
void MavlinkReceiver::CheckHeartbeats(hrt_abstime now, bool force)
{
	// Nothing can have been heard in the first moments after boot.
	if (now <= kHeartbeatTimeout) {
		return;
	}

	if (!force && now - _last_heartbeat_check < kHeartbeatCheckInterval) {
		return;
	}

	// A peer last heard at 10 s is present up to and including 12.5 s. With checks 1.25 s apart,
	// its flag drops at about 13.75 s at the latest, plus any delay in the loop.
	const auto current = [now](hrt_abstime t) { return now <= t + kHeartbeatTimeout; };
	telemetry_status_s &tstatus = _mavlink.telemetry_status();
	tstatus.heartbeat_type_antenna_tracker = current(_heartbeat_type_antenna_tracker);
	tstatus.heartbeat_type_gcs = current(_heartbeat_type_gcs);
	tstatus.heartbeat_type_onboard_controller = current(_heartbeat_type_onboard_controller);
	tstatus.heartbeat_type_gimbal = current(_heartbeat_type_gimbal);
	tstatus.heartbeat_type_adsb = current(_heartbeat_type_adsb);
	tstatus.heartbeat_type_camera = current(_heartbeat_type_camera);
	tstatus.heartbeat_type_parachute = current(_heartbeat_type_parachute);
	tstatus.heartbeat_type_open_drone_id = current(_heartbeat_type_open_drone_id);
	tstatus.heartbeat_component_telemetry_radio = current(_heartbeat_component_telemetry_radio);
	tstatus.heartbeat_component_log = current(_heartbeat_component_log);
	tstatus.heartbeat_component_osd = current(_heartbeat_component_osd);
	tstatus.heartbeat_component_vio = current(_heartbeat_component_visual_inertial_odometry);
	tstatus.heartbeat_component_pairing_manager = current(_heartbeat_component_pairing_manager);
	tstatus.heartbeat_component_udp_bridge = current(_heartbeat_component_udp_bridge);
	tstatus.heartbeat_component_uart_bridge = current(_heartbeat_component_uart_bridge);
	_mavlink.telemetry_status_updated();
	_last_heartbeat_check = now;
}
