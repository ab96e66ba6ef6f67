/*
 * DroneCAN ESCs: the ESC output's channel values go out as uavcan.equipment.esc.RawCommand
 * broadcasts (highest transfer priority, at most 400 per second, on the interfaces of
 * UAVCAN_ESC_IFACE), and every uavcan.equipment.esc.Status from an ESC node becomes a report of
 * esc_status (published on every message, up to 8 ESCs).
 *
 * update_outputs() runs on the ESC mixing interface's work item, the Status handler in the node's
 * cycle: both hold the node lock. Nothing is allocated after init().
 */
#pragma once

#include <drivers/drv_hrt.h>
#include <lib/parameters/param.h>
#include <lib/uavcan/publisher.hpp>
#include <lib/uavcan/subscriber.hpp>
#include <uavcan/equipment/esc/RawCommand.hpp>
#include <uavcan/equipment/esc/Status.hpp>
#include <vEDO/PublicationMulti.hpp>
#include <vEDO/topics/esc_status.h>

#include <stdint.h>

class UavcanEscController
{
public:
	static constexpr int MAX_ACTUATORS = 8;
	static constexpr unsigned MAX_RATE_HZ = 400;
	static constexpr hrt_abstime MIN_COMMAND_INTERVAL_US = 1000000 / MAX_RATE_HZ;
	// A report older than this no longer counts as online.
	static constexpr hrt_abstime ESC_STATUS_TIMEOUT_US = 1200000;
	static constexpr int32_t COMMAND_MIN = -8192;
	static constexpr int32_t COMMAND_MAX = 8191;

	explicit UavcanEscController(uavcan::NodeCore &node);

	/* Starts the Status subscriber, advertises esc_status, applies UAVCAN_ESC_IFACE and finds the
	 * function parameters. 0, or the subscriber's negative result ("ESC status sub failed"). */
	int init();

	bool initialized() const { return _initialized; }

	/*
	 * Broadcasts one RawCommand with the first num_outputs channel values, unless the previous
	 * command went out less than 2.5 ms ago. The array ends at the highest channel whose
	 * UAVCAN_EC_FUNCn is assigned (filled with 0 up to it): empty when none is. Each value is
	 * saturated to the 14-bit command range. A command that cannot be sent is dropped.
	 */
	void update_outputs(const int32_t outputs[], unsigned num_outputs);

	/* The number of motors: esc_count and the armed flags of esc_status. */
	void set_rotor_count(uint8_t count) { _rotor_count = count; }

	/* The reports' actuator functions are set by the ESC output when its functions change. */
	esc_status_s &esc_status() { return _esc_status; }

private:
	using RawCommand = uavcan::equipment::esc::RawCommand;
	using Status = uavcan::equipment::esc::Status;

	void esc_status_sub_cb(const uavcan::ReceivedDataStructure<Status> &msg);
	/* The number of values a command carries: the highest assigned channel (1..8), or 0. */
	unsigned command_length() const;

	bool _initialized{false};
	esc_status_s _esc_status{};
	vEDO::PublicationMulti<esc_status_s> _esc_status_pub{ORB_ID(esc_status)};
	uint8_t _rotor_count{0};
	hrt_abstime _prev_cmd_pub{0};
	bool _command_sent{false};
	uavcan::NodeCore &_node;
	uavcan::Publisher<RawCommand> _uavcan_pub_raw_cmd;
	uavcan::Subscriber<Status> _uavcan_sub_status;
	param_t _param_handles[MAX_ACTUATORS] {};
	RawCommand _command{};
};
