/*
 * The Remote ID (Open Drone ID) messages for a CAN transmitter: every second, in this order,
 * dronecan.remoteid.BasicID (the board's serial number and aircraft type), Location (state,
 * position, altitudes, speeds and accuracies from records at most 10 s old; not sent when none
 * is), SelfID and OperatorID (each only on a new record from the ground station), and System (the
 * ground station's record, or else the operator at home with the satellite time). The
 * transmitter's dronecan.remoteid.ArmStatus becomes open_drone_id_arm_status.
 *
 * Reads vehicle_gps_position, vehicle_status, vehicle_land_detected, vehicle_air_data,
 * vehicle_local_position, home_position, open_drone_id_operator_id, open_drone_id_self_id and
 * open_drone_id_system. Runs on a library timer and handler, in the node's cycle under the node
 * lock; nothing is allocated.
 */
#pragma once

#include <drivers/drv_hrt.h>
#include <dronecan/remoteid/ArmStatus.hpp>
#include <dronecan/remoteid/BasicID.hpp>
#include <dronecan/remoteid/Location.hpp>
#include <dronecan/remoteid/OperatorID.hpp>
#include <dronecan/remoteid/SelfID.hpp>
#include <dronecan/remoteid/System.hpp>
#include <lib/uavcan/publisher.hpp>
#include <lib/uavcan/scheduler.hpp>
#include <lib/uavcan/subscriber.hpp>
#include <vEDO/Publication.hpp>
#include <vEDO/Subscription.hpp>
#include <vEDO/topics/home_position.h>
#include <vEDO/topics/open_drone_id_arm_status.h>
#include <vEDO/topics/open_drone_id_operator_id.h>
#include <vEDO/topics/open_drone_id_self_id.h>
#include <vEDO/topics/open_drone_id_system.h>
#include <vEDO/topics/sensor_gps.h>
#include <vEDO/topics/vehicle_air_data.h>
#include <vEDO/topics/vehicle_land_detected.h>
#include <vEDO/topics/vehicle_local_position.h>
#include <vEDO/topics/vehicle_status.h>

class UavcanRemoteIDController
{
public:
	static constexpr unsigned MAX_RATE_HZ = 1;
	// Records older than this are not reported.
	static constexpr hrt_abstime DATA_TIMEOUT_US = 10000000;
	// The local position gives the height only while this fresh.
	static constexpr hrt_abstime LOCAL_POSITION_TIMEOUT_US = 1000000;
	// 1970-01-01 to 2019-01-01, the epoch of the Remote ID time stamps.
	static constexpr uint64_t ODID_EPOCH_UNIX_S = 1546300800;

	explicit UavcanRemoteIDController(uavcan::NodeCore &node);

	/* Starts the timer and the ArmStatus subscriber; 0, or the subscriber's negative result
	 * (warning "ArmStatus sub failed"). */
	int init();

	using Location = dronecan::remoteid::Location;

	/* Takes the latest vehicle_status: its vehicle type and arming state until the next call. */
	void refresh_vehicle_status() { (void)_vehicle_status_sub.copy(&_vehicle_status); }

	/* The Location message as the records give it (steps below); false when nothing is fresh
	 * enough to send one. Consumes a new local position. */
	bool fill_location(Location &msg, hrt_abstime now);

	/* Seconds since 2019-01-01 of a UTC time (us since 1970); 0 for an unknown or earlier time. */
	static uint32_t odid_timestamp(uint64_t time_utc_usec);

private:
	void periodic_update(const uavcan::TimerEvent &event);
	void send_basic_id();
	void send_location(hrt_abstime now);
	void send_self_id();
	void send_system();
	void send_operator_id();
	void handle_arm_status(const uavcan::ReceivedDataStructure<dronecan::remoteid::ArmStatus> &msg);

	/* The latest record when there is one at most 10 s old. */
	template<typename T>
	static bool fresh(vEDO::Subscription &sub, T &record, hrt_abstime now)
	{
		return sub.copy(&record) && record.timestamp != 0 && now - record.timestamp <= DATA_TIMEOUT_US;
	}

	uavcan::Timer _timer;

	vEDO::Subscription _vehicle_gps_position_sub{ORB_ID(vehicle_gps_position)};
	vEDO::Subscription _vehicle_status_sub{ORB_ID(vehicle_status)};
	vehicle_status_s _vehicle_status{};
	vEDO::Subscription _vehicle_land_detected_sub{ORB_ID(vehicle_land_detected)};
	vEDO::Subscription _vehicle_air_data_sub{ORB_ID(vehicle_air_data)};
	vEDO::Subscription _vehicle_local_position_sub{ORB_ID(vehicle_local_position)};
	vEDO::Subscription _home_position_sub{ORB_ID(home_position)};
	vEDO::Subscription _open_drone_id_operator_id_sub{ORB_ID(open_drone_id_operator_id)};
	vEDO::Subscription _open_drone_id_self_id_sub{ORB_ID(open_drone_id_self_id)};
	vEDO::Subscription _open_drone_id_system_sub{ORB_ID(open_drone_id_system)};

	vEDO::Publication<open_drone_id_arm_status_s> _open_drone_id_arm_status_pub{ORB_ID(open_drone_id_arm_status)};

	uavcan::Publisher<dronecan::remoteid::BasicID> _uavcan_pub_remoteid_basicid;
	uavcan::Publisher<Location> _uavcan_pub_remoteid_location;
	uavcan::Publisher<dronecan::remoteid::SelfID> _uavcan_pub_remoteid_selfid;
	uavcan::Publisher<dronecan::remoteid::System> _uavcan_pub_remoteid_system;
	uavcan::Publisher<dronecan::remoteid::OperatorID> _uavcan_pub_remoteid_operatorid;

	uavcan::Subscriber<dronecan::remoteid::ArmStatus> _uavcan_sub_arm_status;
};
