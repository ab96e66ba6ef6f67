/*
 * What the DroneCAN node needs of a sensor bridge: a bridge turns the messages of one kind of CAN
 * sensor into the sensor topics. The node keeps its bridges in a list, initialises each once
 * (in list order; the first failure stops the rest), calls update() once per cycle and asks
 * each for its status; it owns them and deletes them when it stops. Everything runs in the
 * node's cycle, under the node lock.
 */
#pragma once

#include <containers/List.hpp>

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

	/* How many sensors of this kind the bridge publishes at most. */
	virtual unsigned get_num_redundant_channels() const = 0;

	/* Prints the bridge's status (the node's `status` verb). */
	virtual void print_status() const = 0;

	/* Once per node cycle. */
	virtual void update() {}
};
