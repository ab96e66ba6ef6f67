// Small conversions of what peripherals on the link report (radio and cellular modems, generator,
// companion computer, smart battery), link-level ping, GNSS correction data, tunnelled payloads and
// the debug values developers send from a companion computer.
#define MODULE_NAME "mavlink"

#include "mavlink_main.h"
#include "mavlink_receiver.h"

#include <string.h>

namespace
{

// Tunnel payload type that is routed to the ESC passthrough topic instead of the general one.
constexpr uint16_t kTunnelEscPassthrough = 211;
// Marks a cell entry as not present; the first one ends the cell list.
constexpr uint16_t kCellUnused = UINT16_MAX;
constexpr int kMaxBatteryCells = 10;
constexpr int kMaxStatusChannel = 10; // the telemetry and radio records know this many links

// A debug name of at most 9 characters, terminated, from a 10-character field.
template<size_t N, size_t M>
void copy_name(char (&out)[N], const char (&in)[M])
{
	static_assert(N == 10 && M == 10, "debug names are 10 bytes");
	// The search stops after 9 characters, so a field that fills all 10 bytes without a terminator
	// is not read past its end: "abcdefghij" becomes "abcdefghi". Bytes behind the terminator are
	// left as they were, which is why callers zero the record first.
	const size_t n = strnlen(in, N - 1);
	memcpy(out, in, n);
	out[n] = '\0';
}

} // namespace

// The same record goes to the link object and to the topic. Channels outside the table are dropped
// before decoding, so such a link gets neither.
void MavlinkReceiver::handle_message_radio_status(const mavlink_message_t *msg)
{
	if (_mavlink.get_channel() >= kMaxStatusChannel) {
		return;
	}

	mavlink_radio_status_t in;
	mavlink_msg_radio_status_decode(msg, &in);

	radio_status_s status{};
	status.timestamp = hrt_absolute_time();
	status.rssi = in.rssi;
	status.remote_rssi = in.remrssi;
	status.txbuf = in.txbuf;
	status.noise = in.noise;
	status.remote_noise = in.remnoise;
	status.rxerrors = in.rxerrors;
	status.fix = in.fixed;
	_mavlink.update_radio_status(status);
	_input_pubs.radio_status.publish(status);
}

// Handles both halves of the exchange, told apart by the target: 0/0 is a request, our own system
// and component an answer. Pings addressed to others are ignored.
void MavlinkReceiver::handle_message_ping(const mavlink_message_t *msg)
{
	mavlink_ping_t ping;
	mavlink_msg_ping_decode(msg, &ping);

	if (ping.target_system == 0 && ping.target_component == 0) {
		// A request to everyone: answered at once to the sender.
		mavlink_ping_t answer{};
		// Time and sequence go back unchanged, so the requester can measure the round trip on its
		// own clock and no clock synchronisation is needed.
		answer.time_usec = ping.time_usec;
		answer.seq = ping.seq;
		answer.target_system = msg->sysid;
		answer.target_component = msg->compid;
		mavlink_msg_ping_send_struct(_mavlink.get_channel(), &answer);
		return;
	}

	if (ping.target_system != mavlink_system.sysid || ping.target_component != mavlink_system.compid) {
		return;
	}

	// An answer to one of this link's pings.
	const hrt_abstime now = hrt_absolute_time();
	// Both times are microseconds, so a difference of 15000 gives 15 ms. Converting before
	// subtracting keeps a send time later than now as a small negative value; the unsigned
	// difference would wrap to a huge one.
	const float rtt_ms = static_cast<float>(static_cast<double>(now) - static_cast<double>(ping.time_usec)) * 0.001f;
	Mavlink::PingStatistics &stats = _mavlink.ping_statistics();

	// A last sequence of 0 means no answer has been seen yet. If the first one carries 7, the last
	// is set to 6 and the step below adds 7 - 6 - 1 = 0 losses.
	if (stats.last_ping_seq == 0 && ping.seq != 0) {
		stats.last_ping_seq = ping.seq - 1; // the first answer counts nothing lost before it
	}

	// Counts the numbers skipped: 10 after 7 adds 2. A repeated or lower number is left out,
	// because the unsigned subtraction would wrap.
	if (stats.last_ping_seq < ping.seq) {
		stats.dropped_packets += ping.seq - stats.last_ping_seq - 1;
	}

	stats.last_ping_seq = ping.seq;
	stats.last_ping_time = now;
	stats.last_rtt = rtt_ms;
	// A running mean in which the newest sample weighs half: a mean of 10 ms followed by 20 ms
	// gives 15 ms. It needs no sample count.
	stats.mean_rtt = (rtt_ms + stats.mean_rtt) / 2.0f;
	stats.max_rtt = rtt_ms > stats.max_rtt ? rtt_ms : stats.max_rtt;
	// A minimum of 0 means unset, so the first positive round trip replaces it instead of losing
	// to it.
	stats.min_rtt = (stats.min_rtt > 0.0f && stats.min_rtt < rtt_ms) ? stats.min_rtt : rtt_ms;

	// The link's own statistics are updated on every channel; only the topic is limited to the
	// channels it has room for.
	if (_mavlink.get_channel() < kMaxStatusChannel) {
		ping_s out{};
		out.timestamp = now;
		out.ping_time = ping.time_usec;
		out.ping_sequence = ping.seq;
		out.dropped_packets = stats.dropped_packets;
		out.rtt_ms = rtt_ms;
		out.system_id = msg->sysid;
		out.component_id = msg->compid;
		_input_pubs.ping.publish(out);
	}
}

void MavlinkReceiver::handle_message_battery_status(const mavlink_message_t *msg)
{
	// A smart battery of this vehicle; our own reports coming back are not a battery.
	if (msg->sysid != mavlink_system.sysid || msg->compid == mavlink_system.compid) {
		return;
	}

	mavlink_battery_status_t in;
	mavlink_msg_battery_status_decode(msg, &in);

	battery_status_s battery{};
	battery.timestamp = hrt_absolute_time();
	int cells = 0;
	float voltage = 0.0f;

	// The bound is tested before the array is read, so a full set of 10 cells ends the loop
	// without reading an eleventh. Entries are millivolts: three cells of 4100 followed by the
	// unused mark give 12.3 V and a count of 3. Pack voltage is this sum, not a separate field.
	while (cells < kMaxBatteryCells && in.voltages[cells] != kCellUnused) {
		battery.voltage_cell_v[cells] = static_cast<float>(in.voltages[cells]) * 0.001f;
		voltage += battery.voltage_cell_v[cells];
		cells++;
	}

	battery.voltage_v = voltage;
	battery.cell_count = static_cast<uint8_t>(cells);
	// Current arrives in hundredths of an ampere, so 1250 becomes 12.5 A. The charge below is
	// already in mAh and is only converted to float.
	battery.current_a = static_cast<float>(in.current_battery) * 0.01f;
	// Percent becomes a fraction, 35 to 0.35, which is the scale the thresholds below are compared
	// on.
	battery.remaining = static_cast<float>(in.battery_remaining) * 0.01f;
	battery.discharged_mah = static_cast<float>(in.current_consumed);
	// Hundredths of a degree: 2550 becomes 25.5.
	battery.temperature = static_cast<float>(in.temperature) * 0.01f;
	battery.connected = true;

	// Tested from the most severe level down, and the order matters: a charge under the emergency
	// threshold is normally under the other two as well, so testing low first would hide the
	// graver warnings. With thresholds of 0.05, 0.07 and 0.15, a charge of 0.06 gives critical.
	if (battery.remaining < _param_bat_emergen_thr.get()) {
		battery.warning = battery_status_s::WARNING_EMERGENCY;

	} else if (battery.remaining < _param_bat_crit_thr.get()) {
		battery.warning = battery_status_s::WARNING_CRITICAL;

	} else if (battery.remaining < _param_bat_low_thr.get()) {
		battery.warning = battery_status_s::WARNING_LOW;

	} else {
		battery.warning = battery_status_s::WARNING_NONE;
	}

	_input_pubs.battery_status.publish(battery);
}

void MavlinkReceiver::handle_message_cellular_status(const mavlink_message_t *msg)
{
	mavlink_cellular_status_t in;
	mavlink_msg_cellular_status_decode(msg, &in);

	cellular_status_s out{};
	out.timestamp = hrt_absolute_time();
	out.status = in.status;
	out.failure_reason = in.failure_reason;
	out.type = in.type;
	out.quality = in.quality;
	out.mcc = in.mcc;
	out.mnc = in.mnc;
	out.lac = in.lac;
	_input_pubs.cellular_status.publish(out);
}

// Values are copied without scaling, so the topic carries the units of the MAVLink message. Only
// the timestamp is local, taken on receipt.
void MavlinkReceiver::handle_message_generator_status(const mavlink_message_t *msg)
{
	mavlink_generator_status_t in;
	mavlink_msg_generator_status_decode(msg, &in);

	generator_status_s out{};
	out.timestamp = hrt_absolute_time();
	out.status = in.status;
	out.generator_speed = in.generator_speed;
	out.battery_current = in.battery_current;
	out.load_current = in.load_current;
	out.power_generated = in.power_generated;
	out.bus_voltage = in.bus_voltage;
	out.rectifier_temperature = in.rectifier_temperature;
	out.bat_current_setpoint = in.bat_current_setpoint;
	out.generator_temperature = in.generator_temperature;
	out.runtime = in.runtime;
	out.time_until_maintenance = in.time_until_maintenance;
	_input_pubs.generator_status.publish(out);
}

void MavlinkReceiver::handle_message_onboard_computer_status(const mavlink_message_t *msg)
{
	mavlink_onboard_computer_status_t in;
	mavlink_msg_onboard_computer_status_decode(msg, &in);

	onboard_computer_status_s out{};
	out.timestamp = hrt_absolute_time();
	out.uptime = in.uptime;
	out.type = in.type;
	// Each copy takes its size from the destination array, so the message array must be at least
	// as long. Keep this in mind when changing either definition.
	memcpy(out.cpu_cores, in.cpu_cores, sizeof(out.cpu_cores));
	memcpy(out.cpu_combined, in.cpu_combined, sizeof(out.cpu_combined));
	memcpy(out.gpu_cores, in.gpu_cores, sizeof(out.gpu_cores));
	memcpy(out.gpu_combined, in.gpu_combined, sizeof(out.gpu_combined));
	out.temperature_board = in.temperature_board;
	memcpy(out.temperature_core, in.temperature_core, sizeof(out.temperature_core));
	memcpy(out.fan_speed, in.fan_speed, sizeof(out.fan_speed));
	out.ram_usage = in.ram_usage;
	out.ram_total = in.ram_total;
	memcpy(out.storage_type, in.storage_type, sizeof(out.storage_type));
	memcpy(out.storage_usage, in.storage_usage, sizeof(out.storage_usage));
	memcpy(out.storage_total, in.storage_total, sizeof(out.storage_total));
	memcpy(out.link_type, in.link_type, sizeof(out.link_type));
	memcpy(out.link_tx_rate, in.link_tx_rate, sizeof(out.link_tx_rate));
	memcpy(out.link_rx_rate, in.link_rx_rate, sizeof(out.link_rx_rate));
	memcpy(out.link_tx_max, in.link_tx_max, sizeof(out.link_tx_max));
	memcpy(out.link_rx_max, in.link_rx_max, sizeof(out.link_rx_max));
	// Stops the build if the two definitions of this array drift apart in size.
	static_assert(sizeof(out.link_rx_max) == sizeof(in.link_rx_max), "array sizes");
	_input_pubs.onboard_computer_status.publish(out);
}

void MavlinkReceiver::handle_message_gps_rtcm_data(const mavlink_message_t *msg)
{
	mavlink_gps_rtcm_data_t in;
	mavlink_msg_gps_rtcm_data_decode(msg, &in);

	// One record per message; the GNSS driver writes the fragments in the order they come.
	gps_inject_data_s out{};
	out.timestamp = hrt_absolute_time();
	out.device_id = 0;
	// The length comes from the sender and is capped at the message's data array before it sizes
	// the copy: a claimed 250 bytes becomes 180.
	out.len = in.len < sizeof(in.data) ? in.len : sizeof(in.data);
	// The flags are passed on as they came; fragments are not reassembled here.
	out.flags = in.flags;
	memcpy(out.data, in.data, out.len);
	_input_pubs.gps_inject_data.publish(out);
}

void MavlinkReceiver::handle_message_tunnel(const mavlink_message_t *msg)
{
	mavlink_tunnel_t in;
	mavlink_msg_tunnel_decode(msg, &in);

	mavlink_tunnel_s out{};
	out.timestamp = hrt_absolute_time();
	out.payload_type = in.payload_type;
	out.target_system = in.target_system;
	out.target_component = in.target_component;
	// The stated length is capped, but the copy below takes the whole array. Subscribers must go
	// by payload_length, as bytes beyond it carry no payload.
	out.payload_length = in.payload_length < sizeof(out.payload) ? in.payload_length : sizeof(out.payload);
	static_assert(sizeof(out.payload) == sizeof(in.payload), "payload sizes");
	memcpy(out.payload, in.payload, sizeof(out.payload));

	// Each payload goes to exactly one topic, so a subscriber to the general tunnel topic does not
	// see ESC passthrough data.
	if (in.payload_type == kTunnelEscPassthrough) {
		_input_pubs.esc_serial_passthru.publish(out);

	} else {
		_input_pubs.mavlink_tunnel.publish(out);
	}
}

void MavlinkReceiver::handle_message_named_value_float(const mavlink_message_t *msg)
{
	mavlink_named_value_float_t in;
	mavlink_msg_named_value_float_decode(msg, &in);

	debug_key_value_s out{};
	// Receipt time on our clock; the sender's own time field is not forwarded.
	out.timestamp = hrt_absolute_time();
	copy_name(out.key, in.name);
	out.value = in.value;
	_input_pubs.debug_key_value.publish(out);
}

void MavlinkReceiver::handle_message_named_value_int(const mavlink_message_t *msg)
{
	mavlink_named_value_int_t in;
	mavlink_msg_named_value_int_decode(msg, &in);

	debug_key_value_s out{};
	out.timestamp = hrt_absolute_time();
	copy_name(out.key, in.name);
	// Integers share the topic of the float message, so large values lose precision: a float is
	// exact only up to 16777216, and 16777217 arrives as 16777216.
	out.value = static_cast<float>(in.value);
	_input_pubs.debug_key_value.publish(out);
}

void MavlinkReceiver::handle_message_debug(const mavlink_message_t *msg)
{
	mavlink_debug_t in;
	mavlink_msg_debug_decode(msg, &in);

	debug_value_s out{};
	out.timestamp = hrt_absolute_time();
	// The index is narrowed to a signed byte: values up to 127 are kept, while 200 appears as -56.
	out.ind = static_cast<int8_t>(in.ind);
	out.value = in.value;
	_input_pubs.debug_value.publish(out);
}

void MavlinkReceiver::handle_message_debug_vect(const mavlink_message_t *msg)
{
	mavlink_debug_vect_t in;
	mavlink_msg_debug_vect_decode(msg, &in);

	debug_vect_s out{};
	out.timestamp = hrt_absolute_time();
	copy_name(out.name, in.name);
	out.x = in.x;
	out.y = in.y;
	out.z = in.z;
	_input_pubs.debug_vect.publish(out);
}

void MavlinkReceiver::handle_message_debug_float_array(const mavlink_message_t *msg)
{
	mavlink_debug_float_array_t in;
	mavlink_msg_debug_float_array_decode(msg, &in);

	debug_array_s out{};
	out.timestamp = hrt_absolute_time();
	out.id = in.array_id;
	copy_name(out.name, in.name);
	// The copy is sized by the destination, so equal sizes are enforced at build time.
	static_assert(sizeof(out.data) == sizeof(in.data), "array sizes");
	memcpy(out.data, in.data, sizeof(out.data));
	_input_pubs.debug_array.publish(out);
}
