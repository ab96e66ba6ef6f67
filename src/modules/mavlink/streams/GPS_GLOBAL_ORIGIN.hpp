/*
 * GPS_GLOBAL_ORIGIN: the reference point of the local frame, once per change of the origin and
 * again on request.
 */
#pragma once

#include "stream_common.h"

#include <vEDO/topics/vehicle_local_position.h>

#include <math.h>

// Compares the origin in each new local position record with the one last sent and sends only if
// it differs or a request is pending. The _ref_ members hold the values last sent, so they change
// only together with a transmission.
class MavlinkStreamGpsGlobalOrigin : public MavlinkStream
{
public:
	MAVLINK_STREAM_IDENTITY(MavlinkStreamGpsGlobalOrigin, "GPS_GLOBAL_ORIGIN", MAVLINK_MSG_ID_GPS_GLOBAL_ORIGIN)

	unsigned get_size() override
	{
		return _vehicle_local_position_sub.advertised() ? mavlink_wire_size(MAVLINK_MSG_ID_GPS_GLOBAL_ORIGIN_LEN) : 0;
	}

	bool request_message(float param2, float param3, float param4, float param5, float param6,
			     float param7) override
	{
		// The flag is cleared only after a message has gone out, so a request made before the
		// origin is global stays pending for a later send().
		_force_next_send = true;
		return send();
	}

private:
	explicit MavlinkStreamGpsGlobalOrigin(MavlinkStreamLink *mavlink) : MavlinkStream(mavlink) {}

	vEDO::Subscription _vehicle_local_position_sub{ORB_ID(vehicle_local_position)};

	uint64_t _ref_timestamp{0};
	double _ref_lat{0.0};
	double _ref_lon{0.0};
	float _ref_alt{0.0f};
	bool _force_next_send{false};

	bool send() override
	{
		vehicle_local_position_s lpos;

		const bool updated = _vehicle_local_position_sub.update(&lpos);

		// A pending request falls back to copy(), so the last record can be repeated although
		// nothing new was published.
		if (!updated && !(_force_next_send && _vehicle_local_position_sub.copy(&lpos))) {
			return false;
		}

		if (!lpos.xy_global || !lpos.z_global) {
			return false;
		}

		const bool same = lpos.ref_timestamp == _ref_timestamp && fabs(lpos.ref_lat - _ref_lat) <= 1e-7
				  && fabs(lpos.ref_lon - _ref_lon) <= 1e-7 && fabsf(lpos.ref_alt - _ref_alt) <= 0.001f;

		if (same && !_force_next_send) {
			return false;
		}

		mavlink_gps_global_origin_t msg{};
		// Rounding keeps a product just below an integer from losing a unit: 47.3977419 degrees
		// gives 473977419.
		msg.latitude = static_cast<int32_t>(round(lpos.ref_lat * 1e7));
		msg.longitude = static_cast<int32_t>(round(lpos.ref_lon * 1e7));
		msg.altitude = static_cast<int32_t>(roundf(lpos.ref_alt * 1000.0f));
		msg.time_usec = lpos.ref_timestamp;
		mavlink_msg_gps_global_origin_send_struct(_mavlink->get_channel(), &msg);
		_ref_timestamp = lpos.ref_timestamp;
		_ref_lat = lpos.ref_lat;
		_ref_lon = lpos.ref_lon;
		_ref_alt = lpos.ref_alt;
		_force_next_send = false;
		return true;
	}
};
