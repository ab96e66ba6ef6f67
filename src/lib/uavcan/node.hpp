/*
 * A DroneCAN node: the transport core plus what every node must offer.
 *
 * - Identity: node id, name, software and hardware version.
 * - uavcan.protocol.NodeStatus: published when the node starts and then every second, with
 *   health, mode, sub-mode, vendor-specific code and the seconds since start.
 * - Servers of uavcan.protocol.GetNodeInfo, GetDataTypeInfo, GetTransportStats and RestartNode
 *   (a restart is refused unless the request carries the protocol's magic number and a restart
 *   handler accepts it).
 * - A uavcan.protocol.debug.LogMessage publisher (getLogger()).
 *
 * start() freezes the data type registry. Not thread-safe (see NodeCore).
 */
#pragma once

#include "logger.hpp"
#include "node_core.hpp"
#include "publisher.hpp"
#include "service_server.hpp"

#include <uavcan/protocol/GetDataTypeInfo.hpp>
#include <uavcan/protocol/GetNodeInfo.hpp>
#include <uavcan/protocol/GetTransportStats.hpp>
#include <uavcan/protocol/NodeStatus.hpp>
#include <uavcan/protocol/RestartNode.hpp>

namespace uavcan
{

/* Decides on a valid restart request; true means the node will restart (and says so). */
class RestartRequestHandler
{
public:
	virtual ~RestartRequestHandler() = default;
	virtual bool handleRestartRequest(NodeID request_source) = 0;
};

class Node : public NodeCore
{
public:
	static constexpr MonotonicDuration StatusPublicationPeriod =
		MonotonicDuration::fromMSec(protocol::NodeStatus::MAX_BROADCASTING_PERIOD_MS);

	Node(CanDriver &driver, SystemClock &clock, PoolAllocator &allocator,
	     DataTypeRegistry &registry = DataTypeRegistry::instance());

	/* Sets the name the node reports (at most 80 characters are kept). */
	void setName(const char *name) { _name.assign(name); }
	const DynamicArray<uint8_t, 80> &getName() const { return _name; }

	void setSoftwareVersion(const protocol::SoftwareVersion &version) { _software_version = version; }
	void setHardwareVersion(const protocol::HardwareVersion &version) { _hardware_version = version; }
	const protocol::SoftwareVersion &getSoftwareVersion() const { return _software_version; }
	const protocol::HardwareVersion &getHardwareVersion() const { return _hardware_version; }

	void setHealthOk() { _status.health = protocol::NodeStatus::HEALTH_OK; }
	void setHealthWarning() { _status.health = protocol::NodeStatus::HEALTH_WARNING; }
	void setHealthError() { _status.health = protocol::NodeStatus::HEALTH_ERROR; }
	void setHealthCritical() { _status.health = protocol::NodeStatus::HEALTH_CRITICAL; }

	void setModeOperational() { _status.mode = protocol::NodeStatus::MODE_OPERATIONAL; }
	void setModeInitialization() { _status.mode = protocol::NodeStatus::MODE_INITIALIZATION; }
	void setModeMaintenance() { _status.mode = protocol::NodeStatus::MODE_MAINTENANCE; }
	void setModeSoftwareUpdate() { _status.mode = protocol::NodeStatus::MODE_SOFTWARE_UPDATE; }
	void setModeOffline() { _status.mode = protocol::NodeStatus::MODE_OFFLINE; }

	void setSubMode(uint8_t sub_mode) { _status.sub_mode = sub_mode; }
	void setVendorSpecificStatusCode(uint16_t code) { _status.vendor_specific_status_code = code; }

	/* The status as it would be published now (uptime included). */
	protocol::NodeStatus getNodeStatus() const;

	void setRestartRequestHandler(RestartRequestHandler *handler) { _restart_handler = handler; }

	/*
	 * Starts the node at the given transfer priority (the log publisher uses the lowest): freezes
	 * the data type registry, publishes NodeStatus at once and then every second, and serves the
	 * standard services. 0 (also when already started), -ErrPassiveMode without a node id, or the
	 * first error of a publisher or server.
	 */
	int start(TransferPriority priority = TransferPriority::Default);
	bool isStarted() const { return _started; }

	Logger &getLogger() { return _logger; }

	/* Publishes NodeStatus now (the periodic rhythm goes on unchanged). */
	int publishStatus();

private:
	void handleGetNodeInfo(const ReceivedDataStructure<protocol::GetNodeInfo::Request> &request,
			       protocol::GetNodeInfo::Response &response);
	void handleGetDataTypeInfo(const ReceivedDataStructure<protocol::GetDataTypeInfo::Request> &request,
				   protocol::GetDataTypeInfo::Response &response);
	void handleGetTransportStats(const ReceivedDataStructure<protocol::GetTransportStats::Request> &request,
				     protocol::GetTransportStats::Response &response);
	void handleRestartNode(const ReceivedDataStructure<protocol::RestartNode::Request> &request,
			       protocol::RestartNode::Response &response);

	DynamicArray<uint8_t, 80> _name{};
	protocol::SoftwareVersion _software_version{};
	protocol::HardwareVersion _hardware_version{};
	protocol::NodeStatus _status{};
	MonotonicTime _started_at{};
	bool _started{false};
	RestartRequestHandler *_restart_handler{nullptr};

	Publisher<protocol::NodeStatus> _status_pub;
	Timer _status_timer;
	ServiceServer<protocol::GetNodeInfo> _get_node_info_srv;
	ServiceServer<protocol::GetDataTypeInfo> _get_data_type_info_srv;
	ServiceServer<protocol::GetTransportStats> _get_transport_stats_srv;
	ServiceServer<protocol::RestartNode> _restart_node_srv;
	Logger _logger;
};

} // namespace uavcan
