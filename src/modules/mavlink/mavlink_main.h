/*
 * Mavlink: one MAVLink link on one serial port (or the USB port).
 *
 * A link has its own task ("mavlink_if<N>") that sends the message streams of its mode
 * (mavlink_stream.h), answers the commands the modules address to other MAVLink components,
 * sends command acknowledgements, forwards messages queued by other links and publishes its
 * statistics on telemetry_status (one instance per link); and a receive thread (MavlinkReceiver,
 * "mavlink_rcv_if<N>") that parses what arrives and hands it on. At most 6 links run; the instance
 * id is the link's slot in the registry and its channel of the MAVLink library.
 *
 * Services of the link's task: the remote shell's output (MavlinkShell), the logger's live log
 * stream (MavlinkVOri, one in the system) and the events protocol (events::SendProtocol). The
 * first link registered copies the topic event into the event buffer that all links share.
 *
 * Reads: parameter_update, vehicle_command, vehicle_command_ack, vehicle_status,
 * gimbal_v1_command, event. Publishes: telemetry_status, vehicle_command_ack (IRIDIUM switching),
 * mavlink_log (operator texts).
 *
 * Transmit path: the library frames each message between mavlink_start_uart_send() and
 * mavlink_end_uart_send(), which reach send_start()/send_finish() of the channel's link. A
 * message goes out whole or not at all: when the port's free transmit room (FIONSPACE) is below
 * the frame's length the whole frame is dropped and counted, so a peer that stops reading never
 * blocks a link. The library's send functions return the result, so that a service whose reply
 * must not be lost (a parameter, a file transfer reply) keeps it and sends it again. Room checked
 * first is taken for sure under hold_tx(): the replies that wait for room (command
 * acknowledgements, shell output, log data, file transfer bursts) send under it.
 */
#pragma once

#include "mavlink_events.h"
#include "mavlink_receiver.h"
#include "mavlink_service_link.h"
#include "mavlink_stream.h"
#include "mavlink_stream_link.h"

#include <containers/List.hpp>
#include <drivers/drv_hrt.h>
#include <lib/mavlink/mavlink.h>
#include <lib/perf/perf_counter.h>
#include <lib/ringbuffer/VariableLengthRingbuffer.hpp>
#include <vEDO/Publication.hpp>
#include <vEDO/PublicationMulti.hpp>
#include <vEDO/Subscription.hpp>
#include <vEDO/SubscriptionInterval.hpp>
#include <vEDO/topics/parameter_update.h>
#include <vEDO/topics/radio_status.h>
#include <vEDO/topics/telemetry_status.h>
#include <vEDO/topics/vehicle_command.h>
#include <vEDO/topics/vehicle_command_ack.h>
#include <vEDO/topics/vehicle_status.h>
#include <vyr/sem.h>
#include <vyr_common/atomic.h>
#include <vyr_common/log.h>
#include <vyr_platform_common/module_params.h>

#include <stdint.h>

enum MAVLINK_MODE : uint8_t {
	MAVLINK_MODE_NORMAL = 0,
	MAVLINK_MODE_CUSTOM,
	MAVLINK_MODE_ONBOARD,
	MAVLINK_MODE_OSD,
	MAVLINK_MODE_MAGIC,
	MAVLINK_MODE_CONFIG,
	MAVLINK_MODE_IRIDIUM,
	MAVLINK_MODE_MINIMAL,
	MAVLINK_MODE_EXTVISION,
	MAVLINK_MODE_EXTVISIONMIN,
	MAVLINK_MODE_GIMBAL,
	MAVLINK_MODE_ONBOARD_LOW_BANDWIDTH,
	MAVLINK_MODE_UAVIONIX,
	MAVLINK_MODE_LOW_BANDWIDTH,
	MAVLINK_MODE_DISTANCE_SENSOR,
	MAVLINK_MODE_COUNT,
};

enum FLOW_CONTROL_MODE : uint8_t {
	FLOW_CONTROL_OFF = 0,
	FLOW_CONTROL_AUTO,
	FLOW_CONTROL_ON,
};

static constexpr int MAVLINK_MAX_INSTANCES = 6;
static constexpr unsigned MAVLINK_MIN_INTERVAL = 1500;  // shortest loop period (us)
static constexpr unsigned MAVLINK_MAX_INTERVAL = 10000; // longest loop period (us)

// The registry of running links: slot = instance id = channel. Guarded by mavlink_module_mutex.
extern Mavlink *mavlink_module_instances[MAVLINK_MAX_INSTANCES];
extern vyr_mutex_t mavlink_module_mutex;
// Guards Mavlink::_event_buffer (its creation, filling and destruction).
extern vyr_mutex_t mavlink_event_buffer_mutex;

class MavlinkShell;
class MavlinkVOri;

class Mavlink final : public ModuleParams, public MavlinkServiceLink, public MavlinkStreamLink
{
public:
	Mavlink();
	~Mavlink() override;

	Mavlink(const Mavlink &) = delete;
	Mavlink &operator=(const Mavlink &) = delete;

	// ---- shell verbs (the shell's task) ----

	/* Starts a link task with the options of `mavlink start` (argv: the options, null-terminated);
	 * 0 once it registered, 1 when 6 links run, -1 when the task ended without registering (bad
	 * options, device in use ...). */
	static int start(int argc, char *argv[]);
	/* `mavlink stop-all`. */
	static int destroy_all_instances();
	/* `mavlink stop -d <device>`. */
	static int stop_command(int argc, char *argv[]);
	/* `mavlink stream -d <device> -s <name> [-r <rate>]`. */
	static int stream_command(int argc, char *argv[]);
	/* `mavlink status [streams]`: 1 when no link runs. */
	static int get_status_all_instances(bool show_streams_status);

	// ---- the registry ----

	static Mavlink *get_instance_for_device(const char *device_name);
	static bool serial_instance_exists(const char *device_name, const Mavlink *self);
	static int instance_count();
	/* Whether another link's receiver has seen the component (system 0: any component; component
	 * 0: any component of the system). */
	static bool component_was_seen(int system_id, int component_id, const Mavlink &self);
	/* Queues the message on every other forwarding link whose receiver has seen its target. */
	static void forward_message(const mavlink_message_t *msg, const Mavlink *self);

	/* The receiver hands every parsed message here: forwarding. */
	void handle_message(const mavlink_message_t *msg);

	// ---- transmit path (any thread that sends on this link) ----

	void send_start(int length);
	void send_bytes(const uint8_t *buf, unsigned packet_len);
	/* Writes the staged frame: 0, or the negated errno of a frame dropped whole (-ENOSPC no room
	 * at its start, -EBUSY while the radio is configured, -EIO a failed write). */
	int send_finish();
	/* Free room of the port's transmit queue in bytes (0 when it cannot be read). */
	unsigned get_free_tx_buf() override;
	/* When the port takes at least `room` bytes now: holds the link's transmit path for the
	 * calling thread (other threads' messages wait) until release_tx(), so that room stays for
	 * this thread's messages; true. Else false and nothing held. Not nested. */
	bool hold_tx(unsigned room);
	void release_tx();

	// ---- operations of the services and streams ----

	/* Operator text on mavlink_log (severity info / critical) and a console line (INFO / WARN). */
	void send_statustext_info(const char *string);
	void send_statustext_critical(const char *string);
	/* AUTOPILOT_VERSION; false (nothing sent) without a vehicle_status record. */
	bool send_autopilot_capabilities() override;
	void send_protocol_version() override;

	/* The receiver's RADIO_STATUS hand-over: software throttling of the rate multiplier. */
	void update_radio_status(const radio_status_s &radio_status);
	void set_hil_enabled(bool hil_enabled);
	void request_stop();

	/* Stream configuration (link task only): rate in Hz, < 0 unlimited, 0 disabled/removed. */
	int configure_stream(const char *stream_name, float rate);
	/* From other threads: waits until the link task took the request. rate < -1.5: default. */
	void configure_stream_threadsafe(const char *stream_name, float rate);
	/*
	 * From the receive thread (REQUEST_MESSAGE): sends the message once, on this thread, through
	 * the first stream of the list with that id (having the link task create the stream disabled
	 * when there is none). A MAV_RESULT: accepted when sent, denied when not (no stream kind for
	 * the id, no data, or the link stopping).
	 */
	uint8_t request_stream_message(uint16_t msg_id, float param2, float param3, float param4, float param5,
				       float param6, float param7);
	/* The current interval (us) of the link's stream with that id, -1 when it has none. */
	int32_t stream_interval(uint16_t msg_id);
	/* The mode's default of one stream, or of all when stream_name is null; -1 for a bad mode. */
	int configure_streams_to_default(const char *stream_name = nullptr);

	/* Sets the data rate (bytes/s) and the loop period that follows from it. */
	void set_data_rate(int datarate);
	MAVLINK_MODE get_mode() const { return _mode; }
	int get_instance_id() const { return _instance_id; }
	int get_protocol_version() const { return _protocol_version; }
	void set_protocol_version(int version);
	bool get_forwarding_on() const { return _forwarding_on; }
	bool ftp_enabled() const { return _ftp_on; }
	bool get_hil_enabled() const { return _hil_enabled; }
	bool is_usb_uart() const { return _is_usb_uart; }
	bool radio_status_critical() const { return _radio_status_critical; }
	bool hash_check_enabled() const { return _param_mav_hash_chk_en.get(); }
	/* Set by the receive thread while the parameter service sends (its last PARAM_VALUE is less
	 * than 2 s old): a LOW_BANDWIDTH link then holds its streams back. */
	void set_sending_parameters(bool sending) { _sending_parameters.store(sending); }
	const char *get_device_name() const { return _device_name; }
	int get_uart_fd() const { return _uart_fd; }
	bool should_exit() const { return _task_should_exit.load(); }
	bool running() const { return _task_running.load(); }
	int32_t param_mav_type() const override { return _param_mav_type.get(); }
	// The UAVIONIX streams' parameters are updated with the link's.
	ModuleParams *parameters_parent() override { return this; }
	int32_t param_sys_hitl() const { return _param_sys_hitl.get(); }
	bool param_sys_failure_en() const { return _param_sys_failure_en.get(); }
	bool param_use_hil_gps() const { return _param_mav_usehilgps.get(); }
	int32_t param_radio_timeout() const { return _param_mav_radio_tout.get(); }

	// The receive thread counts into the statistics; the streams only read them.
	using MavlinkStreamLink::telemetry_status;
	telemetry_status_s &telemetry_status() { return _tstatus; }

	// ---- what the services see of the link ----
	mavlink_channel_t service_channel() const override { return _channel; }
	unsigned service_free_tx_buf() override { return get_free_tx_buf(); }
	/* What the streams send in 20 ms (two service periods) at the data rate, at least one whole
	 * frame. */
	unsigned service_stream_reserve() const override;
	bool service_hold_tx(unsigned room) override { return hold_tx(room); }
	void service_release_tx() override { release_tx(); }
	int service_data_rate() const override { return _datarate; }
	bool service_iridium_mode() const override { return _mode == MAVLINK_MODE_IRIDIUM; }

	// ---- the link's own services ----

	/* The remote shell, started on first use (null when it cannot start). close_shell() destroys
	 * it. Both with shell_mutex() held. */
	MavlinkShell *get_shell();
	void close_shell();
	vyr_mutex_t &shell_mutex() { return _mavlink_shell_mutex; }
	/* LOGGING_START from sysid/compid (receive thread): the log stream on this link, unless it
	 * or another link streams already. */
	void try_start_vori_streaming(uint8_t sysid, uint8_t compid);
	/* The events protocol while the link's task runs (null otherwise). */
	events::SendProtocol *events_protocol() { return _events.load(); }
	/* The buffer of the events all links send; null before the first start and after stop-all. */
	static events::EventBuffer *event_buffer() { return _event_buffer; }

	/* The answers to this link's pings, kept by the receive thread (times in ms). */
	struct PingStatistics {
		uint64_t last_ping_time;
		uint32_t last_ping_seq;
		uint32_t dropped_packets;
		float last_rtt;
		float mean_rtt;
		float max_rtt;
		float min_rtt;
	};
	PingStatistics &ping_statistics() { return _ping_stats; }
	void telemetry_status_updated() { _tstatus_updated.store(true); }
	radio_status_s get_radio_status();
	/* Bytes received in the current statistics window (the receive thread adds them). */
	void count_rx_bytes(unsigned n) { _bytes_rx.fetch_add(n); }
	void set_has_received_messages(bool received) { _received_messages.store(received); }

	MavlinkReceiver &receiver() { return _receiver; }
	List<MavlinkStream *> &streams() { return _streams; }
	/* The first stream of the list that sends the message id, or null. */
	MavlinkStream *find_stream_by_id(uint16_t msg_id);

	/* The streams every link starts with (HEARTBEAT, STATUSTEXT and COMMAND_LONG unless the mode
	 * is IRIDIUM), then the mode's defaults. */
	void configure_initial_streams();
	void set_mode(MAVLINK_MODE mode) { _mode = mode; }

	/* The streams' part of one loop pass at time t: the rate multiplier, then every stream of
	 * the list in order. Link task only. */
	void update_streams(hrt_abstime t);

	/* Task body (`mavlink_main` entry): parses the options, runs the loop. 0 after a stop. */
	int task_main(int argc, char *argv[]);

	/* The loop period for a data rate in bytes/s: 10000000 / rate, clamped to 1500..10000 us. */
	static unsigned main_loop_delay_for(int datarate);

	static const char *mode_name(MAVLINK_MODE mode);

	// Shared by all links: the parameter service waits for boot to complete.
	static vyr::atomic<bool> _boot_complete;
	static hrt_abstime _first_start_time;

	/* The command's usage text. */
	static void usage();

private:
	friend class MavlinkReceiver;

	/* The steps of task_main. */
	int parse_options(int argc, char *argv[], int &baudrate, int &datarate, FLOW_CONTROL_MODE &flow_control);
	/* What the options left open: the USB port's rates and services, the normal mode, a data
	 * rate from the baud rate (at most 10 MB/s). */
	void apply_option_defaults(int &baudrate, int &datarate);
	/* Rates, transmit state, first streams and forwarding buffer, before the link registers. */
	void set_up_link(int baudrate, int datarate);
	/* Opens the port, three attempts 1 s apart (fewer when stopped meanwhile): 0, or -EIO. */
	int open_port(FLOW_CONTROL_MODE flow_control);
	/* One pass of the loop while the link may not transmit: the streams' statistics and the
	 * commands. */
	void run_silent_pass();
	/* One pass of the loop: parameters, commands, services, streams, events, forwarding, rates
	 * and statistics. */
	void run_pass(events::SendProtocol &events_protocol);
	/* After the loop: the services, the streams and the port, in an order that lets the
	 * receive thread end. */
	void shut_down_link();
	int set_instance_id();
	void mavlink_update_parameters();
	int mavlink_open_uart(int baudrate, const char *uart_name, FLOW_CONTROL_MODE flow_control);
	int enable_flow_control(FLOW_CONTROL_MODE mode);
	void update_rate_mult();
	void check_requested_subscriptions();
	void configure_sik_radio();
	void handleStatus();
	void handleCommands();
	void handleAndGetCurrentCommandAck();
	void pop_forwarded_message();
	void update_rates(hrt_abstime t);
	void publish_telemetry_status(hrt_abstime t);
	void display_status();
	void display_status_streams();
	void close_uart();
	void destroy_streams();
	void handle_shell_output();
	void update_vori_stream(hrt_abstime t);
	void stop_vori_stream();
	void copy_events();
	/* Creates the shared event buffer when it does not exist: 0, or -ENOMEM / the init error. */
	static int create_event_buffer();
	static void destroy_event_buffer();

	static int task_entry(int argc, char *argv[]);
	// Serialises the shell verbs that create and destroy links.
	static vyr_mutex_t _lifecycle_mutex;

	char _device_name[32] {"/dev/ttyS1"};
	MavlinkReceiver _receiver;

	int _instance_id{-1};
	int _task_id{-1};

	vyr::atomic<bool> _task_should_exit{false};
	vyr::atomic<bool> _task_running{false};
	bool _transmitting_enabled{true};
	bool _transmitting_enabled_commanded{false};
	bool _first_heartbeat_sent{false};

	orb_advert_t _mavlink_log_pub{nullptr};
	vEDO::Publication<vehicle_command_ack_s> _vehicle_command_ack_pub{ORB_ID(vehicle_command_ack)};
	vEDO::PublicationMulti<telemetry_status_s> _telemetry_status_pub{ORB_ID(telemetry_status)};

	vEDO::SubscriptionInterval _parameter_update_sub{ORB_ID(parameter_update), 1000000};
	vEDO::Subscription _vehicle_command_sub{ORB_ID(vehicle_command)};
	vEDO::Subscription _vehicle_command_ack_sub{ORB_ID(vehicle_command_ack)};
	vEDO::Subscription _vehicle_status_sub{ORB_ID(vehicle_status)};
	// The capabilities only look for a status; reading it through the status handling's own
	// subscription would take a new record (hardware in the loop switched on) away from it.
	vEDO::Subscription _capabilities_status_sub{ORB_ID(vehicle_status)};
	vEDO::Subscription _gimbal_v1_command_sub{ORB_ID(gimbal_v1_command)};
	vEDO::Subscription _event_sub{ORB_ID(event)};

	static events::EventBuffer *_event_buffer;
	// What copying the event topic has skipped; goes with the duty from link to link.
	static events::EventCopier _event_copier;
	vyr::atomic<bool> _should_check_events{false};
	vyr::atomic<events::SendProtocol *> _events{nullptr};

	MavlinkShell *_mavlink_shell{nullptr};
	vyr_mutex_t _mavlink_shell_mutex;
	vyr::atomic<MavlinkVOri *> _mavlink_vori{nullptr};

	bool _hil_enabled{false};
	bool _is_usb_uart{false};
	bool _wait_to_transmit{false};
	vyr::atomic<bool> _received_messages{false};
	vyr::atomic<bool> _sending_parameters{false};
	vyr::atomic<bool> _configuring_radio{false}; // every frame is dropped meanwhile

	List<MavlinkStream *> _streams;

	MAVLINK_MODE _mode{MAVLINK_MODE_NORMAL};
	bool _forwarding_on{false};
	bool _ftp_on{false};
	bool _use_software_mav_throttling{false};

	int _uart_fd{-1};
	int _baudrate{57600};
	float _high_latency_freq{0.015f};

	bool _radio_status_available{false};
	bool _radio_status_critical{false};
	float _radio_status_mult{1.0f};

	// One-slot mailbox of the stream configurations other threads ask of the link task: the
	// requester's record (on its stack; it waits until the link task has carried it out and
	// cleared the slot). The stream list is changed by the link task alone.
	struct StreamRequest {
		const char *name;
		float rate; // < -1.5: the mode's default
	};
	vyr::atomic<StreamRequest *> _subscribe_to_stream{nullptr};
	/* Posts the request and waits until it was carried out; false when the link stopped first. */
	bool post_request(StreamRequest &request);
	void carry_out(const StreamRequest &request);
	/* At the end of the link task's loop: carries out a request still posted and closes the slot,
	 * so none is posted afterwards and no requester waits for a loop that has ended. */
	void close_mailbox();

	FLOW_CONTROL_MODE _flow_control_mode{FLOW_CONTROL_OFF};

	hrt_abstime _last_write_success_time{0};
	hrt_abstime _last_write_try_time{0};
	hrt_abstime _mavlink_start_time{0};

	int _protocol_version{2};

	vyr::atomic<uint32_t> _bytes_tx{0};
	vyr::atomic<uint32_t> _bytes_txerr{0};
	vyr::atomic<uint32_t> _bytes_rx{0};
	hrt_abstime _bytes_timestamp{0};
	hrt_abstime _last_telemetry_status_publish{0};

	// One framed message being staged between send_start() and send_finish().
	uint8_t _buf[MAVLINK_MAX_PACKET_LEN] {};
	unsigned _buf_fill{0};
	int _tx_error{0}; // why the staged frame is dropped (0: it is written)

	radio_status_s _rstatus{};
	PingStatistics _ping_stats{};
	vyr::atomic<bool> _tstatus_updated{false};

	// Messages other links queued for forwarding through this one (forwarding links only).
	vyr_mutex_t _message_buffer_mutex;
	VariableLengthRingbuffer _message_buffer;
	bool _message_buffer_allocated{false};

	// Held by the link task while it changes the stream list or an interval, and by the threads
	// reading the list (a status printout, requests).
	vyr_mutex_t _streams_mutex;
	vyr_mutex_t _radio_status_mutex;

	perf_counter_t _loop_perf{nullptr};
	perf_counter_t _loop_interval_perf{nullptr};
	perf_counter_t _send_byte_error_perf{nullptr};
	perf_counter_t _forwarding_error_perf{nullptr};

	DEFINE_PARAMETERS(
		(ParamInt<vyr::params::MAV_SYS_ID>) _param_mav_sys_id,
		(ParamInt<vyr::params::MAV_COMP_ID>) _param_mav_comp_id,
		(ParamInt<vyr::params::MAV_PROTO_VER>) _param_mav_proto_ver,
		(ParamInt<vyr::params::MAV_SIK_RADIO_ID>) _param_sik_radio_id,
		(ParamInt<vyr::params::MAV_TYPE>) _param_mav_type,
		(ParamBool<vyr::params::MAV_USEHILGPS>) _param_mav_usehilgps,
		(ParamBool<vyr::params::MAV_FWDEXTSP>) _param_mav_fwdextsp,
		(ParamBool<vyr::params::MAV_HASH_CHK_EN>) _param_mav_hash_chk_en,
		(ParamBool<vyr::params::MAV_HB_FORW_EN>) _param_mav_hb_forw_en,
		(ParamInt<vyr::params::MAV_RADIO_TOUT>) _param_mav_radio_tout,
		(ParamInt<vyr::params::SYS_HITL>) _param_sys_hitl,
		(ParamBool<vyr::params::SYS_FAILURE_EN>) _param_sys_failure_en
	)
};
