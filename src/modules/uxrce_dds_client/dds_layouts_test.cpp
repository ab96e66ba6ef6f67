// The wire layout of every record type the DDS bridge carries: size and offset of each field
// against the agreed layouts (written out below), checked on the generated serialisers' actual
// output and read back; and the timestamp rules of both directions.
#include "uxrce_dds_type_info.hpp"

#include <support/platform_environment.h>

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string.h>
#include <string>
#include <vector>

// Compares a table of expected layouts with the type descriptions that uxrce_dds_types() returns,
// then lets those descriptions drive the serialisers over patterned records. The first test ties
// each description to the table; the second trusts the descriptions to find every field in the
// bytes, so the two only prove the agreed layout together. Further tests write out single bytes
// and times by hand, without the descriptions. The tests share one clock, which run_clock_to moves
// forward only, so expected times on the reading side are given relative to the current time.
VYR_TEST_PLATFORM_ENVIRONMENT(1'000'000, false);

namespace
{

// The high-resolution time starts at 0 on the test clock: move it on, so that the times the
// tests write lie in the past.
void run_clock_to(uint64_t us)
{
	// The guard keeps the unsigned subtraction below from wrapping when the clock is already past
	// the target. The call then does nothing, so tests may run in any order and each gets a clock
	// of at least the time it asked for.
	if (hrt_absolute_time() < us) {
		vyr_test_clock_advance(us - hrt_absolute_time());
	}
}

// Type name, serialised size, "offset field type; ..." in definition order. Nested records are
// listed under their own name; their timestamps are never shifted.
struct Layout {
	// Looked up by exact match in find_type, so it is written without the "_s" that nested fields
	// carry in the strings below.
	const char *type;
	// The end of the last field, not rounded up to any alignment: landing_gear is 8 bytes of time
	// and one int8, hence 9.
	uint32_t size;
	// Read by parse, which splits at each semicolon and then at white space, so neither a name nor
	// a type may contain a space.
	const char *fields;
};

// Each scalar starts at the next multiple of its own size, and an array is aligned by its element.
// In register_ext_component_reply the 25 characters from 16 end at 41, so the uint16 after them
// moves to 42. Arrays have a fixed length and no count in front: the 25 argument bytes of event
// run from 14 straight up to log_levels at 39. A nested record takes its full serialised size, so
// five events of 40 bytes from 16 end at 216. Order matters, as fields are compared by index.
const Layout layouts[] = {
	{"position_setpoint", 88, "0 timestamp uint64; 8 valid bool; 9 type uint8; 12 vx float32; 16 vy float32; 20 vz float32; 24 lat float64; 32 lon float64; 40 alt float32; 44 yaw float32; 48 loiter_radius float32; 52 loiter_minor_radius float32; 56 loiter_direction_counter_clockwise bool; 60 loiter_orientation float32; 64 loiter_pattern uint8; 68 acceptance_radius float32; 72 alt_acceptance_radius float32; 76 cruising_speed float32; 80 gliding_enabled bool; 84 cruising_throttle float32"},
	{"event", 40, "0 timestamp uint64; 8 id uint32; 12 event_sequence uint16; 14 arguments uint8[25]; 39 log_levels uint8"},
	{"actuator_motors", 68, "0 timestamp uint64; 8 timestamp_sample uint64; 16 reversible_flags uint16; 20 control float32[12]"},
	{"actuator_servos", 48, "0 timestamp uint64; 8 timestamp_sample uint64; 16 control float32[8]"},
	{"airspeed_validated", 44, "0 timestamp uint64; 8 indicated_airspeed_m_s float32; 12 calibrated_airspeed_m_s float32; 16 true_airspeed_m_s float32; 20 airspeed_source int8; 24 calibrated_ground_minus_wind_m_s float32; 28 calibraded_airspeed_synth_m_s float32; 32 airspeed_derivative_filtered float32; 36 throttle_filtered float32; 40 pitch_filtered float32"},
	{"arming_check_reply", 227, "0 timestamp uint64; 8 request_id uint8; 9 registration_id uint8; 10 health_component_index uint8; 11 health_component_is_present bool; 12 health_component_warning bool; 13 health_component_error bool; 14 can_arm_and_run bool; 15 num_events uint8; 16 events event_s[5]; 216 mode_req_angular_velocity bool; 217 mode_req_attitude bool; 218 mode_req_local_alt bool; 219 mode_req_local_position bool; 220 mode_req_local_position_relaxed bool; 221 mode_req_global_position bool; 222 mode_req_global_position_relaxed bool; 223 mode_req_mission bool; 224 mode_req_home_position bool; 225 mode_req_prevent_arming bool; 226 mode_req_manual_control bool"},
	{"arming_check_request", 16, "0 timestamp uint64; 8 request_id uint8; 12 valid_registrations_mask uint32"},
	{"battery_status", 176, "0 timestamp uint64; 8 connected bool; 12 voltage_v float32; 16 current_a float32; 20 current_average_a float32; 24 discharged_mah float32; 28 remaining float32; 32 scale float32; 36 time_remaining_s float32; 40 temperature float32; 44 cell_count uint8; 45 source uint8; 46 priority uint8; 48 capacity uint16; 50 cycle_count uint16; 52 average_time_to_empty uint16; 54 manufacture_date uint16; 56 state_of_health uint16; 58 max_error uint16; 60 id uint8; 62 interface_error uint16; 64 voltage_cell_v float32[14]; 120 max_cell_voltage_delta float32; 124 is_powering_off bool; 125 is_required bool; 126 warning uint8; 128 faults uint16; 132 full_charge_capacity_wh float32; 136 remaining_capacity_wh float32; 140 over_discharge_count uint16; 144 nominal_voltage float32; 148 internal_resistance_estimate float32; 152 ocv_estimate float32; 156 ocv_estimate_filtered float32; 160 volt_based_soc_estimate float32; 164 voltage_prediction float32; 168 prediction_error float32; 172 estimation_covariance_norm float32"},
	{"collision_constraints", 24, "0 timestamp uint64; 8 original_setpoint float32[2]; 16 adapted_setpoint float32[2]"},
	{"config_overrides", 14, "0 timestamp uint64; 8 disable_auto_disarm bool; 9 defer_failsafes bool; 10 defer_failsafes_timeout_s int16; 12 source_type int8; 13 source_id uint8"},
	{"distance_sensor", 58, "0 timestamp uint64; 8 device_id uint32; 12 min_distance float32; 16 max_distance float32; 20 current_distance float32; 24 variance float32; 28 signal_quality int8; 29 type uint8; 32 h_fov float32; 36 v_fov float32; 40 q float32[4]; 56 orientation uint8; 57 mode uint8"},
	{"estimator_status_flags", 98, "0 timestamp uint64; 8 timestamp_sample uint64; 16 control_status_changes uint32; 20 cs_tilt_align bool; 21 cs_yaw_align bool; 22 cs_gnss_pos bool; 23 cs_opt_flow bool; 24 cs_mag_hdg bool; 25 cs_mag_3d bool; 26 cs_mag_dec bool; 27 cs_in_air bool; 28 cs_wind bool; 29 cs_baro_hgt bool; 30 cs_rng_hgt bool; 31 cs_gps_hgt bool; 32 cs_ev_pos bool; 33 cs_ev_yaw bool; 34 cs_ev_hgt bool; 35 cs_fuse_beta bool; 36 cs_mag_field_disturbed bool; 37 cs_fixed_wing bool; 38 cs_mag_fault bool; 39 cs_fuse_aspd bool; 40 cs_gnd_effect bool; 41 cs_rng_stuck bool; 42 cs_gnss_yaw bool; 43 cs_mag_aligned_in_flight bool; 44 cs_ev_vel bool; 45 cs_synthetic_mag_z bool; 46 cs_vehicle_at_rest bool; 47 cs_gnss_yaw_fault bool; 48 cs_rng_fault bool; 49 cs_inertial_dead_reckoning bool; 50 cs_wind_dead_reckoning bool; 51 cs_rng_kin_consistent bool; 52 cs_fake_pos bool; 53 cs_fake_hgt bool; 54 cs_gravity_vector bool; 55 cs_mag bool; 56 cs_ev_yaw_fault bool; 57 cs_mag_heading_consistent bool; 58 cs_aux_gpos bool; 59 cs_rng_terrain bool; 60 cs_opt_flow_terrain bool; 61 cs_valid_fake_pos bool; 62 cs_constant_pos bool; 63 cs_baro_fault bool; 64 cs_gnss_vel bool; 65 cs_gnss_fault bool; 66 cs_yaw_manual bool; 67 cs_gnss_hgt_fault bool; 68 fault_status_changes uint32; 72 fs_bad_mag_x bool; 73 fs_bad_mag_y bool; 74 fs_bad_mag_z bool; 75 fs_bad_hdg bool; 76 fs_bad_mag_decl bool; 77 fs_bad_airspeed bool; 78 fs_bad_sideslip bool; 79 fs_bad_optflow_x bool; 80 fs_bad_optflow_y bool; 81 fs_bad_acc_vertical bool; 82 fs_bad_acc_clipping bool; 84 innovation_fault_status_changes uint32; 88 reject_hor_vel bool; 89 reject_ver_vel bool; 90 reject_hor_pos bool; 91 reject_ver_pos bool; 92 reject_yaw bool; 93 reject_airspeed bool; 94 reject_sideslip bool; 95 reject_hagl bool; 96 reject_optflow_x bool; 97 reject_optflow_y bool"},
	{"failsafe_flags", 91, "0 timestamp uint64; 8 mode_req_angular_velocity uint32; 12 mode_req_attitude uint32; 16 mode_req_local_alt uint32; 20 mode_req_local_position uint32; 24 mode_req_local_position_relaxed uint32; 28 mode_req_global_position uint32; 32 mode_req_global_position_relaxed uint32; 36 mode_req_mission uint32; 40 mode_req_offboard_signal uint32; 44 mode_req_home_position uint32; 48 mode_req_wind_and_flight_time_compliance uint32; 52 mode_req_prevent_arming uint32; 56 mode_req_manual_control uint32; 60 mode_req_other uint32; 64 angular_velocity_invalid bool; 65 attitude_invalid bool; 66 local_altitude_invalid bool; 67 local_position_invalid bool; 68 local_position_invalid_relaxed bool; 69 local_velocity_invalid bool; 70 global_position_invalid bool; 71 global_position_invalid_relaxed bool; 72 auto_mission_missing bool; 73 offboard_control_signal_lost bool; 74 home_position_invalid bool; 75 manual_control_signal_lost bool; 76 gcs_connection_lost bool; 77 battery_warning uint8; 78 battery_low_remaining_time bool; 79 battery_unhealthy bool; 80 geofence_breached bool; 81 mission_failure bool; 82 vtol_fixed_wing_system_failure bool; 83 wind_limit_exceeded bool; 84 flight_time_limit_exceeded bool; 85 position_accuracy_low bool; 86 navigator_failure bool; 87 fd_critical_failure bool; 88 fd_esc_arming_failure bool; 89 fd_imbalanced_prop bool; 90 fd_motor_failure bool"},
	{"fixed_wing_lateral_setpoint", 20, "0 timestamp uint64; 8 course float32; 12 airspeed_direction float32; 16 lateral_acceleration float32"},
	{"fixed_wing_longitudinal_setpoint", 28, "0 timestamp uint64; 8 altitude float32; 12 height_rate float32; 16 equivalent_airspeed float32; 20 pitch_direct float32; 24 throttle_direct float32"},
	{"gimbal_device_attitude_status", 54, "0 timestamp uint64; 8 target_system uint8; 9 target_component uint8; 10 device_flags uint16; 12 q float32[4]; 28 angular_velocity_x float32; 32 angular_velocity_y float32; 36 angular_velocity_z float32; 40 failure_flags uint32; 44 delta_yaw float32; 48 delta_yaw_velocity float32; 52 gimbal_device_id uint8; 53 received_from_mavlink bool"},
	{"goto_setpoint", 52, "0 timestamp uint64; 8 position float32[3]; 20 flag_control_heading bool; 24 heading float32; 28 flag_set_max_horizontal_speed bool; 32 max_horizontal_speed float32; 36 flag_set_max_vertical_speed bool; 40 max_vertical_speed float32; 44 flag_set_max_heading_rate bool; 48 max_heading_rate float32"},
	{"home_position", 60, "0 timestamp uint64; 8 lat float64; 16 lon float64; 24 alt float32; 28 x float32; 32 y float32; 36 z float32; 40 roll float32; 44 pitch float32; 48 yaw float32; 52 valid_alt bool; 53 valid_hpos bool; 54 valid_lpos bool; 55 manual_home bool; 56 update_count uint32"},
	{"landing_gear", 9, "0 timestamp uint64; 8 landing_gear int8"},
	{"lateral_control_configuration", 12, "0 timestamp uint64; 8 lateral_accel_max float32"},
	{"longitudinal_control_configuration", 38, "0 timestamp uint64; 8 pitch_min float32; 12 pitch_max float32; 16 throttle_min float32; 20 throttle_max float32; 24 climb_rate_target float32; 28 sink_rate_target float32; 32 speed_weight float32; 36 enforce_low_height_condition bool; 37 disable_underspeed_protection bool"},
	{"manual_control_setpoint", 68, "0 timestamp uint64; 8 timestamp_sample uint64; 16 valid bool; 17 data_source uint8; 20 roll float32; 24 pitch float32; 28 yaw float32; 32 throttle float32; 36 flaps float32; 40 aux1 float32; 44 aux2 float32; 48 aux3 float32; 52 aux4 float32; 56 aux5 float32; 60 aux6 float32; 64 sticks_moving bool; 66 buttons uint16"},
	{"message_format_request", 60, "0 timestamp uint64; 8 protocol_version uint16; 10 topic_name char[50]"},
	{"message_format_response", 68, "0 timestamp uint64; 8 protocol_version uint16; 10 topic_name char[50]; 60 success bool; 64 message_hash uint32"},
	{"mode_completed", 10, "0 timestamp uint64; 8 result uint8; 9 nav_state uint8"},
	{"obstacle_distance", 168, "0 timestamp uint64; 8 frame uint8; 9 sensor_type uint8; 10 distances uint16[72]; 156 increment float32; 160 min_distance uint16; 162 max_distance uint16; 164 angle_offset float32"},
	{"offboard_control_mode", 15, "0 timestamp uint64; 8 position bool; 9 velocity bool; 10 acceleration bool; 11 attitude bool; 12 body_rate bool; 13 thrust_and_torque bool; 14 direct_actuator bool"},
	{"onboard_computer_status", 240, "0 timestamp uint64; 8 uptime uint32; 12 type uint8; 13 cpu_cores uint8[8]; 21 cpu_combined uint8[10]; 31 gpu_cores uint8[4]; 35 gpu_combined uint8[10]; 45 temperature_board int8; 46 temperature_core int8[8]; 54 fan_speed int16[4]; 64 ram_usage uint32; 68 ram_total uint32; 72 storage_type uint32[4]; 88 storage_usage uint32[4]; 104 storage_total uint32[4]; 120 link_type uint32[6]; 144 link_tx_rate uint32[6]; 168 link_rx_rate uint32[6]; 192 link_tx_max uint32[6]; 216 link_rx_max uint32[6]"},
	{"position_setpoint_triplet", 272, "0 timestamp uint64; 8 previous position_setpoint_s; 96 current position_setpoint_s; 184 next position_setpoint_s"},
	{"register_ext_component_reply", 48, "0 timestamp uint64; 8 request_id uint64; 16 name char[25]; 42 vyr_ros2_api_version uint16; 44 success bool; 45 arming_check_id int8; 46 mode_id int8; 47 mode_executor_id int8"},
	{"register_ext_component_request", 50, "0 timestamp uint64; 8 request_id uint64; 16 name char[25]; 42 vyr_ros2_api_version uint16; 44 register_arming_check bool; 45 register_mode bool; 46 register_mode_executor bool; 47 enable_replace_internal_mode bool; 48 replace_internal_mode uint8; 49 activate_mode_immediately bool"},
	{"rover_attitude_setpoint", 12, "0 timestamp uint64; 8 yaw_setpoint float32"},
	{"rover_position_setpoint", 36, "0 timestamp uint64; 8 position_ned float32[2]; 16 start_ned float32[2]; 24 cruising_speed float32; 28 arrival_speed float32; 32 yaw float32"},
	{"rover_rate_setpoint", 12, "0 timestamp uint64; 8 yaw_rate_setpoint float32"},
	{"rover_speed_setpoint", 16, "0 timestamp uint64; 8 speed_body_x float32; 12 speed_body_y float32"},
	{"rover_steering_setpoint", 12, "0 timestamp uint64; 8 normalized_steering_setpoint float32"},
	{"rover_throttle_setpoint", 16, "0 timestamp uint64; 8 throttle_body_x float32; 12 throttle_body_y float32"},
	{"sensor_combined", 48, "0 timestamp uint64; 8 gyro_rad float32[3]; 20 gyro_integral_dt uint32; 24 accelerometer_timestamp_relative int32; 28 accelerometer_m_s2 float32[3]; 40 accelerometer_integral_dt uint32; 44 accelerometer_clipping uint8; 45 gyro_clipping uint8; 46 accel_calibration_count uint8; 47 gyro_calibration_count uint8"},
	{"sensor_gps", 163, "0 timestamp uint64; 8 timestamp_sample uint64; 16 device_id uint32; 24 latitude_deg float64; 32 longitude_deg float64; 40 altitude_msl_m float64; 48 altitude_ellipsoid_m float64; 56 s_variance_m_s float32; 60 c_variance_rad float32; 64 fix_type uint8; 68 eph float32; 72 epv float32; 76 hdop float32; 80 vdop float32; 84 noise_per_ms int32; 88 automatic_gain_control uint16; 90 jamming_state uint8; 92 jamming_indicator int32; 96 spoofing_state uint8; 97 authentication_state uint8; 100 vel_m_s float32; 104 vel_n_m_s float32; 108 vel_e_m_s float32; 112 vel_d_m_s float32; 116 cog_rad float32; 120 vel_ned_valid bool; 124 timestamp_time_relative int32; 128 time_utc_usec uint64; 136 satellites_used uint8; 140 system_error uint32; 144 heading float32; 148 heading_offset float32; 152 heading_accuracy float32; 156 rtcm_injection_rate float32; 160 selected_rtcm_instance uint8; 161 rtcm_crc_failed bool; 162 rtcm_msg_used uint8"},
	{"sensor_optical_flow", 77, "0 timestamp uint64; 8 timestamp_sample uint64; 16 device_id uint32; 20 pixel_flow float32[2]; 28 delta_angle float32[3]; 40 delta_angle_available bool; 44 distance_m float32; 48 distance_available bool; 52 integration_timespan_us uint32; 56 quality uint8; 60 error_count uint32; 64 max_flow_rate float32; 68 min_ground_distance float32; 72 max_ground_distance float32; 76 mode uint8"},
	{"telemetry_status", 85, "0 timestamp uint64; 8 type uint8; 9 mode uint8; 10 flow_control bool; 11 forwarding bool; 12 mavlink_v2 bool; 13 ftp bool; 14 streams uint8; 16 data_rate float32; 20 rate_multiplier float32; 24 tx_rate_avg float32; 28 tx_error_rate_avg float32; 32 tx_message_count uint32; 36 tx_buffer_overruns uint32; 40 rx_rate_avg float32; 44 rx_message_count uint32; 48 rx_message_lost_count uint32; 52 rx_buffer_overruns uint32; 56 rx_parse_errors uint32; 60 rx_packet_drop_count uint32; 64 rx_message_lost_rate float32; 68 heartbeat_type_antenna_tracker bool; 69 heartbeat_type_gcs bool; 70 heartbeat_type_onboard_controller bool; 71 heartbeat_type_gimbal bool; 72 heartbeat_type_adsb bool; 73 heartbeat_type_camera bool; 74 heartbeat_type_parachute bool; 75 heartbeat_type_open_drone_id bool; 76 heartbeat_component_telemetry_radio bool; 77 heartbeat_component_log bool; 78 heartbeat_component_osd bool; 79 heartbeat_component_vio bool; 80 heartbeat_component_pairing_manager bool; 81 heartbeat_component_udp_bridge bool; 82 heartbeat_component_uart_bridge bool; 83 open_drone_id_system_healthy bool; 84 parachute_system_healthy bool"},
	{"timesync_status", 44, "0 timestamp uint64; 8 source_protocol uint8; 16 remote_timestamp uint64; 24 observed_offset int64; 32 estimated_offset int64; 40 round_trip_time uint32"},
	{"trajectory_setpoint", 64, "0 timestamp uint64; 8 position float32[3]; 20 velocity float32[3]; 32 acceleration float32[3]; 44 jerk float32[3]; 56 yaw float32; 60 yawspeed float32"},
	{"transponder_report", 86, "0 timestamp uint64; 8 icao_address uint32; 16 lat float64; 24 lon float64; 32 altitude_type uint8; 36 altitude float32; 40 heading float32; 44 hor_velocity float32; 48 ver_velocity float32; 52 callsign char[9]; 61 emitter_type uint8; 62 tslc uint8; 64 flags uint16; 66 squawk uint16; 68 uas_id uint8[18]"},
	{"unregister_ext_component", 36, "0 timestamp uint64; 8 name char[25]; 33 arming_check_id int8; 34 mode_id int8; 35 mode_executor_id int8"},
	{"vehicle_attitude", 49, "0 timestamp uint64; 8 timestamp_sample uint64; 16 q float32[4]; 32 delta_q_reset float32[4]; 48 quat_reset_counter uint8"},
	{"vehicle_attitude_setpoint", 40, "0 timestamp uint64; 8 yaw_sp_move_rate float32; 12 q_d float32[4]; 28 thrust_body float32[3]"},
	{"vehicle_command_ack", 25, "0 timestamp uint64; 8 command uint32; 12 result uint8; 13 result_param1 uint8; 16 result_param2 int32; 20 target_system uint8; 22 target_component uint16; 24 from_external bool"},
	{"vehicle_command", 56, "0 timestamp uint64; 8 param1 float32; 12 param2 float32; 16 param3 float32; 20 param4 float32; 24 param5 float64; 32 param6 float64; 40 param7 float32; 44 command uint32; 48 target_system uint8; 49 target_component uint8; 50 source_system uint8; 52 source_component uint16; 54 confirmation uint8; 55 from_external bool"},
	{"vehicle_control_mode", 23, "0 timestamp uint64; 8 flag_armed bool; 9 flag_multicopter_position_control_enabled bool; 10 flag_control_manual_enabled bool; 11 flag_control_auto_enabled bool; 12 flag_control_offboard_enabled bool; 13 flag_control_position_enabled bool; 14 flag_control_velocity_enabled bool; 15 flag_control_altitude_enabled bool; 16 flag_control_climb_rate_enabled bool; 17 flag_control_acceleration_enabled bool; 18 flag_control_attitude_enabled bool; 19 flag_control_rates_enabled bool; 20 flag_control_allocation_enabled bool; 21 flag_control_termination_enabled bool; 22 source_id uint8"},
	{"vehicle_global_position", 70, "0 timestamp uint64; 8 timestamp_sample uint64; 16 lat float64; 24 lon float64; 32 alt float32; 36 alt_ellipsoid float32; 40 lat_lon_valid bool; 41 alt_valid bool; 44 delta_alt float32; 48 delta_terrain float32; 52 lat_lon_reset_counter uint8; 53 alt_reset_counter uint8; 54 terrain_reset_counter uint8; 56 eph float32; 60 epv float32; 64 terrain_alt float32; 68 terrain_alt_valid bool; 69 dead_reckoning bool"},
	{"vehicle_land_detected", 20, "0 timestamp uint64; 8 freefall bool; 9 ground_contact bool; 10 maybe_landed bool; 11 landed bool; 12 in_ground_effect bool; 13 in_descend bool; 14 has_low_throttle bool; 15 vertical_movement bool; 16 horizontal_movement bool; 17 rotational_movement bool; 18 close_to_ground_or_skipped_check bool; 19 at_rest bool"},
	{"vehicle_local_position", 216, "0 timestamp uint64; 8 timestamp_sample uint64; 16 xy_valid bool; 17 z_valid bool; 18 v_xy_valid bool; 19 v_z_valid bool; 20 x float32; 24 y float32; 28 z float32; 32 delta_xy float32[2]; 40 xy_reset_counter uint8; 44 delta_z float32; 48 z_reset_counter uint8; 52 vx float32; 56 vy float32; 60 vz float32; 64 z_deriv float32; 68 delta_vxy float32[2]; 76 vxy_reset_counter uint8; 80 delta_vz float32; 84 vz_reset_counter uint8; 88 ax float32; 92 ay float32; 96 az float32; 100 heading float32; 104 heading_var float32; 108 unaided_heading float32; 112 delta_heading float32; 116 heading_reset_counter uint8; 117 heading_good_for_control bool; 120 tilt_var float32; 124 xy_global bool; 125 z_global bool; 128 ref_timestamp uint64; 136 ref_lat float64; 144 ref_lon float64; 152 ref_alt float32; 156 dist_bottom_valid bool; 160 dist_bottom float32; 164 dist_bottom_var float32; 168 delta_dist_bottom float32; 172 dist_bottom_reset_counter uint8; 173 dist_bottom_sensor_bitfield uint8; 176 eph float32; 180 epv float32; 184 evh float32; 188 evv float32; 192 dead_reckoning bool; 196 vxy_max float32; 200 vz_max float32; 204 hagl_min float32; 208 hagl_max_z float32; 212 hagl_max_xy float32"},
	{"vehicle_odometry", 114, "0 timestamp uint64; 8 timestamp_sample uint64; 16 pose_frame uint8; 20 position float32[3]; 32 q float32[4]; 48 velocity_frame uint8; 52 velocity float32[3]; 64 angular_velocity float32[3]; 76 position_variance float32[3]; 88 orientation_variance float32[3]; 100 velocity_variance float32[3]; 112 reset_counter uint8; 113 quality int8"},
	{"vehicle_rates_setpoint", 33, "0 timestamp uint64; 8 roll float32; 12 pitch float32; 16 yaw float32; 20 thrust_body float32[3]; 32 reset_integral bool"},
	{"vehicle_status", 80, "0 timestamp uint64; 8 armed_time uint64; 16 takeoff_time uint64; 24 arming_state uint8; 25 latest_arming_reason uint8; 26 latest_disarming_reason uint8; 32 nav_state_timestamp uint64; 40 nav_state_user_intention uint8; 41 nav_state uint8; 42 executor_in_charge uint8; 44 valid_nav_states_mask uint32; 48 can_set_nav_states_mask uint32; 52 failure_detector_status uint16; 54 hil_state uint8; 55 vehicle_type uint8; 56 failsafe bool; 57 failsafe_and_user_took_over bool; 58 failsafe_defer_state uint8; 59 gcs_connection_lost bool; 60 gcs_connection_lost_counter uint8; 61 high_latency_data_link_lost bool; 62 is_vtol bool; 63 is_vtol_tailsitter bool; 64 in_transition_mode bool; 65 in_transition_to_fw bool; 66 system_type uint8; 67 system_id uint8; 68 component_id uint8; 69 safety_button_available bool; 70 safety_off bool; 71 power_input_valid bool; 72 usb_connected bool; 73 open_drone_id_system_present bool; 74 open_drone_id_system_healthy bool; 75 parachute_system_present bool; 76 parachute_system_healthy bool; 77 rc_calibration_in_progress bool; 78 calibration_enabled bool; 79 pre_flight_checks_pass bool"},
	{"vehicle_thrust_setpoint", 28, "0 timestamp uint64; 8 timestamp_sample uint64; 16 xyz float32[3]"},
	{"vehicle_torque_setpoint", 28, "0 timestamp uint64; 8 timestamp_sample uint64; 16 xyz float32[3]"},
	{"vtol_vehicle_status", 10, "0 timestamp uint64; 8 vehicle_vtol_state uint8; 9 fixed_wing_system_failure bool"},
	{"wind", 48, "0 timestamp uint64; 8 timestamp_sample uint64; 16 windspeed_north float32; 20 windspeed_east float32; 24 variance_north float32; 28 variance_east float32; 32 tas_innov float32; 36 tas_innov_var float32; 40 beta_innov float32; 44 beta_innov_var float32"},
};

// One entry of a layout string after parsing. The first test compares it with the description at
// the same index.
struct ExpectedField {
	uint32_t offset;
	std::string name;
	std::string type;  // as written: "float32[4]", "position_setpoint", "event[5]"
};

// Turns a layout string into entries in written order. "0 timestamp uint64; 8 valid bool" gives
// two entries, {0, timestamp, uint64} and {8, valid, bool}.
std::vector<ExpectedField> parse(const char *fields)
{
	std::vector<ExpectedField> out;
	std::stringstream all(fields);
	std::string item;

	while (std::getline(all, item, ';')) {
		std::stringstream words(item);
		ExpectedField f;
		// Extraction with >> skips leading white space, so the blank left after each semicolon
		// does no harm. Offsets are read as decimal numbers.
		words >> f.offset >> f.name >> f.type;
		out.push_back(f);
	}

	return out;
}

// Linear search through the registered descriptions. The result points at the registry's own
// entry, and callers must check it for null before use.
const UxrceDdsTypeInfo *find_type(const std::string &name)
{
	size_t count = 0;
	const UxrceDdsTypeInfo *const *types = uxrce_dds_types(&count);

	for (size_t i = 0; i < count; i++) {
		// The left side is a std::string, so this compares the characters and not the two
		// pointers.
		if (name == types[i]->name) {
			return types[i];
		}
	}

	// A name with no registered type ends here; the tests turn it into a failure with ASSERT_NE
	// before they touch the description.
	return nullptr;
}

// Rebuilds the type as the table spells it, so that kind, nesting and array length are all checked
// by one string comparison.
std::string type_text(const UxrceDdsFieldInfo &f)
{
	// A description names a nested type without a suffix, while the table writes it with one:
	// "event" becomes "event_s" here.
	const std::string base = std::string(f.type) + (f.nested != nullptr ? "_s" : "");
	// A count of 0 marks a single value and gets no brackets. A float32 with count 4 gives
	// "float32[4]", and a nested event with count 5 gives "event_s[5]".
	return base + (f.count > 0 ? "[" + std::to_string(f.count) + "]" : "");
}

// Tells fill which fields the serialisers treat as times. Only these two exact names count, and
// only in the outermost record; others such as ref_timestamp, armed_time or remote_timestamp are
// ordinary numbers on the wire.
bool is_shifted(const UxrceDdsFieldInfo &f, bool top_level)
{
	return top_level && (strcmp(f.name, "timestamp") == 0 || strcmp(f.name, "timestamp_sample") == 0);
}

// Fills every field of a record with bytes of its own (bools 1, top-level times small and in
// the past), so that each field is told apart on the wire.
void fill(const UxrceDdsTypeInfo &type, uint8_t *record, uint8_t &seed, bool top_level)
{
	// Only described fields are written, so padding inside the record keeps the zeros it was
	// created with. The seed is passed by reference and runs on through arrays and nested records,
	// so neighbouring fields get different bytes.
	for (size_t i = 0; i < type.field_count; i++) {
		const UxrceDdsFieldInfo &f = type.fields[i];
		// A single value has count 0 but still holds one element, so the loop below must run once
		// for it.
		const uint32_t count = f.count > 0 ? f.count : 1;

		for (uint32_t e = 0; e < count; e++) {
			// Within the record the elements lie element_size apart. The distance on the wire can
			// differ for nested records, which is why check_wire works out its own.
			uint8_t *element = record + f.record_offset + e * f.element_size;

			if (f.nested != nullptr) {
				// Passing false makes nested timestamps take the byte pattern below instead of a
				// small time. They become huge values, which come back intact only if the reader
				// neither shifts nor clamps them.
				fill(*f.nested, element, seed, false);

			} else if (strcmp(f.type, "bool") == 0) {
				*element = 1;

			} else if (is_shifted(f, top_level)) {
				// A time must be neither 0 nor ahead of the clock, as the reader would replace it
				// with the time of arrival. The seed fits in one byte, so the value lies between
				// 1000 and 1255, far below the 10'000'000 the clock is moved to first. With a
				// starting seed of 1 the first timestamp is 1001.
				const uint64_t t = 1000 + seed++;
				memcpy(element, &t, sizeof(t));

			} else {
				for (uint32_t b = 0; b < f.element_size; b++) {
					// The top bit keeps every byte nonzero, so field data can't be mistaken for an
					// alignment byte, which must be 0. The low seven bits count up, so the pattern
					// repeats only after 128 bytes. After a first timestamp that used seed 1, the
					// next bytes are 0x82, 0x83 and so on. An unshifted 64-bit field becomes at
					// least 2^63 this way, so a reader that wrongly took it for a time would clamp
					// it and fail the comparison.
					element[b] = static_cast<uint8_t>(0x80 | (seed++ & 0x7F));
				}
			}
		}
	}
}

// Checks that each field's bytes sit at its expected wire offset, and marks them as used.
void check_wire(const UxrceDdsTypeInfo &type, const uint8_t *record, const uint8_t *wire, uint32_t wire_base,
		std::vector<bool> &used)
{
	// Works in both directions: the record may be the one that was serialised or the one read
	// back. Fields are compared as raw bytes, which fits only while times are written with offset
	// 0 and the host stores numbers in the byte order of the wire.
	for (size_t i = 0; i < type.field_count; i++) {
		const UxrceDdsFieldInfo &f = type.fields[i];
		const uint32_t count = f.count > 0 ? f.count : 1;
		// Nested elements follow each other at their serialised size, which may differ from their
		// size in memory. This holds without gaps because both nested types, at 40 and 88 bytes,
		// are multiples of 8 and so leave the next element aligned.
		const uint32_t wire_element = f.nested != nullptr ? f.nested->wire_size : f.element_size;
		SCOPED_TRACE(f.name);

		for (uint32_t e = 0; e < count; e++) {
			const uint8_t *element = record + f.record_offset + e * f.element_size;
			// Offsets in a description count from the start of its own record, so the base of the
			// enclosing record is added. For events[2] of arming_check_reply this gives 16 + 2 *
			// 40 = 96, and its id, at 8 within the event, is then looked for at 104.
			const uint32_t at = wire_base + f.wire_offset + e * wire_element;

			if (f.nested != nullptr) {
				// The nested call marks the bytes of the inner fields itself. Marking the whole
				// element here would hide the alignment bytes within it from the later check for
				// zeros.
				check_wire(*f.nested, element, wire, at, used);
				continue;
			}

			EXPECT_EQ(memcmp(wire + at, element, f.element_size), 0) << "element " << e << " at " << at;

			for (uint32_t b = 0; b < f.element_size; b++) {
				// The vector must cover at least the serialised size of the outermost record,
				// since no bounds are checked here.
				used[at + b] = true;
			}
		}
	}
}

// Compares descriptions only; nothing is serialised. A change to a record's definition shows up
// here first, as a differing offset, name, type or field count.
TEST(UxrceDdsLayouts, EveryTypeHasTheAgreedSizeAndFieldOffsets)
{
	size_t count = 0;
	// Called for the count alone. Together with the lookup of each row below, equal counts mean
	// that a newly registered type without a row in the table fails the test.
	uxrce_dds_types(&count);
	// The 58 record types of the tables and the two nested in them.
	EXPECT_EQ(count, sizeof(layouts) / sizeof(layouts[0]));

	for (const Layout &layout : layouts) {
		SCOPED_TRACE(layout.type);
		const UxrceDdsTypeInfo *type = find_type(layout.type);
		// Ends the whole test, so the rows after a missing type are not looked at until it is
		// found. The plain expectations further down report and go on.
		ASSERT_NE(type, nullptr);
		EXPECT_EQ(type->wire_size, layout.size);
		const std::vector<ExpectedField> expected = parse(layout.fields);
		// Must stop the test on a mismatch, because the loop below indexes both lists with the
		// same i.
		ASSERT_EQ(type->field_count, expected.size());

		for (size_t i = 0; i < expected.size(); i++) {
			SCOPED_TRACE(expected[i].name);
			// The expected name is a std::string, so the text is compared even though the
			// description holds a C string.
			EXPECT_EQ(type->fields[i].name, expected[i].name);
			EXPECT_EQ(type->fields[i].wire_offset, expected[i].offset);
			EXPECT_EQ(type_text(type->fields[i]), expected[i].type);
		}
	}
}

// Runs each type through five steps: fill, serialise, compare bytes, try buffers one byte short,
// and read back. The seed restarts at 1 for each type, so a failure in one row doesn't depend on
// the rows before it.
TEST(UxrceDdsLayouts, SerialisersPutEveryFieldAtItsOffsetAndReadItBack)
{
	// Without this the times of 1001 and up written by fill could lie ahead of a clock near 0, and
	// reading back would clamp them.
	run_clock_to(10'000'000);
	for (const Layout &layout : layouts) {
		SCOPED_TRACE(layout.type);
		const UxrceDdsTypeInfo *type = find_type(layout.type);
		ASSERT_NE(type, nullptr);

		std::vector<uint8_t> record(type->record_size, 0);
		uint8_t seed = 1;
		fill(*type, record.data(), seed, true);

		// Room beyond the size shows any byte written past it.
		std::vector<uint8_t> wire(type->wire_size + 16, 0);
		xrce::CdrBuffer out(wire.data(), wire.size());
		// Offset 0 leaves the times as they are in the record, which lets check_wire compare them
		// byte for byte like any other field.
		ASSERT_TRUE(type->serialize(record.data(), out, 0));
		// Checks the end position separately from the contents: a serialiser that padded the end
		// to a multiple of 8 would fail here, for example with 56 instead of 49 for
		// vehicle_attitude.
		EXPECT_EQ(out.offset(), type->wire_size);

		std::vector<bool> used(wire.size(), false);
		check_wire(*type, record.data(), wire.data(), 0, used);

		// Covers the gaps between fields and the 16 spare bytes at the end alike, since neither
		// was marked by check_wire. Both began as 0 in the buffer.
		for (size_t b = 0; b < wire.size(); b++) {
			if (!used[b]) {
				EXPECT_EQ(wire[b], 0) << "alignment byte " << b << " carries data";
			}
		}

		// A buffer one byte short fails rather than writing past its end.
		std::vector<uint8_t> short_wire(type->wire_size - 1, 0);
		xrce::CdrBuffer short_out(short_wire.data(), short_wire.size());
		EXPECT_FALSE(type->serialize(record.data(), short_out, 0));

		std::vector<uint8_t> back(type->record_size, 0);
		// The buffer ends exactly at the serialised size, so the reader must succeed without any
		// padding behind the last field.
		xrce::CdrBuffer in(wire.data(), type->wire_size);
		ASSERT_TRUE(type->deserialize(in, back.data(), 0));
		xrce::CdrBuffer short_in(wire.data(), type->wire_size - 1);
		// A separate target keeps the failing read away from the record that is compared below.
		std::vector<uint8_t> scratch(type->record_size, 0);
		EXPECT_FALSE(type->deserialize(short_in, scratch.data(), 0));

		// Every field comes back; the record's trailing fill stays as it was.
		std::vector<bool> unused(wire.size(), false);
		// Compares against the wire bytes, already matched with the original record above, so
		// padding in the two records plays no part. The marks are needed only as an argument and
		// are not read afterwards.
		check_wire(*type, back.data(), wire.data(), 0, unused);
	}
}

// A few records in full, with their values and offsets named, for the cases that are easiest
// to get wrong: a field placed after alignment bytes, and a size that is not a multiple of 8.
TEST(UxrceDdsLayouts, AlignmentGapsAndUnpaddedEnds)
{
	// Value initialisation sets the fields not named below to zero, so only the chosen bytes stand
	// out in the output.
	vehicle_command_s command{};
	command.timestamp = 1;
	command.source_system = 0x11;
	command.source_component = 0x2233;
	command.confirmation = 0x44;
	command.from_external = true;
	uint8_t wire[64] {};
	xrce::CdrBuffer out(wire, sizeof(wire));
	ASSERT_TRUE(ucdr_serialize_vehicle_command(&command, out, 0));
	EXPECT_EQ(out.offset(), 56u);
	EXPECT_EQ(wire[50], 0x11);
	// The one-byte source_system at 50 would leave the uint16 after it on an odd offset, so 51 is
	// skipped and source_component starts at 52.
	EXPECT_EQ(wire[51], 0x00);
	// The low byte comes first on the wire: 0x2233 is written as 0x33, then 0x22.
	EXPECT_EQ(wire[52], 0x33);
	EXPECT_EQ(wire[53], 0x22);
	EXPECT_EQ(wire[54], 0x44);
	EXPECT_EQ(wire[55], 0x01);

	message_format_response_s response{};
	response.success = true;
	response.message_hash = 0xA1B2C3D4;
	uint8_t response_wire[80] {};
	xrce::CdrBuffer response_out(response_wire, sizeof(response_wire));
	ASSERT_TRUE(ucdr_serialize_message_format_response(&response, response_out, 0));
	// The hash occupies 64 to 67 and the record stops there, although 68 is not a multiple of 8.
	EXPECT_EQ(response_out.offset(), 68u);
	EXPECT_EQ(response_wire[60], 0x01);
	// The OR is 0 only if all three gap bytes are 0. They lie between the bool at 60 and the hash,
	// which needs a multiple of 4.
	EXPECT_EQ(response_wire[61] | response_wire[62] | response_wire[63], 0);
	EXPECT_EQ(response_wire[64], 0xD4);
	EXPECT_EQ(response_wire[67], 0xA1);

	vehicle_attitude_s attitude{};
	attitude.quat_reset_counter = 7;
	uint8_t attitude_wire[56] {};
	xrce::CdrBuffer attitude_out(attitude_wire, sizeof(attitude_wire));
	ASSERT_TRUE(ucdr_serialize_vehicle_attitude(&attitude, attitude_out, 0));
	// Two times of 8 bytes and two groups of four floats make 48; the single counter byte then
	// ends the record at 49.
	EXPECT_EQ(attitude_out.offset(), 49u);
	EXPECT_EQ(attitude_wire[48], 7);
}

// Copies the bytes instead of casting the pointer, so p may have any alignment. Eight bytes must
// be readable there, and they are taken in the host's byte order.
uint64_t read_u64(const uint8_t *p)
{
	uint64_t v = 0;
	memcpy(&v, p, sizeof(v));
	return v;
}

TEST(UxrceDdsLayouts, OutgoingTopLevelTimesAreShiftedAndNestedOnesAreNot)
{
	// Large enough to need more than 32 bits, so a shift done in a narrower type would show. A
	// local time of 5'000 must appear on the wire as 1'700'000'000'005'000.
	const int64_t offset_us = 1'700'000'000'000'000;

	vehicle_attitude_s attitude{};
	attitude.timestamp = 5'000;
	attitude.timestamp_sample = 4'000;
	uint8_t wire[64] {};
	xrce::CdrBuffer out(wire, sizeof(wire));
	ASSERT_TRUE(ucdr_serialize_vehicle_attitude(&attitude, out, offset_us));
	EXPECT_EQ(read_u64(wire), 5'000u + offset_us);
	// Both top-level times get the same offset, so the distance of 1'000 between them is kept.
	EXPECT_EQ(read_u64(wire + 8), 4'000u + offset_us);

	position_setpoint_triplet_s triplet{};
	triplet.timestamp = 7'000;
	triplet.previous.timestamp = 1;
	triplet.current.timestamp = 2;
	triplet.next.timestamp = 3;
	uint8_t triplet_wire[280] {};
	xrce::CdrBuffer triplet_out(triplet_wire, sizeof(triplet_wire));
	ASSERT_TRUE(ucdr_serialize_position_setpoint_triplet(&triplet, triplet_out, offset_us));
	EXPECT_EQ(read_u64(triplet_wire), 7'000u + offset_us);
	// Each nested record begins with its own timestamp, so these reads use the starts of previous,
	// current and next: 8, then 8 + 88 = 96, then 96 + 88 = 184. Seeing 1, 2 and 3 also shows that
	// the three are written in this order.
	EXPECT_EQ(read_u64(triplet_wire + 8), 1u);
	EXPECT_EQ(read_u64(triplet_wire + 96), 2u);
	EXPECT_EQ(read_u64(triplet_wire + 184), 3u);

	// A negative offset wraps around in 64 bits.
	xrce::CdrBuffer again(wire, sizeof(wire));
	// A new buffer object over the same array starts again at its beginning, so the earlier output
	// is overwritten.
	ASSERT_TRUE(ucdr_serialize_vehicle_attitude(&attitude, again, -6'000));
	// 5'000 - 6'000 is -1'000, which as an unsigned value is 2^64 - 1'000. The writing side keeps
	// this result and does not clamp it; limits apply only when reading.
	EXPECT_EQ(read_u64(wire), static_cast<uint64_t>(5'000 - 6'000));
}

TEST(UxrceDdsLayouts, IncomingTimesBecomeLocalAndNeverLieAhead)
{
	run_clock_to(10'000'000);
	// Taken once and used for all expected values, so the exact comparisons rely on the test clock
	// standing still until the last record is read.
	const uint64_t now = hrt_absolute_time();
	// Keeps the small subtractions from now in the cases below, at most 1'000, from wrapping
	// around.
	ASSERT_GT(now, 10'000u);

	// With now at 10'000'000, the second case puts 10'999'000 on the wire and, less the offset of
	// 1'000'000, expects 9'999'000. The third carries 10'005'000 and is cut to 10'000'000. In the
	// last, 5 - 1'000'000 wraps to a value near 2^64, which counts as ahead of now and is cut in
	// the same way.
	struct Case {
		const char *name;
		uint64_t wire_time;
		int64_t offset_us;
		uint64_t expected;
	} cases[] = {
		{"zero is the time of arrival", 0, 123, now},
		{"the agent's time less the offset", now - 1'000 + 1'000'000, 1'000'000, now - 1'000},
		{"ahead of now is clamped to now", now + 5'000, 0, now},
		{"without synchronisation it passes unchanged", now - 7, 0, now - 7},
		{"a time before the clock started wraps and is clamped", 5, 1'000'000, now},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		uint8_t wire[64] {};
		trajectory_setpoint_s in{};
		in.timestamp = c.wire_time;
		in.yaw = 1.5f;
		xrce::CdrBuffer out(wire, sizeof(wire));
		// Writing with offset 0 puts wire_time into the bytes as given, so the case's offset acts
		// only in the read below.
		ASSERT_TRUE(ucdr_serialize_trajectory_setpoint(&in, out, 0));

		trajectory_setpoint_s back{};
		xrce::CdrBuffer read(wire, 64);
		ASSERT_TRUE(ucdr_deserialize_trajectory_setpoint(read, back, c.offset_us));
		EXPECT_EQ(back.timestamp, c.expected);
		// The value 1.5 is exact in binary, so plain equality is enough. It shows that adjusting
		// the time leaves the other fields alone.
		EXPECT_EQ(back.yaw, 1.5f);
	}

	// Nested times pass unchanged, however far ahead.
	arming_check_reply_s reply{};
	// Slightly in the past and read with offset 0, so the top-level time must come back unchanged
	// too. Any difference would come from the handling of the nested times.
	reply.timestamp = now - 10;
	// One second ahead of the clock, a value that would be cut to now in the outermost record. The
	// middle element is used, so its place in the array, at 96 on the wire, must be right as well.
	reply.events[2].timestamp = now + 1'000'000;
	uint8_t wire[240] {};
	xrce::CdrBuffer out(wire, sizeof(wire));
	ASSERT_TRUE(ucdr_serialize_arming_check_reply(&reply, out, 0));
	arming_check_reply_s back{};
	// Exactly the serialised size of the reply, though the array behind it is larger.
	xrce::CdrBuffer read(wire, 227);
	ASSERT_TRUE(ucdr_deserialize_arming_check_reply(read, back, 0));
	EXPECT_EQ(back.timestamp, now - 10);
	EXPECT_EQ(back.events[2].timestamp, now + 1'000'000);
}

} // namespace
