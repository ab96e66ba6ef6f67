#define MODULE_NAME "uavcan"

#include "uavcan_main.hpp"

#include <drivers/drv_hrt.h>
#include <lib/parameters/param.h>
#include <lib/version/board_identity.h>
#include <lib/version/version.h>
#include <vyr/clock.h>
#include <vyr/irq.h>
#include <vyr/print.h>
#include <vyr_common/log.h>
#include <vyr_platform_common/cli.h>
#include <vyr_platform_common/shutdown.h>

#include <errno.h>
#include <new>
#include <stdlib.h>
#include <string.h>

extern "C" int uavcan_main(int argc, char *argv[]);

UavcanNode *UavcanNode::_instance = nullptr;
UavcanNode::CanHelper *UavcanNode::can = nullptr;

namespace
{

// The CAN interfaces the node asks the driver for (the board has FDCAN1 only).
constexpr uint32_t kCanInterfaceMask = 7;

// A restart the node accepted is carried out this long after the request, so its answer is out.
constexpr uint32_t kRestartDelayUs = 200000;

int32_t read_int_param(const char *name, int32_t fallback)
{
	const param_t handle = param_find(name);
	int32_t value = fallback;

	if (handle == PARAM_INVALID || param_get(handle, &value) != 0) {
		return fallback;
	}

	return value;
}

bool node_id_valid(int32_t node_id)
{
	return node_id <= 127 && (node_id & 0xFF) != 0;
}

const char *health_word(uint8_t health)
{
	static const char *const words[] = {"OK", "WARN", "ERR", "CRIT"};
	return words[health & 3U];
}

// An output's status, when any of its channels has a function.
void print_output_status(const char *title, const MixingOutput &output)
{
	for (int i = 0; i < MixingOutput::MAX_ACTUATORS; i++) {
		if (output.isFunctionSet(i)) {
			vyr_printf("%s", title);
			output.printStatus();
			return;
		}
	}
}

const char *mode_word(uint8_t mode)
{
	static const char *const words[] = {"OPERAT", "INIT", "MAINT", "SW_UPD", "?", "?", "?", "OFFLN"};
	return words[mode & 7U];
}

} // namespace

int UavcanLogMessage::init()
{
	return _sub.start(uavcan::bindMethod(this, &UavcanLogMessage::handle));
}

void UavcanLogMessage::handle(const uavcan::ReceivedDataStructure<uavcan::protocol::debug::LogMessage> &msg)
{
	// "uavcan:" + node id + ":" + source: at most 79 characters.
	char module[80];
	char source[32];
	msg.source.copyTo(source, sizeof(source));
	snprintf(module, sizeof(module), "uavcan:%d:%s", int(msg.getSrcNodeID().get()), source);

	char text[91];
	msg.text.copyTo(text, sizeof(text));

	int level = VYR_LOG_LEVEL_INFO;

	switch (msg.level.value) {
	case uavcan::protocol::debug::LogLevel::DEBUG: level = VYR_LOG_LEVEL_DEBUG; break;

	case uavcan::protocol::debug::LogLevel::INFO: level = VYR_LOG_LEVEL_INFO; break;

	case uavcan::protocol::debug::LogLevel::WARNING: level = VYR_LOG_LEVEL_WARN; break;

	case uavcan::protocol::debug::LogLevel::ERROR: level = VYR_LOG_LEVEL_ERROR; break;

	default: break;
	}

	// The text is data, not a format.
	vyr_log_modulename(level, module, "%s", text);
}

UavcanNode::UavcanNode(uavcan::CanDriver &can_driver, uavcan::SystemClock &system_clock) :
	ScheduledWorkItem(MODULE_NAME, vyr::wq_configurations::uavcan),
	ModuleParams(nullptr),
	_node(can_driver, system_clock, _pool_allocator),
	_log_message_controller(_node),
	_arming_status_controller(_node),
	_beep_controller(_node),
	_esc_controller(_node),
	_mixing_interface_esc(_node_mutex, _esc_controller),
	_servo_controller(_node),
	_mixing_interface_servo(_node_mutex, _servo_controller),
	_hardpoint_controller(_node),
	_safety_state_controller(_node),
	_remoteid_controller(_node),
	_rgbled_controller(_node, this),
	_time_sync_master(_node),
	_time_sync_slave(_node),
	_node_status_monitor(_node),
	_node_info_retriever(_node),
	_master_timer(_node),
	_param_getset_client(_node),
	_param_opcode_client(_node),
	_param_restartnode_client(_node)
{
	vyr_mutex_init(&_node_mutex);
	_cycle_perf = perf_alloc(PC_ELAPSED, "uavcan: cycle time");
	_interval_perf = perf_alloc(PC_INTERVAL, "uavcan: cycle interval");
}

UavcanNode::~UavcanNode()
{
	if (_instance == this) {
		// No bus event queues a cycle of this node from now on.
		vyr::IrqGuard irq;
		_instance = nullptr;
	}

	// The node must never be destroyed while its cycle may still run, however long a starved
	// queue takes to finish it: off the timer and the queue, then a cycle in progress is waited
	// for. The timer goes once more in case that last cycle set its interval again.
	ScheduleClear();
	Deinit();
	ScheduleClear();

	// The outputs drive the node's publishers from their own work items: stopped before it goes.
	_mixing_interface_esc.stop();
	_mixing_interface_servo.stop();

	// Deleted before the node they use: the servers first, then the bridges.
	delete _servers;
	_servers = nullptr;

	while (!_sensor_bridges.empty()) {
		IUavcanSensorBridge *bridge = _sensor_bridges.getHead();
		_sensor_bridges.remove(bridge);
		delete bridge;
	}

	perf_free(_cycle_perf);
	perf_free(_interval_perf);

	// The members go in reverse order of declaration: the service clients, publications and
	// subscriptions, the master timer, the node monitors, time synchronisation, the log-message
	// subscriber, then the library node and its pool (which reports blocks still in use).
	vyr_mutex_destroy(&_node_mutex);
}

int UavcanNode::start(uint32_t node_id, uint32_t bitrate)
{
	(void)node_id;
	(void)bitrate;

	if (_instance != nullptr) {
		VYR_WARN("Already started");
		return -1;
	}

	if (can == nullptr) {
		can = new (std::nothrow) CanHelper(kCanInterfaceMask);

		if (can == nullptr) {
			VYR_ERR("Out of memory");
			return -1;
		}
	}

	UavcanNode *node = new (std::nothrow) UavcanNode(can->driver, uavcan_stm32h7::SystemClock::instance());

	if (node == nullptr) {
		VYR_ERR("Out of memory");
		return -1;
	}

	{
		vyr::IrqGuard irq; // the bus event's callback reads it from the CAN interrupt
		_instance = node;
	}

	node->ScheduleOnInterval(ScheduleIntervalMs * 1000);
	node->_mixing_interface_esc.start();
	node->_mixing_interface_servo.start();
	return 0;
}

void UavcanNode::busevent_signal_trampoline()
{
	UavcanNode *node = _instance;

	if (node != nullptr) {
		node->ScheduleNow();
	}
}

void UavcanNode::fill_node_info()
{
	uavcan::protocol::SoftwareVersion swver{};
	char commit[9] {};
	strncpy(commit, vyr_firmware_version_string(), 8);
	swver.vcs_commit = uint32_t(strtoul(commit, nullptr, 16));
	swver.optional_field_flags = uavcan::protocol::SoftwareVersion::OPTIONAL_FIELD_FLAG_VCS_COMMIT;
	_node.setSoftwareVersion(swver);

	uavcan::protocol::HardwareVersion hwver{};
	mfguid_t mfguid{};
	board_get_mfguid(mfguid);
	memcpy(hwver.unique_id.data(), mfguid, sizeof(mfguid));
	_node.setHardwareVersion(hwver);
}

int UavcanNode::init(uavcan_stm32h7::BusEvent &bus_events)
{
	bus_events.registerSignalCallback(busevent_signal_trampoline);

	_node.setName(DefaultNodeName);
	int ret = _node.setNodeID(uavcan::NodeID(uint8_t(read_int_param("UAVCAN_NODE_ID", 1))));

	if (ret < 0) {
		return ret;
	}

	fill_node_info();

	if (read_int_param("UAVCAN_PUB_ARM", 0) == 1) {
		ret = _arming_status_controller.init();

		if (ret < 0) {
			return ret;
		}
	}

	ret = _beep_controller.init();

	if (ret < 0) {
		return ret;
	}

	if (read_int_param("UAVCAN_ENABLE", 0) > 2) {
		ret = _esc_controller.init();

		if (ret < 0) {
			return ret;
		}
	}

	ret = _hardpoint_controller.init();

	if (ret < 0) {
		return ret;
	}

	ret = _safety_state_controller.init();

	if (ret < 0) {
		return ret;
	}

	ret = _log_message_controller.init();

	if (ret < 0) {
		VYR_ERR("LogMessage sub failed %i", ret);
		return ret;
	}

	ret = _remoteid_controller.init();

	if (ret < 0) {
		return ret;
	}

	ret = _rgbled_controller.init();

	if (ret < 0) {
		return ret;
	}

	ret = _node_info_retriever.start(uavcan::TransferPriority::OneHigherThanLowest);

	if (ret < 0) {
		VYR_ERR("NodeInfoRetriever init: %d", ret);
		return ret;
	}

	IUavcanSensorBridge::make_all(_node, _sensor_bridges);

	for (IUavcanSensorBridge *bridge : _sensor_bridges) {
		ret = bridge->init();

		if (ret < 0) {
			VYR_ERR("cannot init sensor bridge '%s' (%d)", bridge->get_name(), ret);
			return ret;
		}
	}

	_param_getset_client.setCallback(uavcan::bindMethod(this, &UavcanNode::cb_getset));
	_param_opcode_client.setCallback(uavcan::bindMethod(this, &UavcanNode::cb_opcode));
	_param_restartnode_client.setCallback(uavcan::bindMethod(this, &UavcanNode::cb_restart));

	if (read_int_param("UAVCAN_ENABLE", 0) > 1) {
		// A failed step leaves the services before it running: the node goes on either way.
		_servers = new (std::nothrow) UavcanServers(_node, _node_info_retriever);
		const int servers_ret = _servers != nullptr ? _servers->init() : -ENOMEM;

		if (servers_ret < 0) {
			VYR_ERR("UavcanServers init: %d", servers_ret);
		}
	}

	if (!_node.isStarted()) {
		_node.setRestartRequestHandler(this);
		ret = _node.start();

		if (ret < 0) {
			return ret;
		}
	}

	return 0;
}

bool UavcanNode::start_running()
{
	if (_time_sync_slave.start() < 0) {
		return false;
	}

	// No master is followed until the time-sync step has looked at it.
	_time_sync_slave.suppress(true);

	// The network time starts as the time since boot. A node started again on the same driver
	// finds the clock already set: move it to now rather than by now.
	uavcan::SystemClock &clock = _node.getSystemClock();
	clock.adjustUtc(uavcan::UtcDuration::fromUSec(int64_t(hrt_absolute_time()) - int64_t(clock.getUtc().usec)));

	_master_timer.setCallback(uavcan::bindMethod(this, &UavcanNode::time_sync_step));
	_master_timer.startPeriodic(uavcan::MonotonicDuration::fromMSec(1000));

	(void)_node_status_monitor.start();
	_node.setModeOperational();

	_mixing_interface_esc.updateParams();
	_mixing_interface_servo.updateParams();

	_output_count = 2;
	return true;
}

void UavcanNode::time_sync_step(const uavcan::TimerEvent &event)
{
	(void)event;

	// Follow a master with a lower (or our own) node id; a higher one must not steer our clock,
	// as every other node follows us rather than it.
	const bool follow = _time_sync_slave.isActive() && !(_node.getNodeID() < _time_sync_slave.getMasterNodeID());
	_time_sync_slave.suppress(!follow);

	(void)_time_sync_master.publish();
}

void UavcanNode::Run()
{
	vyr_mutex_lock(&_node_mutex);

	if (!_node_init) {
		const int32_t node_id = read_int_param("UAVCAN_NODE_ID", 1);
		const int32_t bitrate = read_int_param("UAVCAN_BITRATE", 1000000);

		if (!node_id_valid(node_id)) {
			// Never join the bus with an id the command would have refused.
			if (!_invalid_node_id_reported) {
				VYR_ERR("Invalid Node ID %ld", long(node_id));
				_invalid_node_id_reported = true;
			}

		} else {
			const int can_init_res = can->init(uint32_t(bitrate));

			if (can_init_res < 0) {
				VYR_ERR("CAN driver init failed %i", can_init_res);

			} else {
				(void)init(can->driver.updateEvent());
				_node_init = true;
			}
		}
	}

	bool cycle = _node_init;

	if (cycle && _output_count == 0) {
		if (!start_running()) {
			VYR_ERR("Failed to start time_sync_slave");
			// Bus events still wake the cycle, which tries again.
			ScheduleClear();
			_interval_schedule_cleared = true;
			cycle = false;

		} else if (_interval_schedule_cleared) {
			_interval_schedule_cleared = false;
			ScheduleOnInterval(ScheduleIntervalMs * 1000);
		}
	}

	if (cycle) {
		perf_begin(_cycle_perf);
		perf_count(_interval_perf);

		for (IUavcanSensorBridge *bridge : _sensor_bridges) {
			bridge->update();
		}

		if (_check_fw.load()) {
			_check_fw.store(false);
			_node_info_retriever.forgetAllNodes();
		}

		if (_node.isStarted()) {
			(void)_node.spinOnce();
		}

		const hrt_abstime now = hrt_absolute_time();
		publish_can_interface_status(now);
		publish_node_statuses(now);

		if (_parameter_update_sub.updated()) {
			parameter_update_s update;
			_parameter_update_sub.copy(&update);
			updateParams();
			_mixing_interface_esc.updateParams();
			_mixing_interface_servo.updateParams();
		}

		param_step();
		storage_command_step();

		perf_end(_cycle_perf);
	}

	vyr_mutex_unlock(&_node_mutex);
}

void UavcanNode::publish_can_interface_status(hrt_abstime now)
{
	if (now - _last_can_status_pub <= 99999) {
		return;
	}

	const uavcan::Dispatcher &dispatcher = _node.getDispatcher();
	const unsigned ifaces = dispatcher.getNumIfaces();

	for (unsigned i = 0; i < ifaces && i < sizeof(_can_status_pub_handles) / sizeof(_can_status_pub_handles[0]); i++) {
		const uavcan::IfaceStats &stats = dispatcher.getIfaceStats(uint8_t(i));
		can_interface_status_s status{};
		status.timestamp = now;
		status.io_errors = stats.io_errors;
		status.frames_tx = stats.frames_tx;
		status.frames_rx = stats.frames_rx;
		status.interface = uint8_t(i);
		_can_status_pub_handles[i].publish(status);
	}

	_last_can_status_pub = now;
}

void UavcanNode::publish_node_statuses(hrt_abstime now)
{
	if (now - _last_node_status_pub <= 99999) {
		return;
	}

	for (uint8_t id = 1; id <= uavcan::NodeID::Max; id++) {
		if (!_node_status_monitor.isNodeKnown(uavcan::NodeID(id))) {
			continue;
		}

		unsigned slot = NodeStatusSlots;

		for (unsigned i = 0; i < NodeStatusSlots; i++) {
			if (_node_status_vedo_index_map[i] == id) {
				slot = i;
				break;
			}
		}

		if (slot == NodeStatusSlots) {
			for (unsigned i = 0; i < NodeStatusSlots; i++) {
				if (_node_status_vedo_index_map[i] == 0) {
					slot = i;
					break;
				}
			}

			if (slot == NodeStatusSlots) {
				continue; // all slots taken: this node is not reported
			}

			_node_status_vedo_index_map[slot] = id;
			VYR_INFO("advertising node_id %u on index %u", unsigned(id), slot);
			_node_status_pub_handles[slot].advertise();
		}

		const uavcan::NodeStatusMonitor::NodeStatus s = _node_status_monitor.getNodeStatus(uavcan::NodeID(id));
		dronecan_node_status_s status{};
		status.timestamp = now;
		status.uptime_sec = s.uptime_sec;
		status.node_id = id;
		status.vendor_specific_status_code = s.vendor_specific_status_code;
		status.health = s.health;
		status.mode = s.mode;
		status.sub_mode = s.sub_mode;
		_node_status_pub_handles[slot].publish(status);
	}

	_last_node_status_pub = now;
}

bool UavcanNode::handleRestartRequest(uavcan::NodeID request_source)
{
	// A node on the bus must not restart the flight controller in flight.
	actuator_armed_s armed{};

	if (_armed_sub.copy(&armed) && armed.armed) {
		VYR_WARN("restart request from node %u refused: armed", unsigned(request_source.get()));
		return false;
	}

	VYR_INFO("restart requested by node %u", unsigned(request_source.get()));
	return vyr_reboot_request(REBOOT_REQUEST, kRestartDelayUs) == 0;
}

void UavcanNode::shrink()
{
	vyr_mutex_lock(&_node_mutex);
	_pool_allocator.shrink();
	vyr_mutex_unlock(&_node_mutex);
}

void UavcanNode::print_info()
{
	vyr_printf("Pool allocator status:\n");
	vyr_printf("\tCapacity hard/soft: %u/%u blocks\n", unsigned(_pool_allocator.getBlockCapacityHardLimit()),
		   unsigned(_pool_allocator.getBlockCapacity()));
	vyr_printf("\tReserved:  %u blocks\n", unsigned(_pool_allocator.getNumReservedBlocks()));
	vyr_printf("\tAllocated: %u blocks\n", unsigned(_pool_allocator.getNumAllocatedBlocks()));
	vyr_printf("\n");

	const uavcan::Dispatcher &dispatcher = _node.getDispatcher();
	vyr_printf("UAVCAN node status:\n");
	vyr_printf("\tInternal failures: %llu\n", (unsigned long long)dispatcher.getInternalFailures());
	vyr_printf("\tTransfer errors:   %llu\n", (unsigned long long)dispatcher.getTransferErrors());
	vyr_printf("\tRX transfers:      %llu\n", (unsigned long long)dispatcher.getTransfersRx());
	vyr_printf("\tTX transfers:      %llu\n", (unsigned long long)dispatcher.getTransfersTx());
	vyr_printf("\n");

	uavcan::CanDriver &driver = _node.getDispatcher().getDriver();

	for (uint8_t i = 0; i < driver.getNumIfaces(); i++) {
		uavcan::CanIface *iface = driver.getIface(i);
		const uavcan::IfaceStats &stats = dispatcher.getIfaceStats(i);
		vyr_printf("CAN%u status:\n", unsigned(i + 1));
		vyr_printf("\tHW errors: %llu\n", (unsigned long long)(iface != nullptr ? iface->getErrorCount() : 0));
		vyr_printf("\tIO errors: %llu\n", (unsigned long long)stats.io_errors);
		vyr_printf("\tRX frames: %llu\n", (unsigned long long)stats.frames_rx);
		vyr_printf("\tTX frames: %llu\n", (unsigned long long)stats.frames_tx);
	}

	vyr_printf("\n");

	// The bridges' channels change in the cycle, the outputs' values in their runs.
	vyr_mutex_lock(&_node_mutex);

	print_output_status("ESC outputs:\n", _mixing_interface_esc.mixing_output());
	print_output_status("Servo outputs:\n", _mixing_interface_servo.mixing_output());

	for (const IUavcanSensorBridge *bridge : _sensor_bridges) {
		vyr_printf("Sensor '%s':\n", bridge->get_name());
		bridge->print_status();
		vyr_printf("\n");
	}

	vyr_mutex_unlock(&_node_mutex);

	vyr_printf("Online nodes (Node ID, Health, Mode):\n");

	for (uint8_t id = 1; id <= uavcan::NodeID::Max; id++) {
		const uavcan::NodeStatusMonitor::NodeStatus s = _node_status_monitor.getNodeStatus(uavcan::NodeID(id));

		if (s.known) {
			vyr_printf("\t% 3d %-10s %-10s\n", int(id), health_word(s.health), mode_word(s.mode));
		}
	}

	vyr_printf("\n");
	perf_print_counter(_cycle_perf);
	perf_print_counter(_interval_perf);
}

namespace
{

void print_usage()
{
	// Longer than one log line with its prefix: printed as it is, at info level.
	VYR_INFO_RAW("usage: \n\tuavcan {start|status|stop|shrink|update}\n\t        param [set|get|list|save] <node-id> <name> <value>|reset <node-id>\n");
}

// The node id word of `reset` and `param`: 0 with the error logged when it is missing or invalid.
uint8_t remote_node_id(int argc, char *argv[], int index, UavcanNode &node)
{
	if (index >= argc) {
		VYR_ERR("Node id required");
		return 0;
	}

	long id = 0;

	if (vyr_parse_integer(argv[index], 1, uavcan::NodeID::Max, id) != 0 || id == node.get_node().getNodeID().get()) {
		VYR_ERR("Invalid Node id");
		print_usage();
		return 0;
	}

	return uint8_t(id);
}

} // namespace

int uavcan_main(int argc, char *argv[])
{
	if (argc < 2) {
		print_usage();
		return 1;
	}

	const char *verb = argv[1];

	if (strcmp(verb, "start") == 0) {
		if (UavcanNode::instance() != nullptr) {
			VYR_INFO("already started");
			return 0;
		}

		const int32_t node_id = read_int_param("UAVCAN_NODE_ID", 1);

		if (!node_id_valid(node_id)) {
			VYR_ERR("Invalid Node ID %ld", long(node_id));
			return 1;
		}

		const int32_t bitrate = read_int_param("UAVCAN_BITRATE", 1000000);
		VYR_INFO("Node ID %lu, bitrate %lu", (unsigned long)node_id, (unsigned long)bitrate);
		return UavcanNode::start(uint32_t(node_id), uint32_t(bitrate));
	}

	UavcanNode *const node = UavcanNode::instance();

	if (node == nullptr) {
		VYR_ERR("application not running");
		return 1;
	}

	if (strcmp(verb, "update") == 0) {
		node->request_node_info_refresh();
		return 0;
	}

	if (strcmp(verb, "status") == 0 || strcmp(verb, "info") == 0) {
		node->print_info();
		return 0;
	}

	if (strcmp(verb, "shrink") == 0) {
		node->shrink();
		return 0;
	}

	if (strcmp(verb, "reset") == 0) {
		const uint8_t id = remote_node_id(argc, argv, 2, *node);
		return id == 0 ? 1 : node->reset_node(id);
	}

	if (strcmp(verb, "param") == 0) {
		const uint8_t id = remote_node_id(argc, argv, 3, *node);

		if (id == 0) {
			return 1;
		}

		const char *sub = argv[2];

		if (strcmp(sub, "list") == 0) {
			return node->list_params(id);
		}

		if (strcmp(sub, "save") == 0) {
			return node->save_params(id);
		}

		if (strcmp(sub, "get") == 0 || strcmp(sub, "set") == 0) {
			if (argc < 5) {
				VYR_ERR("Name required");
				return 1;
			}

			if (strcmp(sub, "get") == 0) {
				return node->get_param(id, argv[4]);
			}

			if (argc < 6) {
				VYR_ERR("Value required");
				return 1;
			}

			return node->set_param(id, argv[4], argv[5]);
		}

		print_usage();
		return 1;
	}

	if (strcmp(verb, "stop") == 0) {
		delete node;
		return 0;
	}

	print_usage();
	return 1;
}
