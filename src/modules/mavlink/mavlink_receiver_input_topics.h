/*
 * The publications of a receiver's input handlers (one set per link). Multi-instance topics of
 * sensors and sources take their own instance per link on first use, so every link is a separate
 * source; the others are shared by all links, the last publication winning.
 */
#pragma once

#include <vEDO/Publication.hpp>
#include <vEDO/PublicationMulti.hpp>
#include <vEDO/topics/airspeed.h>
#include <vEDO/topics/battery_status.h>
#include <vEDO/topics/cellular_status.h>
#include <vEDO/topics/debug_array.h>
#include <vEDO/topics/debug_key_value.h>
#include <vEDO/topics/debug_value.h>
#include <vEDO/topics/debug_vect.h>
#include <vEDO/topics/differential_pressure.h>
#include <vEDO/topics/distance_sensor.h>
#include <vEDO/topics/follow_target.h>
#include <vEDO/topics/generator_status.h>
#include <vEDO/topics/gimbal_device_attitude_status.h>
#include <vEDO/topics/gimbal_device_information.h>
#include <vEDO/topics/gimbal_manager_set_attitude.h>
#include <vEDO/topics/gimbal_manager_set_manual_control.h>
#include <vEDO/topics/gps_inject_data.h>
#include <vEDO/topics/home_position.h>
#include <vEDO/topics/input_rc.h>
#include <vEDO/topics/irlock_report.h>
#include <vEDO/topics/landing_target_pose.h>
#include <vEDO/topics/log_message.h>
#include <vEDO/topics/manual_control_setpoint.h>
#include <vEDO/topics/mavlink_tunnel.h>
#include <vEDO/topics/obstacle_distance.h>
#include <vEDO/topics/offboard_control_mode.h>
#include <vEDO/topics/onboard_computer_status.h>
#include <vEDO/topics/open_drone_id_operator_id.h>
#include <vEDO/topics/open_drone_id_self_id.h>
#include <vEDO/topics/open_drone_id_system.h>
#include <vEDO/topics/ping.h>
#include <vEDO/topics/radio_status.h>
#include <vEDO/topics/sensor_baro.h>
#include <vEDO/topics/sensor_gps.h>
#include <vEDO/topics/sensor_optical_flow.h>
#include <vEDO/topics/trajectory_setpoint.h>
#include <vEDO/topics/transponder_report.h>
#include <vEDO/topics/vehicle_attitude.h>
#include <vEDO/topics/vehicle_attitude_setpoint.h>
#include <vEDO/topics/vehicle_global_position.h>
#include <vEDO/topics/vehicle_local_position.h>
#include <vEDO/topics/vehicle_odometry.h>
#include <vEDO/topics/vehicle_rates_setpoint.h>

// Held by the receiver as _input_pubs. A handler fills a zero-initialised record, stamps it and
// calls publish on the matching member. The choice between Publication and PublicationMulti
// decides whether a second link adds a source or overwrites the first, so changing it changes what
// subscribers see.
struct MavlinkInputPublications {
	// sticks and RC override
	vEDO::PublicationMulti<manual_control_setpoint_s> manual_control_input{ORB_ID(manual_control_input)};
	// Raw channel values from RC_CHANNELS_OVERRIDE, while MANUAL_CONTROL goes to the topic above
	// as scaled sticks.
	vEDO::PublicationMulti<input_rc_s> input_rc{ORB_ID(input_rc)};

	// offboard setpoints
	vEDO::Publication<offboard_control_mode_s> offboard_control_mode{ORB_ID(offboard_control_mode)};
	vEDO::Publication<trajectory_setpoint_s> trajectory_setpoint{ORB_ID(trajectory_setpoint)};
	// This topic and the two virtual ones below carry the same record type, so the compiler cannot
	// notice when a handler picks the wrong member.
	vEDO::Publication<vehicle_attitude_setpoint_s> vehicle_attitude_setpoint{ORB_ID(vehicle_attitude_setpoint)};
	vEDO::Publication<vehicle_attitude_setpoint_s> mc_virtual_attitude_setpoint{ORB_ID(mc_virtual_attitude_setpoint)};
	vEDO::Publication<vehicle_attitude_setpoint_s> fw_virtual_attitude_setpoint{ORB_ID(fw_virtual_attitude_setpoint)};
	vEDO::Publication<vehicle_rates_setpoint_s> vehicle_rates_setpoint{ORB_ID(vehicle_rates_setpoint)};

	// external navigation and ranging
	vEDO::Publication<vehicle_odometry_s> vehicle_visual_odometry{ORB_ID(vehicle_visual_odometry)};
	// Same record type as the visual odometry. ODOMETRY chooses between the two by its estimator
	// type, VISION_POSITION_ESTIMATE uses the visual topic and ATT_POS_MOCAP this one.
	vEDO::Publication<vehicle_odometry_s> vehicle_mocap_odometry{ORB_ID(vehicle_mocap_odometry)};
	// Fed by OPTICAL_FLOW_RAD and HIL_OPTICAL_FLOW through publish_optical_flow. Both use the
	// link's one instance, so the device id in the record tells them apart.
	vEDO::PublicationMulti<sensor_optical_flow_s> sensor_optical_flow{ORB_ID(sensor_optical_flow)};
	// Several range finders behind one link share its instance; the record's device id, which
	// includes the sender's system id, and its orientation distinguish them.
	vEDO::PublicationMulti<distance_sensor_s> distance_sensor{ORB_ID(distance_sensor)};
	// A record replaces the previous one as a whole; ranges from two links are not merged.
	vEDO::Publication<obstacle_distance_s> obstacle_distance{ORB_ID(obstacle_distance)};
	// Receives LANDING_TARGET messages that carry a valid position; those with angles only go to
	// irlock_report below.
	vEDO::Publication<landing_target_pose_s> landing_target_pose{ORB_ID(landing_target_pose)};
	vEDO::Publication<irlock_report_s> irlock_report{ORB_ID(irlock_report)};

	// hardware in the loop (the IMU and magnetometer publish through their sensor objects)
	vEDO::PublicationMulti<sensor_baro_s> sensor_baro{ORB_ID(sensor_baro)};
	// Filled from HIL_SENSOR in pascals, and only when the message flags the differential pressure
	// as updated.
	vEDO::PublicationMulti<differential_pressure_s> differential_pressure{ORB_ID(differential_pressure)};
	// Filled from HIL_GPS, which may also be accepted without hardware in the loop, as decided in
	// handle_input_message.
	vEDO::PublicationMulti<sensor_gps_s> sensor_gps{ORB_ID(sensor_gps)};
	// One HIL_STATE_QUATERNION writes this topic and the next three with a common time stamp. They
	// have a single instance, so there is no separate simulated source that a subscriber could
	// select.
	vEDO::Publication<airspeed_s> airspeed{ORB_ID(airspeed)};
	vEDO::Publication<vehicle_attitude_s> vehicle_attitude{ORB_ID(vehicle_attitude)};
	vEDO::Publication<vehicle_global_position_s> vehicle_global_position{ORB_ID(vehicle_global_position)};
	vEDO::Publication<vehicle_local_position_s> vehicle_local_position{ORB_ID(vehicle_local_position)};
	// Written by publish_hil_battery after HIL_SENSOR, HIL_GPS and HIL_STATE_QUATERNION, so its
	// rate follows the sum of those messages.
	vEDO::PublicationMulti<battery_status_s> battery_status{ORB_ID(battery_status)};

	// gimbal
	vEDO::Publication<gimbal_manager_set_attitude_s> gimbal_manager_set_attitude{ORB_ID(gimbal_manager_set_attitude)};
	vEDO::Publication<gimbal_manager_set_manual_control_s> gimbal_manager_set_manual_control{ORB_ID(gimbal_manager_set_manual_control)};
	vEDO::Publication<gimbal_device_information_s> gimbal_device_information{ORB_ID(gimbal_device_information)};
	vEDO::Publication<gimbal_device_attitude_status_s> gimbal_device_attitude_status{ORB_ID(gimbal_device_attitude_status)};

	// status texts of other components
	vEDO::Publication<log_message_s> log_message{ORB_ID(log_message)};

	// traffic, follow target, Remote ID
	vEDO::Publication<transponder_report_s> transponder_report{ORB_ID(transponder_report)};
	vEDO::Publication<follow_target_s> follow_target{ORB_ID(follow_target)};
	vEDO::Publication<open_drone_id_operator_id_s> open_drone_id_operator_id{ORB_ID(open_drone_id_operator_id)};
	vEDO::Publication<open_drone_id_self_id_s> open_drone_id_self_id{ORB_ID(open_drone_id_self_id)};
	vEDO::Publication<open_drone_id_system_s> open_drone_id_system{ORB_ID(open_drone_id_system)};

	// peripherals, ping, corrections, tunnels, debug values
	vEDO::PublicationMulti<radio_status_s> radio_status{ORB_ID(radio_status)};
	vEDO::PublicationMulti<ping_s> ping{ORB_ID(ping)};
	vEDO::Publication<cellular_status_s> cellular_status{ORB_ID(cellular_status)};
	vEDO::Publication<generator_status_s> generator_status{ORB_ID(generator_status)};
	vEDO::Publication<onboard_computer_status_s> onboard_computer_status{ORB_ID(onboard_computer_status)};
	// An instance per link keeps corrections that arrive over two links in separate streams
	// instead of overwriting each other.
	vEDO::PublicationMulti<gps_inject_data_s> gps_inject_data{ORB_ID(gps_inject_data)};
	vEDO::Publication<mavlink_tunnel_s> mavlink_tunnel{ORB_ID(mavlink_tunnel)};
	// The same record type as mavlink_tunnel on a topic of its own, so its subscribers do not have
	// to sort out other tunnel payloads.
	vEDO::Publication<mavlink_tunnel_s> esc_serial_passthru{ORB_ID(esc_serial_passthru)};
	// The four debug records have different layouts and a topic each, so a named value does not
	// displace a vector or an array.
	vEDO::Publication<debug_key_value_s> debug_key_value{ORB_ID(debug_key_value)};
	vEDO::Publication<debug_value_s> debug_value{ORB_ID(debug_value)};
	vEDO::Publication<debug_vect_s> debug_vect{ORB_ID(debug_vect)};
	vEDO::Publication<debug_array_s> debug_array{ORB_ID(debug_array)};
};
