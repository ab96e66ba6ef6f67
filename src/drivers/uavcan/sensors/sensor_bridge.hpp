/*
 * Sensor bridges: each turns the messages of one kind of CAN sensor into the system's sensor
 * topics, so that a CAN magnetometer, barometer, GNSS receiver or battery feeds the pipeline like
 * an on-board chip.
 *
 * The node keeps its bridges in a list (make_all() fills it at the node's initialisation, in a
 * fixed order, one bridge per subscription parameter UAVCAN_SUB_* that is not 0), initialises each
 * once (in list order; the first failure stops the rest), calls update() once per cycle and asks
 * each for its status; it owns them and deletes them when it stops. Everything runs in the node's
 * cycle, under the node lock.
 *
 * A bridge keeps one channel per sending node (at most DEFAULT_MAX_CHANNELS) and publishes each
 * node's data on its own topic instance, with a device id of bus type UAVCAN whose address is the
 * node id. A bridge that ran out of channels (or could not get a topic instance) takes no new node
 * while the node runs.
 */
#pragma once

#include <containers/List.hpp>
#include <lib/drivers/device/Device.hpp>
#include <lib/uavcan/node_core.hpp>
#include <lib/uavcan/subscriber.hpp>
#include <vEDO/vEDO.h>

#include <optional>
#include <stdint.h>
#include <utility>

class IUavcanSensorBridge : public ListNode<IUavcanSensorBridge *>
{
public:
	static constexpr unsigned MAX_NAME_LEN = 20;

	IUavcanSensorBridge() = default;
	virtual ~IUavcanSensorBridge() = default;

	IUavcanSensorBridge(const IUavcanSensorBridge &) = delete;
	IUavcanSensorBridge &operator=(const IUavcanSensorBridge &) = delete;

	/* The bridge's short name. */
	virtual const char *get_name() const = 0;

	/* Starts the bridge's subscriptions: 0, or a negative result. */
	virtual int init() = 0;

	/* How many sensors of this kind are published (channels in use). */
	virtual unsigned get_num_redundant_channels() const = 0;

	/* Prints the bridge's status (the node's `status` verb). */
	virtual void print_status() const = 0;

	/* Once per node cycle. */
	virtual void update() {}

	/* Makes, in the fixed order, every bridge whose UAVCAN_SUB_* parameter is not 0 (a parameter
	 * that cannot be read counts as 1) and appends it to list. A bridge that cannot be allocated
	 * is skipped. Called once, at the node's initialisation. */
	static void make_all(uavcan::NodeCore &node, List<IUavcanSensorBridge *> &list);
};

namespace uavcan_bridge
{

/* UAVCAN carries temperatures in kelvin: kelvin = degrees Celsius + this. */
constexpr float kKelvinOffset = 273.15f;

struct Channel {
	int32_t node_id{-1};            // -1: free
	orb_advert_t orb_advert{nullptr};
	int32_t instance{-1};
	bool has_driver{false};          // the bridge built its per-channel publishing object
};

/* The sender of a message: its transfer's source node id, 255 when the transfer carries none. */
template<typename T>
int node_of(const uavcan::ReceivedDataStructure<T> &msg)
{
	return msg.getSrcNodeID().get();
}

/* The per-channel publishing objects of a bridge, built in place when a node takes its channel:
 * fixed storage, nothing allocated in the cycle. */
template<typename T, unsigned N = 4>
class ChannelObjects
{
public:
	T *get(int index) { return (index >= 0 && unsigned(index) < N && _objects[index]) ? &*_objects[index] : nullptr; }

	template<typename... Args>
	T &make(int index, Args &&... args)
	{
		_objects[index].emplace(std::forward<Args>(args)...);
		return *_objects[index];
	}

	void reset(int index) { _objects[index].reset(); }

private:
	std::optional<T> _objects[N];
};

} // namespace uavcan_bridge

class UavcanSensorBridgeBase : public IUavcanSensorBridge, public device::Device
{
public:
	static constexpr unsigned DEFAULT_MAX_CHANNELS = 4;

	~UavcanSensorBridgeBase() override;

	unsigned get_num_redundant_channels() const override;
	void print_status() const override;

protected:
	/* name: the device name (for example "uavcan_baro"); devtype: the device type byte of the
	 * device ids the bridge publishes. */
	UavcanSensorBridgeBase(const char *name, const orb_metadata *orb_topic, uint8_t devtype = 0);

	/* Publishes report on node_id's topic instance. A node without a channel takes a free one,
	 * whose instance is advertised with the report; none is taken once the bridge is out of
	 * channels. */
	void publish(int node_id, const void *report);

	/* node_id's channel for bridges with a per-channel publishing object: made on first use with
	 * init_driver(); null when none can be had. */
	uavcan_bridge::Channel *get_channel_for_node(int node_id);

	/* Index 0..3 of node_id's channel, or -1. */
	int get_channel_index_for_node(int node_id) const;

	/* Builds the publishing object of a new channel (channel->node_id is set) and stores its
	 * instance; 0, or -1 when no instance can be had (the bridge logs why). Bridges that publish
	 * through publish() never get here. */
	virtual int init_driver(uavcan_bridge::Channel *channel)
	{
		(void)channel;
		return -1;
	}

	/* The bridge's device id with its address set to node_id. */
	uint32_t device_id_for_node(int node_id) const
	{
		return (get_device_id() & ~0x0000ff00u) | (uint32_t(uint8_t(node_id)) << 8);
	}

	int channel_index(const uavcan_bridge::Channel *channel) const { return int(channel - _channels); }

	/* init_driver() of a bridge whose objects take (device id[, extra arguments]): builds the
	 * channel's object with the node's device id and takes its topic instance; -1 with
	 * error_text logged when no instance can be had. */
	template<typename T, typename... Args>
	int make_channel_object(uavcan_bridge::ChannelObjects<T> &objects, uavcan_bridge::Channel *channel,
				const char *error_text, Args &&... args)
	{
		const int index = channel_index(channel);
		T &object = objects.make(index, device_id_for_node(channel->node_id), std::forward<Args>(args)...);
		const int instance = object.get_instance();

		if (instance < 0) {
			log_error(error_text);
			objects.reset(index);
			return -1;
		}

		channel->instance = instance;
		return 0;
	}

	static void log_error(const char *text);

	/* Binds sub to the bridge's handler and starts it; a failure is printed ("<name> failed to
	 * start uavcan sub: <result>") and returned. */
	template<typename Sub, typename Bridge, typename Msg>
	int start_sub(Sub &sub, Bridge *bridge, void (Bridge::*handler)(const uavcan::ReceivedDataStructure<Msg> &))
	{
		const int res = sub.start(uavcan::bindMethod(bridge, handler));

		if (res < 0) {
			print_sub_failure(res);
		}

		return res;
	}

	void print_sub_failure(int res) const;

	const orb_metadata *const _orb_topic;
	uavcan_bridge::Channel _channels[DEFAULT_MAX_CHANNELS];
	bool _out_of_channels{false};
	const uint32_t _max_channels{DEFAULT_MAX_CHANNELS};

private:
	uavcan_bridge::Channel *find_channel(int node_id);
	uavcan_bridge::Channel *free_channel();
};
