/*
 * AdsbConflict: decides whether an aircraft reported by a transponder (transponder_report) is on
 * a collision course with the vehicle, keeps the aircraft currently in conflict in a short list
 * so that each is announced once and reminded every 60 s, and tells its owner (the navigator)
 * whether to react by the avoidance mode (NAV_TRAFF_AVOID). Also publishes a fixed set of fake
 * reports (transponder_report) to try the chain from the shell. Navigator task, except the
 * fake reports, which the shell's task sends (they touch only the fake record and its
 * publication, and read the list to print it).
 */
#pragma once

#include <drivers/drv_hrt.h>
#include <vEDO/Publication.hpp>
#include <vEDO/topics/transponder_report.h>

#include <stdint.h>

enum class TRAFFIC_STATE {
	NO_CONFLICT = 0,
	ADD_CONFLICT = 1,
	REMIND_CONFLICT = 2,
	REMOVE_OLD_CONFLICT = 3,
	BUFFER_FULL = 4
};

struct conflict_detection_params_s {
	float crosstrack_separation;      // m
	float vertical_separation;        // m
	int32_t collision_time_threshold; // s
	uint8_t traffic_avoidance_mode;   // 0 none, 1 warn, 2 return, 3 land, 4 hold
};

/* The aircraft in conflict: address and time of its last announcement, in step. */
struct traffic_buffer_s {
	static constexpr int kCapacity = 10;
	uint32_t icao_address[kCapacity];
	hrt_abstime timestamp[kCapacity];
	int size;
};

/* Local twin of the geodesy record, so that this header needs no geodesy include. */
struct traffic_crosstrack_error_s {
	bool past_end;
	float distance; // m
	float bearing;  // rad
};

class AdsbConflict
{
public:
	AdsbConflict();
	~AdsbConflict() = default;

	AdsbConflict(const AdsbConflict &) = delete;
	AdsbConflict &operator=(const AdsbConflict &) = delete;

	void set_conflict_detection_params(float crosstrack_separation, float vertical_separation,
					   int32_t collision_time_threshold, uint8_t traffic_avoidance_mode);

	/* Evaluates _transponder_report against the vehicle (deg, deg, m AMSL, m/s north, east,
	 * down). The report's coordinates, altitude, heading and velocity must be valid. */
	void detect_traffic_conflict(double lat_now, double lon_now, float alt_now, float vx_now, float vy_now,
				     float vz_now);

	/* Updates the list from the last evaluation, sends the warnings; true when the owner must
	 * react (return, land or hold by the avoidance mode). */
	bool handle_traffic_conflict();

	/* Drops aircraft not announced for more than 120 s. Every navigator cycle. */
	void remove_expired_conflicts();

	/* Publishes the 24 fake reports around the vehicle and prints the list. */
	void run_fake_traffic(double &lat_uav, double &lon_uav, float &alt_uav);

	void fake_traffic(const char *callsign, float distance, float direction, float traffic_heading, float altitude_diff,
			  float hor_velocity, float ver_velocity, int emitter_type, uint32_t icao_address, double lat_uav,
			  double lon_uav, float &alt_uav);

	bool conflict_detected() const { return _conflict_detected; }
	TRAFFIC_STATE traffic_state() const { return _traffic_state; }
	const traffic_buffer_s &traffic_buffer() const { return _traffic_buffer; }

	transponder_report_s _transponder_report{};

private:
	static constexpr hrt_abstime kReminderIntervalUs = 60000000;
	static constexpr hrt_abstime kExpiryUs = 120000000;
	static constexpr hrt_abstime kBufferFullWarningIntervalUs = 60000000;

	TRAFFIC_STATE get_traffic_state(hrt_abstime now);
	int find_icao_address_in_conflict_list(uint32_t icao_address) const;
	void add_icao_address_from_conflict_list(uint32_t icao_address, hrt_abstime now);
	void remove_icao_address_from_conflict_list(int index);
	bool send_traffic_warning(int traffic_direction, int traffic_separation, uint16_t tr_flags, const char *tr_callsign,
				  uint32_t icao_address, hrt_abstime now);

	bool _conflict_detected{false};
	TRAFFIC_STATE _traffic_state{TRAFFIC_STATE::NO_CONFLICT};
	conflict_detection_params_s _conflict_detection_params{};
	traffic_buffer_s _traffic_buffer{};
	traffic_crosstrack_error_s _crosstrack_error{};

	transponder_report_s tr{};
	vEDO::Publication<transponder_report_s> fake_traffic_report_publisher{ORB_ID(transponder_report)};

	TRAFFIC_STATE _traffic_state_previous{TRAFFIC_STATE::NO_CONFLICT};
	hrt_abstime _last_buffer_full_warning_time{0};
};
