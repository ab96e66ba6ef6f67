/*
 * The flight controller's DroneCAN node (`uavcan` command).
 *
 * One UavcanNode owns the library node on FDCAN1 and every DroneCAN function of the system: its
 * identity and standard services, network time synchronisation, the monitoring of the other
 * nodes, their log messages, the forwarding of their parameters (uavcan_params.cpp), and the
 * places where the sensor bridges, actuator outputs, peripherals and servers attach.
 *
 * Runs as a work item on wq:uavcan, every 3 ms and at once after every CAN receive or
 * transmit-complete interrupt. Reads parameter_update, vehicle_command (storage command),
 * uavcan_parameter_request and actuator_armed (restart requests); publishes can_interface_status
 * (one instance per interface) and dronecan_node_status (one instance per node, at most 10),
 * both at most every 100 ms, uavcan_parameter_value and vehicle_command_ack. The ESC and servo
 * outputs (actuators/) run as work items of their own on the same queue; the peripheral senders
 * (peripherals/) run in the cycle.
 *
 * The node lock (node_mutex()) guards the library node and everything that uses it: the cycle
 * holds it while it runs, and so must every other thread that touches the node (output work
 * items, the shell's verbs). Every receive handler, timer and service answer runs inside the
 * cycle's processing step, under the lock.
 */
#pragma once

#include "actuators/esc.hpp"
#include "actuators/hardpoint.hpp"
#include "actuators/mixing_interface.hpp"
#include "actuators/servo.hpp"
#include "peripherals/arming.hpp"
#include "peripherals/beep.hpp"
#include "peripherals/remoteid.hpp"
#include "peripherals/rgbled.hpp"
#include "sensors/sensor_bridge.hpp"
#include "servers/uavcan_servers.hpp"

#include <containers/List.hpp>
#include <drivers/uavcan/stm32h7/can.hpp>
#include <drivers/uavcan/stm32h7/clock.hpp>
#include <lib/perf/perf_counter.h>
#include <lib/uavcan/firmware_support.hpp>
#include <lib/uavcan/node.hpp>
#include <lib/uavcan/protocol/global_time_sync_master.hpp>
#include <lib/uavcan/protocol/global_time_sync_slave.hpp>
#include <lib/uavcan/protocol/node_info_retriever.hpp>
#include <lib/uavcan/protocol/node_status_monitor.hpp>
#include <lib/uavcan/service_client.hpp>
#include <lib/uavcan/subscriber.hpp>
#include <uavcan/protocol/RestartNode.hpp>
#include <uavcan/protocol/debug/LogMessage.hpp>
#include <uavcan/protocol/param/ExecuteOpcode.hpp>
#include <uavcan/protocol/param/GetSet.hpp>
#include <vEDO/Publication.hpp>
#include <vEDO/PublicationMulti.hpp>
#include <vEDO/Subscription.hpp>
#include <vEDO/SubscriptionInterval.hpp>
#include <vEDO/topics/actuator_armed.h>
#include <vEDO/topics/can_interface_status.h>
#include <vEDO/topics/dronecan_node_status.h>
#include <vEDO/topics/parameter_update.h>
#include <vEDO/topics/uavcan_parameter_request.h>
#include <vEDO/topics/uavcan_parameter_value.h>
#include <vEDO/topics/vehicle_command.h>
#include <vEDO/topics/vehicle_command_ack.h>
#include <vyr/sem.h>
#include <vyr_common/atomic.h>
#include <vyr_common/workqueue/ScheduledWorkItem.hpp>
#include <vyr_platform_common/module_params.h>

#include <stdint.h>

/* Forwards the log messages of the other nodes to the console log, under the module name
 * "uavcan:<node id>:<source>" and at the message's level. */
class UavcanLogMessage
{
public:
	explicit UavcanLogMessage(uavcan::NodeCore &node) : _sub(node) {}

	/* Starts the subscriber; 0 or the library's negative result. */
	int init();

private:
	void handle(const uavcan::ReceivedDataStructure<uavcan::protocol::debug::LogMessage> &msg);

	uavcan::Subscriber<uavcan::protocol::debug::LogMessage> _sub;
};

class UavcanNode : public vyr::ScheduledWorkItem, public ModuleParams, private uavcan::RestartRequestHandler
{
public:
	static constexpr unsigned MaxBitRatePerSec = 1000000;
	static constexpr unsigned bitPerFrame = 148;
	static constexpr unsigned FramePerSecond = MaxBitRatePerSec / bitPerFrame;
	static constexpr unsigned FramePerMSecond = ((FramePerSecond / 1000) + 1);
	static constexpr unsigned ScheduleIntervalMs = 3;
	// Three cycles' worth of frames at the highest bit rate.
	static constexpr unsigned RxQueueLenPerIface = FramePerMSecond * ScheduleIntervalMs;

	static constexpr unsigned NodeStatusSlots = 10;
	static constexpr uint8_t NoNode = 128;   // result of the node id searches when none is left

	// The default node name the node reports in GetNodeInfo.
	static constexpr const char *DefaultNodeName = "org.vyr.morvet_h743";

	using CanHelper = uavcan_stm32h7::CanInitHelper<RxQueueLenPerIface>;

	/* Makes the CAN driver (on the first call ever) and the node, and schedules it. 0, or -1 with
	 * "Already started" when a node exists, or "Out of memory". The arguments are not used: the
	 * first cycle reads UAVCAN_NODE_ID and UAVCAN_BITRATE itself. */
	static int start(uint32_t node_id, uint32_t bitrate);

	/* The running node, or null. */
	static UavcanNode *instance() { return _instance; }

	/* Asks the cycle to detach, waits for it, then destroys everything (shell task). */
	~UavcanNode() override;

	uavcan::Node &get_node() { return _node; }
	vyr_mutex_t &node_mutex() { return _node_mutex; }
	uavcan::NodeInfoRetriever &node_info_retriever() { return _node_info_retriever; }

	/* The output modules (their objects live as long as the node). */
	UavcanMixingInterfaceESC &esc_output() { return _mixing_interface_esc; }
	UavcanMixingInterfaceServo &servo_output() { return _mixing_interface_servo; }
	const UavcanHardpointController &hardpoint_controller() const { return _hardpoint_controller; }

	/* The status report of the `status` verb. */
	void print_info();

	/* Returns idle reserved blocks of the pool to the heap, under the node lock. */
	void shrink();

	/* The bus services (UAVCAN_ENABLE > 1), or null. */
	const UavcanServers *servers() const { return _servers; }

	/* Makes every node be asked for its information again (at the next cycle). */
	void request_node_info_refresh() { _check_fw.store(true); }

	// Shell verbs (shell task). Each returns 0 or -1.
	int list_params(uint8_t remote_node_id);
	int get_param(uint8_t remote_node_id, const char *name);
	int set_param(uint8_t remote_node_id, const char *name, const char *value);
	int save_params(uint8_t remote_node_id);
	int reset_node(uint8_t remote_node_id);

private:
	UavcanNode(uavcan::CanDriver &can_driver, uavcan::SystemClock &system_clock);

	void Run() override;

	/* Initialises the node once the CAN driver is up (see the first cycle). The first negative
	 * result of a step ends it; what was set up stays. */
	int init(uavcan_stm32h7::BusEvent &bus_events);
	void fill_node_info();

	/* Starts time synchronisation and switches the node to operational; false when the slave
	 * could not start (the cycle tries again). */
	bool start_running();
	void time_sync_step(const uavcan::TimerEvent &event);

	void publish_can_interface_status(hrt_abstime now);
	void publish_node_statuses(hrt_abstime now);

	static void busevent_signal_trampoline();

	// uavcan::RestartRequestHandler
	bool handleRestartRequest(uavcan::NodeID request_source) override;

	// Remote parameters and the storage command (uavcan_params.cpp)
	void param_step();
	void storage_command_step();
	void handle_param_request(const uavcan_parameter_request_s &request);
	void param_count(uint8_t remote_node_id);
	void param_opcode(uint8_t remote_node_id);
	uint8_t get_next_active_node_id(uint8_t base);
	uint8_t get_next_dirty_node_id(uint8_t base);
	void set_node_params_dirty(uint8_t node_id) { _param_dirty_bitmap[node_id >> 5] |= 1U << (node_id & 31U); }
	void clear_node_params_dirty(uint8_t node_id) { _param_dirty_bitmap[node_id >> 5] &= ~(1U << (node_id & 31U)); }
	void cb_getset(const uavcan::ServiceCallResult<uavcan::protocol::param::GetSet> &result);
	void handle_count_answer(const uavcan::ServiceCallResult<uavcan::protocol::param::GetSet> &result);
	void cb_opcode(const uavcan::ServiceCallResult<uavcan::protocol::param::ExecuteOpcode> &result);
	void cb_restart(const uavcan::ServiceCallResult<uavcan::protocol::RestartNode> &result);
	void cb_getset_shell(const uavcan::ServiceCallResult<uavcan::protocol::param::GetSet> &result);
	int getset_exchange(uint8_t remote_node_id, const uavcan::protocol::param::GetSet::Request &request,
			    uavcan::protocol::param::GetSet::Response &response);
	template<typename S>
	bool shell_call(uint8_t remote_node_id, const typename S::Request &request,
			const typename uavcan::ServiceClient<S>::Callback &callback, int &send_result);

	uint32_t _output_count{0};

	static UavcanNode *_instance;

	uavcan_node::Allocator _pool_allocator;
	bool _node_init{false};
	uavcan::Node _node;
	vyr_mutex_t _node_mutex;

	UavcanLogMessage _log_message_controller;

	// Peripheral senders: library timers and handlers, in the cycle.
	UavcanArmingStatus _arming_status_controller;
	UavcanBeepController _beep_controller;

	// Outputs: each mixing interface is a work item of its own that drives its controller's
	// publisher under the node lock.
	UavcanEscController _esc_controller;
	UavcanMixingInterfaceESC _mixing_interface_esc;
	UavcanServoController _servo_controller;
	UavcanMixingInterfaceServo _mixing_interface_servo;
	UavcanHardpointController _hardpoint_controller;
	UavcanSafetyState _safety_state_controller;
	UavcanRemoteIDController _remoteid_controller;
	UavcanRGBController _rgbled_controller;

	uavcan::GlobalTimeSyncMaster _time_sync_master;
	uavcan::GlobalTimeSyncSlave _time_sync_slave;
	uavcan::NodeStatusMonitor _node_status_monitor;
	uavcan::NodeInfoRetriever _node_info_retriever;

	List<IUavcanSensorBridge *> _sensor_bridges;

	perf_counter_t _cycle_perf;
	perf_counter_t _interval_perf;

	uavcan::Timer _master_timer;

	bool _callback_success{false};
	uavcan::protocol::param::GetSet::Response *_setget_response{nullptr};

	vEDO::SubscriptionInterval _parameter_update_sub{ORB_ID(parameter_update), 1000000};
	vEDO::Subscription _vcmd_sub{ORB_ID(vehicle_command)};
	vEDO::Subscription _param_request_sub{ORB_ID(uavcan_parameter_request)};
	vEDO::Subscription _armed_sub{ORB_ID(actuator_armed)};
	vEDO::Publication<uavcan_parameter_value_s> _param_response_pub{ORB_ID(uavcan_parameter_value)};
	vEDO::Publication<vehicle_command_ack_s> _command_ack_pub{ORB_ID(vehicle_command_ack)};

	// One instance per CAN interface, and one per node reported.
	struct CanStatusPublication : vEDO::PublicationMulti<can_interface_status_s> {
		CanStatusPublication() : PublicationMulti(ORB_ID(can_interface_status)) {}
	};
	struct NodeStatusPublication : vEDO::PublicationMulti<dronecan_node_status_s> {
		NodeStatusPublication() : PublicationMulti(ORB_ID(dronecan_node_status)) {}
	};
	CanStatusPublication _can_status_pub_handles[1];
	NodeStatusPublication _node_status_pub_handles[NodeStatusSlots];
	uint8_t _node_status_vedo_index_map[NodeStatusSlots] {};

	hrt_abstime _last_can_status_pub{0};
	hrt_abstime _last_node_status_pub{0};

	uint8_t _param_counts[128] {};
	bool _count_in_progress{false};
	uint8_t _count_index{0};
	bool _param_in_progress{false};
	// Index reported with the next answer: the request's own index (-1 for a read by name, so
	// that the ground station's side can match the answer), or the running list's position.
	int16_t _param_index{0};
	bool _param_list_in_progress{false};
	bool _param_list_all_nodes{false};
	uint8_t _param_list_node_id{1};
	uint32_t _param_dirty_bitmap[4] {};
	uint8_t _param_save_opcode{0};
	bool _cmd_in_progress{false};
	// A request that only started the node's parameter count: carried out once the count ends.
	uavcan_parameter_request_s _deferred_request{};
	bool _deferred_request_valid{false};

	uavcan::ServiceClient<uavcan::protocol::param::GetSet> _param_getset_client;
	uavcan::ServiceClient<uavcan::protocol::param::ExecuteOpcode> _param_opcode_client;
	uavcan::ServiceClient<uavcan::protocol::RestartNode> _param_restartnode_client;

	vyr::atomic<bool> _check_fw{false};
	UavcanServers *_servers{nullptr};

	// The node id the command validated refuses: the first cycle reports it once and stays off
	// the bus until the parameter holds a valid id.
	bool _invalid_node_id_reported{false};
	bool _interval_schedule_cleared{false};

	// The CAN driver: made on the first start and never freed, so a restarted node finds it as
	// the previous one left it.
	static CanHelper *can;
};
