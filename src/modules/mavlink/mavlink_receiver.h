/*
 * MavlinkReceiver: the receive side of one link (one per Mavlink instance, living as long as it).
 *
 * Its thread ("mavlink_rcv_if<N>") reads the link's port, parses MAVLink 1 and 2 frames on the
 * link's channel and hands every message to a handler chosen by message id, then to the link's
 * services and last to the link's forwarding. It keeps per-component reception counters (16
 * remote components), optional per-message rates (16 entries, switched on by the status
 * display), and tracks which kinds of peers are present by their heartbeats, writing the flags
 * into the link's telemetry status.
 *
 * Commands: COMMAND_LONG and COMMAND_INT become vehicle_command records (from_external set); the
 * commands the link serves itself (message requests and intervals, protocol and capability
 * requests) are answered on vehicle_command_ack, which the link sends as COMMAND_ACK. COMMAND_ACK
 * from other systems goes to the command sender and onto vehicle_command_ack (from_external set).
 *
 * Inputs (mavlink_receiver_inputs.cpp and the files it names): sticks and RC override,
 * offboard setpoints, external navigation and ranging, hardware-in-the-loop sensors, gimbal,
 * tunes and status texts, traffic and Remote ID, peripheral status, ping and debug values become
 * records on the bus; sensors fed over MAVLink carry device ids of bus type MAVLINK (bus = the
 * link's instance, address = the sender's system), the simulated ones of bus type SIMULATION.
 *
 * Services: mission, parameters, file transfer (links with FTP on), log download and time
 * synchronisation see every message and do their periodic work every 10 ms on this thread; the
 * remote shell's input (SERIAL_CONTROL), the log stream's acknowledgements (LOGGING_ACK) and the
 * events protocol's re-send requests (REQUEST_EVENT) are handed to the link's own services.
 *
 * Publishes: vehicle_command, vehicle_command_ack, camera_status, mavlink_log and the inputs'
 * topics.
 */
#pragma once

#include "mavlink_ftp.h"
#include "mavlink_log_handler.h"
#include "mavlink_mission.h"
#include "mavlink_parameters.h"
#include "mavlink_receiver_input_topics.h"
#include "mavlink_statustext_handler.h"
#include "mavlink_timesync.h"

#include <drivers/drv_hrt.h>
#include <lib/geo/MapProjection.hpp>
#include <lib/mavlink/mavlink.h>
#include <vEDO/Publication.hpp>
#include <vEDO/Subscription.hpp>
#include <vEDO/SubscriptionInterval.hpp>
#include <vEDO/topics/autotune_attitude_control_status.h>
#include <vEDO/topics/camera_status.h>
#include <vEDO/topics/parameter_update.h>
#include <vEDO/topics/vehicle_command.h>
#include <vEDO/topics/vehicle_command_ack.h>
#include <vEDO/topics/vehicle_status.h>
#include <vyr/tasks.h>
#include <vyr_common/atomic.h>
#include <vyr_platform_common/module_params.h>

#include <math.h>
#include <stdint.h>

class Mavlink;
class TunePublisher;
class VyrAccelerometer;
class VyrGyroscope;
class VyrMagnetometer;

class MavlinkReceiver : public ModuleParams
{
public:
	static constexpr int kMaxRemoteComponents = 16;
	static constexpr int kMaxMessageStats = 16;

	explicit MavlinkReceiver(Mavlink &parent);
	~MavlinkReceiver() override;

	MavlinkReceiver(const MavlinkReceiver &) = delete;
	MavlinkReceiver &operator=(const MavlinkReceiver &) = delete;

	/* Starts the receive thread (after the link's port is open). */
	void start();
	/* Asks the thread to end (it also ends on the link's exit request). */
	void request_stop() { _should_exit.store(true); }
	/* Ends the thread and waits for it. */
	void stop();

	/*
	 * Everything that happens to one parsed message: the switch to MAVLink 2 when a MAVLink 2
	 * frame arrives on a link that sends MAVLink 1, the handler of its id, the services, the
	 * link's forwarding, the component counters and the message statistics. Receive thread only.
	 */
	void process_message(const mavlink_message_t &msg);

	/* Whether the component was seen on this link: system 0 matches any component seen; component
	 * 0 matches any component of the system. Any thread. */
	bool component_was_seen(int system_id, int component_id) const;

	void enable_message_statistics() { _message_statistics_enabled.store(true); }
	void print_detailed_rx_stats() const;

	/* Heartbeat evaluation: after the first 2.5 s, at most every 1.25 s unless forced, each peer
	 * flag of the telemetry status = a heartbeat of that kind within the last 2.5 s. */
	void CheckHeartbeats(hrt_abstime now, bool force);

	// Values of the MAV_RESULT numbering, for answers.
	static constexpr uint8_t kAccepted = 0;
	static constexpr uint8_t kDenied = 2;
	static constexpr uint8_t kUnsupported = 3;
	static constexpr uint8_t kFailed = 4;
	static constexpr uint8_t kInProgress = 5;

private:
	struct ComponentState {
		uint32_t received_messages;
		uint32_t missed_messages;
		uint8_t system_id;
		uint8_t component_id;
		uint8_t last_sequence;
	};

	struct ReceivedMessageStats {
		float avg_rate_hz;
		uint32_t last_time_received_ms; // 0: slot free
		uint16_t msg_id;
		uint8_t system_id;
		uint8_t component_id;
	};

	static int thread_entry(int argc, char *argv[]);
	void run();

	void handle_message(const mavlink_message_t *msg);
	void handle_messages_in_gimbal_mode(const mavlink_message_t *msg);
	void pass_to_services(const mavlink_message_t *msg);
	bool parameter_service_open();
	/* The services' periodic work, every 10 ms. */
	void run_services();

	void handle_message_heartbeat(const mavlink_message_t *msg);
	void handle_message_command_long(const mavlink_message_t *msg);
	void handle_message_command_int(const mavlink_message_t *msg);
	void handle_message_command_both(const mavlink_message_t *msg, vehicle_command_s &command);
	void handle_message_command_ack(const mavlink_message_t *msg);
	void handle_message_set_mode(const mavlink_message_t *msg);

	bool evaluate_target_ok(uint32_t command, int target_system, int target_component) const;
	void acknowledge(uint8_t sysid, uint8_t compid, uint16_t command, uint8_t result, uint8_t progress = 0);
	uint8_t handle_request_message_command(uint16_t message_id, float param2 = 0.0f, float param3 = 0.0f,
					       float param4 = 0.0f, float param5 = 0.0f, float param6 = 0.0f,
					       float param7 = 0.0f);
	int set_message_interval(int msgId, float interval_us, float param3 = 0.0f, float param4 = 0.0f,
				 float param7 = 0.0f);
	void get_message_interval(int msgId);
	uint8_t handle_autotune_enable(uint8_t &progress);

	void update_rx_stats(const mavlink_message_t &msg);
	void update_message_statistics(const mavlink_message_t &msg);
	void update_parser_counters();

	vyr::atomic<bool> _should_exit{false};
	vyr_task_t _thread{-1};
	Mavlink &_mavlink;

	MavlinkMissionManager _mission_manager;
	MavlinkParametersManager _parameters_manager;
	MavlinkFTP _mavlink_ftp;
	MavlinkLogHandler _mavlink_log_handler;
	MavlinkTimesync _mavlink_timesync;

	mavlink_status_t _status{};
	mavlink_message_t _msg{};

	ComponentState _component_states[kMaxRemoteComponents] {};
	vyr::atomic<uint32_t> _component_states_count{0};
	bool _warned_component_states_full_once{false};

	vyr::atomic<bool> _message_statistics_enabled{false};
	ReceivedMessageStats *_received_msg_stats{nullptr};

	uint64_t _total_received_counter{0};
	uint64_t _total_lost_counter{0};

	uint8_t _mavlink_status_last_buffer_overrun{0};
	uint8_t _mavlink_status_last_parse_error{0};
	uint16_t _mavlink_status_last_packet_rx_drop_count{0};

	vEDO::Publication<vehicle_command_s> _cmd_pub{ORB_ID(vehicle_command)};
	vEDO::Publication<vehicle_command_ack_s> _cmd_ack_pub{ORB_ID(vehicle_command_ack)};
	vEDO::Publication<camera_status_s> _camera_status_pub{ORB_ID(camera_status)};

	vEDO::Subscription _vehicle_status_sub{ORB_ID(vehicle_status)};
	vEDO::Subscription _autotune_attitude_control_status_sub{ORB_ID(autotune_attitude_control_status)};
	vEDO::SubscriptionInterval _parameter_update_sub{ORB_ID(parameter_update), 1000000};

	hrt_abstime _last_heartbeat_check{0};

	hrt_abstime _heartbeat_type_antenna_tracker{0};
	hrt_abstime _heartbeat_type_gcs{0};
	hrt_abstime _heartbeat_type_onboard_controller{0};
	hrt_abstime _heartbeat_type_gimbal{0};
	hrt_abstime _heartbeat_type_adsb{0};
	hrt_abstime _heartbeat_type_camera{0};
	hrt_abstime _heartbeat_type_parachute{0};
	hrt_abstime _heartbeat_type_open_drone_id{0};

	hrt_abstime _heartbeat_component_telemetry_radio{0};
	hrt_abstime _heartbeat_component_log{0};
	hrt_abstime _heartbeat_component_osd{0};
	hrt_abstime _heartbeat_component_visual_inertial_odometry{0};
	hrt_abstime _heartbeat_component_pairing_manager{0};
	hrt_abstime _heartbeat_component_udp_bridge{0};
	hrt_abstime _heartbeat_component_uart_bridge{0};

	// ---- inputs: handlers of the messages that become records (mavlink_receiver_*.cpp) ----

	/* The handler of a message id of the normal modes' table besides the commands, heartbeats
	 * and services; false when the id has none. */
	bool handle_input_message(const mavlink_message_t *msg);
	/* The gimbal messages, handled in every mode. */
	bool handle_gimbal_message(const mavlink_message_t *msg);
	/* Device id of a sensor fed over this link by the sender's system. */
	uint32_t mavlink_device_id(uint8_t device_type, uint8_t sender_system) const;

	void handle_message_manual_control(const mavlink_message_t *msg);
	void handle_message_rc_channels_override(const mavlink_message_t *msg);

	bool setpoint_accepted(uint8_t target_system, uint8_t target_component) const;
	void handle_message_set_position_target_local_ned(const mavlink_message_t *msg);
	void handle_message_set_position_target_global_int(const mavlink_message_t *msg);
	void handle_message_set_attitude_target(const mavlink_message_t *msg);
	/* offboard_control_mode from the setpoint's levels in use, then the setpoint itself in the
	 * offboard navigation state. */
	void publish_position_setpoint(const trajectory_setpoint_s &setpoint);
	void fill_thrust(float *thrust_body, uint8_t vehicle_type, float thrust) const;

	void handle_message_odometry(const mavlink_message_t *msg);
	void handle_message_vision_position_estimate(const mavlink_message_t *msg);
	void handle_message_att_pos_mocap(const mavlink_message_t *msg);
	void handle_message_optical_flow_rad(const mavlink_message_t *msg);
	void handle_message_distance_sensor(const mavlink_message_t *msg);
	void handle_message_obstacle_distance(const mavlink_message_t *msg);
	void handle_message_landing_target(const mavlink_message_t *msg);
	void handle_message_set_gps_global_origin(const mavlink_message_t *msg);
	void publish_optical_flow(const mavlink_optical_flow_rad_t &flow, uint32_t device_id);

	void handle_message_hil_sensor(const mavlink_message_t *msg);
	void handle_message_hil_gps(const mavlink_message_t *msg);
	void handle_message_hil_state_quaternion(const mavlink_message_t *msg);
	void handle_message_hil_optical_flow(const mavlink_message_t *msg);
	void publish_hil_battery();

	void handle_message_gimbal_manager_set_attitude(const mavlink_message_t *msg);
	void handle_message_gimbal_manager_set_manual_control(const mavlink_message_t *msg);
	void handle_message_gimbal_device_information(const mavlink_message_t *msg);
	void handle_message_gimbal_device_attitude_status(const mavlink_message_t *msg);

	void handle_message_play_tune(const mavlink_message_t *msg);
	void handle_message_play_tune_v2(const mavlink_message_t *msg);
	void schedule_tune(const char *tune);
	void handle_message_statustext(const mavlink_message_t *msg);

	void handle_message_adsb_vehicle(const mavlink_message_t *msg);
	void handle_message_follow_target(const mavlink_message_t *msg);
	void handle_message_open_drone_id_operator_id(const mavlink_message_t *msg);
	void handle_message_open_drone_id_self_id(const mavlink_message_t *msg);
	void handle_message_open_drone_id_system(const mavlink_message_t *msg);

	void handle_message_radio_status(const mavlink_message_t *msg);
	void handle_message_ping(const mavlink_message_t *msg);
	void handle_message_battery_status(const mavlink_message_t *msg);
	void handle_message_cellular_status(const mavlink_message_t *msg);
	void handle_message_generator_status(const mavlink_message_t *msg);
	void handle_message_onboard_computer_status(const mavlink_message_t *msg);
	void handle_message_gps_rtcm_data(const mavlink_message_t *msg);
	void handle_message_tunnel(const mavlink_message_t *msg);
	void handle_message_named_value_float(const mavlink_message_t *msg);
	void handle_message_named_value_int(const mavlink_message_t *msg);
	void handle_message_debug(const mavlink_message_t *msg);
	void handle_message_debug_vect(const mavlink_message_t *msg);
	void handle_message_debug_float_array(const mavlink_message_t *msg);

	// The hand-offs to the link's services (mavlink_receiver_services.cpp).
	void handle_message_serial_control(const mavlink_message_t *msg);
	void handle_message_logging_ack(const mavlink_message_t *msg);
	void handle_message_request_event(const mavlink_message_t *msg);

	MavlinkStatustextHandler _mavlink_statustext_handler;
	TunePublisher *_tune_publisher{nullptr}; // created on the first tune

	// Simulated sensors (hardware in the loop), created on first use, and the simulated local frame.
	VyrAccelerometer *_vyr_accel{nullptr};
	VyrGyroscope *_vyr_gyro{nullptr};
	VyrMagnetometer *_vyr_mag{nullptr};
	float _global_local_alt0{NAN};
	MapProjection _global_local_proj_ref{};

	MavlinkInputPublications _input_pubs;

	vEDO::Subscription _home_position_sub{ORB_ID(home_position)};
	vEDO::Subscription _vehicle_attitude_sub{ORB_ID(vehicle_attitude)};
	vEDO::Subscription _vehicle_local_position_sub{ORB_ID(vehicle_local_position)};
	vEDO::Subscription _vehicle_global_position_sub{ORB_ID(vehicle_global_position)};

	DEFINE_PARAMETERS(
		(ParamFloat<vyr::params::BAT_CRIT_THR>) _param_bat_crit_thr,
		(ParamFloat<vyr::params::BAT_EMERGEN_THR>) _param_bat_emergen_thr,
		(ParamFloat<vyr::params::BAT_LOW_THR>) _param_bat_low_thr,
		(ParamInt<vyr::params::BAT1_N_CELLS>) _param_bat_cells_count,
		(ParamFloat<vyr::params::BAT1_V_CHARGED>) _param_bat_v_charged,
		(ParamFloat<vyr::params::BAT1_V_EMPTY>) _param_bat_v_empty
	)
};
