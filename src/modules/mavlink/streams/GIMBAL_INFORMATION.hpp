/*
 * GIMBAL_DEVICE_INFORMATION, GIMBAL_DEVICE_SET_ATTITUDE, GIMBAL_MANAGER_INFORMATION and
 * GIMBAL_MANAGER_STATUS: while their topic is advertised, the latest record at every due time,
 * field for field.
 */
#pragma once

#include "stream_common.h"

#include <vEDO/topics/gimbal_device_information.h>
#include <vEDO/topics/gimbal_device_set_attitude.h>
#include <vEDO/topics/gimbal_manager_information.h>
#include <vEDO/topics/gimbal_manager_status.h>

#include <string.h>

/* The angle limits of a gimbal, the same fields in the records and the messages. */
template<class Record, class Message>
void copy_limits(const Record &r, Message &msg)
{
	// Works for any record and message pair that has these six fields; a type lacking one fails to
	// compile. Values are copied without conversion, so both sides must use the same unit.
	msg.roll_min = r.roll_min;
	msg.roll_max = r.roll_max;
	msg.pitch_min = r.pitch_min;
	msg.pitch_max = r.pitch_max;
	msg.yaw_min = r.yaw_min;
	msg.yaw_max = r.yaw_max;
}

/* The common part: the latest record of the topic, while it is advertised. */
template<class Record>
class MavlinkStreamLatestRecord : public MavlinkStream
{
protected:
	// The derived class picks the topic and the payload length. Record must be the type of that
	// topic, because latest() copies the topic's data into it.
	MavlinkStreamLatestRecord(MavlinkStreamLink *mavlink, ORB_ID topic, unsigned payload_len) :
		MavlinkStream(mavlink), _sub(topic), _payload_len(payload_len) {}

	// Shared by the four streams, which therefore don't define a size of their own.
	unsigned get_size() override { return _sub.advertised() ? mavlink_wire_size(_payload_len) : 0; }

	/* The latest record; false when the topic has none. */
	bool latest(Record &record) { return _sub.advertised() && _sub.copy(&record); }

private:
	// Private, so derived classes reach the topic through latest() and can't mark records as read
	// in another way.
	vEDO::Subscription _sub;
	const unsigned _payload_len;
};

// Describes the gimbal device itself: its names, versions, capabilities and angle limits. Because
// the latest record is repeated, a ground station that connects late still receives it.
class MavlinkStreamGimbalDeviceInformation : public MavlinkStreamLatestRecord<gimbal_device_information_s>
{
public:
	MAVLINK_STREAM_IDENTITY(MavlinkStreamGimbalDeviceInformation, "GIMBAL_DEVICE_INFORMATION",
				MAVLINK_MSG_ID_GIMBAL_DEVICE_INFORMATION)

private:
	explicit MavlinkStreamGimbalDeviceInformation(MavlinkStreamLink *mavlink) :
		MavlinkStreamLatestRecord(mavlink, ORB_ID::gimbal_device_information, MAVLINK_MSG_ID_GIMBAL_DEVICE_INFORMATION_LEN) {}

	bool send() override
	{
		gimbal_device_information_s info;

		// On false the record may be unfilled, so nothing in it may be used. This holds for the
		// send() of each stream here.
		if (!latest(info)) {
			return false;
		}

		mavlink_gimbal_device_information_t msg{};
		// Taken from the record, so repeated messages carry the same time until a new record is
		// published.
		msg.time_boot_ms = static_cast<uint32_t>(info.timestamp / 1000);
		// The memcpy calls below copy fixed lengths, terminator and padding included, so source
		// and destination arrays must be equally long.
		static_assert(sizeof(msg.vendor_name) == sizeof(info.vendor_name), "names of 32 characters");
		memcpy(msg.vendor_name, info.vendor_name, sizeof(msg.vendor_name));
		memcpy(msg.model_name, info.model_name, sizeof(msg.model_name));
		memcpy(msg.custom_name, info.custom_name, sizeof(msg.custom_name));
		msg.firmware_version = info.firmware_version;
		msg.hardware_version = info.hardware_version;
		msg.uid = info.uid;
		msg.cap_flags = info.cap_flags;
		msg.custom_cap_flags = info.custom_cap_flags;
		copy_limits(info, msg);
		msg.gimbal_device_id = info.gimbal_device_id;
		mavlink_msg_gimbal_device_information_send_struct(_mavlink->get_channel(), &msg);
		return true;
	}
};

// Carries a setpoint to a gimbal device, unlike its neighbours, which report information or
// status. The latest setpoint is repeated at each due time, so a lost message is made good by the
// next one.
class MavlinkStreamGimbalDeviceSetAttitude : public MavlinkStreamLatestRecord<gimbal_device_set_attitude_s>
{
public:
	MAVLINK_STREAM_IDENTITY(MavlinkStreamGimbalDeviceSetAttitude, "GIMBAL_DEVICE_SET_ATTITUDE",
				MAVLINK_MSG_ID_GIMBAL_DEVICE_SET_ATTITUDE)

private:
	explicit MavlinkStreamGimbalDeviceSetAttitude(MavlinkStreamLink *mavlink) :
		MavlinkStreamLatestRecord(mavlink, ORB_ID::gimbal_device_set_attitude, MAVLINK_MSG_ID_GIMBAL_DEVICE_SET_ATTITUDE_LEN) {}

	bool send() override
	{
		gimbal_device_set_attitude_s sp;

		if (!latest(sp)) {
			return false;
		}

		mavlink_gimbal_device_set_attitude_t msg{};
		// The addressee comes from the publisher of the setpoint; this stream doesn't choose the
		// gimbal.
		msg.target_system = sp.target_system;
		msg.target_component = sp.target_component;
		msg.flags = sp.flags;

		// The quaternion is copied element by element in the record's order, without normalising
		// it.
		for (int i = 0; i < 4; i++) {
			msg.q[i] = sp.q[i];
		}

		msg.angular_velocity_x = sp.angular_velocity_x;
		msg.angular_velocity_y = sp.angular_velocity_y;
		msg.angular_velocity_z = sp.angular_velocity_z;
		mavlink_msg_gimbal_device_set_attitude_send_struct(_mavlink->get_channel(), &msg);
		return true;
	}
};

// Describes what the gimbal manager offers for one gimbal device, which gimbal_device_id names.
// The limits use the same helper as the device information, so both messages treat them alike.
class MavlinkStreamGimbalManagerInformation : public MavlinkStreamLatestRecord<gimbal_manager_information_s>
{
public:
	MAVLINK_STREAM_IDENTITY(MavlinkStreamGimbalManagerInformation, "GIMBAL_MANAGER_INFORMATION",
				MAVLINK_MSG_ID_GIMBAL_MANAGER_INFORMATION)

private:
	explicit MavlinkStreamGimbalManagerInformation(MavlinkStreamLink *mavlink) :
		MavlinkStreamLatestRecord(mavlink, ORB_ID::gimbal_manager_information, MAVLINK_MSG_ID_GIMBAL_MANAGER_INFORMATION_LEN) {}

	bool send() override
	{
		gimbal_manager_information_s info;

		if (!latest(info)) {
			return false;
		}

		mavlink_gimbal_manager_information_t msg{};
		msg.time_boot_ms = static_cast<uint32_t>(info.timestamp / 1000);
		// Passed on bit for bit; the record must already use the message's flag layout.
		msg.cap_flags = info.cap_flags;
		msg.gimbal_device_id = info.gimbal_device_id;
		copy_limits(info, msg);
		mavlink_msg_gimbal_manager_information_send_struct(_mavlink->get_channel(), &msg);
		return true;
	}
};

// Tells ground stations who controls the gimbal at present, so they can see whether they are in
// control.
class MavlinkStreamGimbalManagerStatus : public MavlinkStreamLatestRecord<gimbal_manager_status_s>
{
public:
	MAVLINK_STREAM_IDENTITY(MavlinkStreamGimbalManagerStatus, "GIMBAL_MANAGER_STATUS", MAVLINK_MSG_ID_GIMBAL_MANAGER_STATUS)

private:
	explicit MavlinkStreamGimbalManagerStatus(MavlinkStreamLink *mavlink) :
		MavlinkStreamLatestRecord(mavlink, ORB_ID::gimbal_manager_status, MAVLINK_MSG_ID_GIMBAL_MANAGER_STATUS_LEN) {}

	bool send() override
	{
		gimbal_manager_status_s status;

		if (!latest(status)) {
			return false;
		}

		mavlink_gimbal_manager_status_t msg{};
		msg.time_boot_ms = static_cast<uint32_t>(status.timestamp / 1000);
		msg.flags = status.flags;
		msg.gimbal_device_id = status.gimbal_device_id;
		// Each controller is identified by a system and component id pair. The two pairs are
		// copied independently, and an unassigned controller is sent with whatever ids the record
		// holds.
		msg.primary_control_sysid = status.primary_control_sysid;
		msg.primary_control_compid = status.primary_control_compid;
		msg.secondary_control_sysid = status.secondary_control_sysid;
		msg.secondary_control_compid = status.secondary_control_compid;
		mavlink_msg_gimbal_manager_status_send_struct(_mavlink->get_channel(), &msg);
		return true;
	}
};
