/*
 * Creates the enabled sensor bridges and gives them a shared table that ties each bus node to one
 * channel. A bridge sends its data in one of two ways: publish() advertises the topic on a node's
 * first report and publishes directly afterwards, while get_channel_for_node() has init_driver()
 * set up an object that does the publishing. Both look for a known node first, so the nodes
 * already in the table go on working once _out_of_channels is set. That flag is not cleared here
 * and keeps new nodes out.
 */
#include "sensor_bridge.hpp"

#include "ahrs.hpp"
#include "air_data.hpp"
#include "battery.hpp"
#include "engine.hpp"
#include "flow.hpp"
#include "gnss.hpp"
#include "gnss_relative.hpp"
#include "hygrometer.hpp"
#include "rangefinder.hpp"
#include "safety_button.hpp"

#include <lib/parameters/param.h>
#include <vyr/print.h>
#include <vyr_common/log.h>

#include <new>

namespace
{

// Makes one bridge unless its parameter is 0. If the allocation fails, the bridge is left out and
// the others are still made. The list receives a raw pointer, and nothing here deletes it.
template<typename Bridge>
void add_if_enabled(const char *param, uavcan::NodeCore &node, List<IUavcanSensorBridge *> &list)
{
	if (param_value_or(param, 1) == 0) {
		return;
	}

	IUavcanSensorBridge *bridge = new (std::nothrow) Bridge(node);

	if (bridge != nullptr) {
		list.add(bridge);
	}
}

} // namespace

void IUavcanSensorBridge::make_all(uavcan::NodeCore &node, List<IUavcanSensorBridge *> &list)
{
	add_if_enabled<UavcanAirspeedBridge>("UAVCAN_SUB_ASPD", node, list);
	add_if_enabled<UavcanBarometerBridge>("UAVCAN_SUB_BARO", node, list);
	add_if_enabled<UavcanBatteryBridge>("UAVCAN_SUB_BAT", node, list);
	add_if_enabled<UavcanDifferentialPressureBridge>("UAVCAN_SUB_DPRES", node, list);
	add_if_enabled<UavcanFlowBridge>("UAVCAN_SUB_FLOW", node, list);
	add_if_enabled<UavcanFuelTankStatusBridge>("UAVCAN_SUB_FUEL", node, list);
	add_if_enabled<UavcanGnssBridge>("UAVCAN_SUB_GPS", node, list);
	add_if_enabled<UavcanGnssRelativeBridge>("UAVCAN_SUB_GPS_R", node, list);
	add_if_enabled<UavcanHygrometerBridge>("UAVCAN_SUB_HYGRO", node, list);
	add_if_enabled<UavcanIceStatusBridge>("UAVCAN_SUB_ICE", node, list);

	if (param_value_or("UAVCAN_SUB_IMU", 1) != 0) {
		// One parameter governs both the accelerometer and the gyro bridge.
		add_if_enabled<UavcanAccelBridge>("UAVCAN_SUB_IMU", node, list);
		add_if_enabled<UavcanGyroBridge>("UAVCAN_SUB_IMU", node, list);
	}

	add_if_enabled<UavcanMagnetometerBridge>("UAVCAN_SUB_MAG", node, list);
	add_if_enabled<UavcanRangefinderBridge>("UAVCAN_SUB_RNG", node, list);
	add_if_enabled<UavcanSafetyButtonBridge>("UAVCAN_SUB_BTN", node, list);
}

UavcanSensorBridgeBase::UavcanSensorBridgeBase(const char *name, const orb_metadata *orb_topic, uint8_t devtype) :
	device::Device(name),
	_orb_topic(orb_topic)
{
	// Bus and type are common to the whole bridge; the address is set when publish() adds a node.
	set_device_bus_type(DeviceBusType_UAVCAN);
	set_device_bus(0);
	set_device_type(devtype);
}

UavcanSensorBridgeBase::~UavcanSensorBridgeBase()
{
	for (uavcan_bridge::Channel &channel : _channels) {
		// Channels without an advertisement handle have nothing to give back here.
		if (channel.orb_advert != nullptr) {
			(void)orb_unadvertise(channel.orb_advert);
			channel.orb_advert = nullptr;
		}
	}
}

uavcan_bridge::Channel *UavcanSensorBridgeBase::find_channel(int node_id)
{
	for (unsigned i = 0; i < _max_channels; i++) {
		if (_channels[i].node_id == node_id) {
			return &_channels[i];
		}
	}

	return nullptr;
}

uavcan_bridge::Channel *UavcanSensorBridgeBase::free_channel()
{
	// A free channel has node id -1, so the ordinary search finds the first free one. For the same
	// reason -1 must not be passed as the id of a real node.
	return find_channel(-1);
}

void UavcanSensorBridgeBase::publish(int node_id, const void *report)
{
	uavcan_bridge::Channel *channel = find_channel(node_id);

	if (channel != nullptr) {
		(void)orb_publish(_orb_topic, channel->orb_advert, report);
		return;
	}

	// The warning has already been given once; later reports of unknown nodes are dropped
	// silently.
	if (_out_of_channels) {
		return;
	}

	channel = free_channel();

	if (channel == nullptr) {
		VYR_WARN("%s out of channels", get_name());
		_out_of_channels = true;
		return;
	}

	VYR_INFO("%s adding channel for topic %s node %d...", get_name(), _orb_topic->o_name, node_id);
	set_device_address(node_id);

	// Advertising publishes the report: it is not published a second time.
	int instance = -1;
	channel->orb_advert = orb_advertise_multi(_orb_topic, report, &instance);

	if (channel->orb_advert == nullptr) {
		VYR_WARN("%s vEDO advertise failed. Out of instances?", get_name());
		*channel = uavcan_bridge::Channel{};
		// A failed advertisement closes the bridge to further new nodes even if channels are still
		// free, so it is not tried again with each message.
		_out_of_channels = true;
		return;
	}

	// The id is entered last: until the advertisement has succeeded, the channel still counts as
	// free.
	channel->node_id = node_id;
	channel->instance = instance;
	VYR_INFO("%s node %d topic %s instance %d ok", get_name(), node_id, _orb_topic->o_name, instance);
}

// Returns the node's channel, setting it up on first contact, or null if the node has none and
// cannot get one. Callers have to check for null.
uavcan_bridge::Channel *UavcanSensorBridgeBase::get_channel_for_node(int node_id)
{
	uavcan_bridge::Channel *channel = find_channel(node_id);

	if (channel != nullptr || _out_of_channels) {
		return channel;
	}

	channel = free_channel();

	if (channel == nullptr) {
		VYR_WARN("%s out of channels", get_name());
		_out_of_channels = true;
		return nullptr;
	}

	// The id is entered before init_driver() runs, so that the override can read it from the
	// channel. A failure resets the whole channel, which frees it again.
	channel->node_id = node_id;
	const int ret = init_driver(channel);

	if (ret != 0) {
		VYR_ERR("%s INIT ERROR node %d errno %d", get_name(), node_id, ret);
		*channel = uavcan_bridge::Channel{};
		_out_of_channels = true;
		return nullptr;
	}

	channel->has_driver = true;
	VYR_INFO("%s channel %d instance %d ok", get_name(), channel_index(channel), int(channel->instance));
	return channel;
}

int UavcanSensorBridgeBase::get_channel_index_for_node(int node_id) const
{
	for (unsigned i = 0; i < _max_channels; i++) {
		if (_channels[i].node_id == node_id) {
			return int(i);
		}
	}

	// No channel belongs to this node; valid indices start at 0.
	return -1;
}

unsigned UavcanSensorBridgeBase::get_num_redundant_channels() const
{
	unsigned count = 0;

	for (unsigned i = 0; i < _max_channels; i++) {
		// Free channels hold -1, so ids from 0 up mark the channels in use.
		if (_channels[i].node_id >= 0) {
			count++;
		}
	}

	return count;
}

void UavcanSensorBridgeBase::print_status() const
{
	vyr_printf("name: %s\n", get_name());

	for (unsigned i = 0; i < _max_channels; i++) {
		if (_channels[i].node_id >= 0) {
			vyr_printf("channel %d: node id %d --> instance %d\n", int(i), int(_channels[i].node_id),
				   int(_channels[i].instance));
		}
	}
}

void UavcanSensorBridgeBase::log_error(const char *text)
{
	// The text is passed as an argument and not as the format, so a percent sign in it is printed
	// as it is.
	VYR_ERR("%s", text);
}

void UavcanSensorBridgeBase::print_sub_failure(int res) const
{
	vyr_printf("%s failed to start uavcan sub: %d\n", get_name(), res);
}
