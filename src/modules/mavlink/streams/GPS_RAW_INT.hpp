/*
 * GPS_RAW_INT (receiver 0) and GPS2_RAW (receiver 1) on a new sensor_gps record; once a receiver
 * that was heard stops, the "no GPS" message once a second.
 */
#pragma once

#include "stream_common.h"
#include "stream_units.h"

#include <vEDO/topics/sensor_gps.h>

#include <math.h>
#include <matrix/constants.hpp>

namespace gps_raw
{

static constexpr uint8_t kFixTypeNoGps = 0;

/* The fields the two messages share. */
struct Fields {
	uint64_t time_usec{0};
	int32_t lat{0}, lon{0}, alt{0}, alt_ellipsoid{0};
	uint16_t eph{0}, epv{0}, vel{0}, cog{0}, yaw{0};
	uint8_t fix_type{0}, satellites_visible{0};
	uint32_t h_acc{0}, v_acc{0}, vel_acc{0}, hdg_acc{0};
};

// Scales a record to the units of the wire: metres become millimetres (488.25 m gives 488250) and
// the dilutions become hundredths. The casts truncate towards zero.
inline Fields from_record(const sensor_gps_s &gps)
{
	Fields f;
	f.time_usec = gps.timestamp;
	f.fix_type = gps.fix_type;
	f.lat = stream_units::deg_e7(gps.latitude_deg);
	f.lon = stream_units::deg_e7(gps.longitude_deg);
	f.alt = static_cast<int32_t>(gps.altitude_msl_m * 1000.0);
	f.eph = static_cast<uint16_t>(gps.hdop * 100.0f);
	f.epv = static_cast<uint16_t>(gps.vdop * 100.0f);
	// A speed that is not finite becomes UINT16_MAX, the same "unknown" as in no_gps(); 12.5 m/s
	// becomes 1250.
	f.vel = isfinite(gps.vel_m_s) ? static_cast<uint16_t>(gps.vel_m_s * 100.0f) : UINT16_MAX;
	f.cog = stream_units::wrapped_cdeg(gps.cog_rad);
	f.satellites_visible = gps.satellites_used;
	f.alt_ellipsoid = static_cast<int32_t>(gps.altitude_ellipsoid_m * 1000.0);
	f.h_acc = static_cast<uint32_t>(gps.eph * 1000.0f);
	f.v_acc = static_cast<uint32_t>(gps.epv * 1000.0f);
	f.vel_acc = static_cast<uint32_t>(gps.s_variance_m_s * 1000.0f);

	if (isfinite(gps.heading)) {
		// 0 means "no heading" on the wire: north is sent as 36000.
		f.yaw = fabsf(gps.heading) < 1.1920929e-7f ? 36000 : stream_units::wrapped_cdeg(gps.heading);

		if (isfinite(gps.heading_accuracy)) {
			// Radians to degrees, then to units of 1e-5 degree: 0.01 rad is 0.5729578 degrees and
			// is sent as 57295. Without a finite accuracy the field stays 0.
			f.hdg_acc = static_cast<uint32_t>(gps.heading_accuracy * (180.0f / static_cast<float>(matrix::kPi)) * 100000.0f);
		}
	}

	return f;
}

// Time, position, yaw and the accuracies keep their zeros; only the fields that have an "unknown"
// value of their own are set to it.
inline Fields no_gps()
{
	Fields f;
	f.fix_type = kFixTypeNoGps;
	f.eph = UINT16_MAX;
	f.epv = UINT16_MAX;
	f.vel = UINT16_MAX;
	f.cog = UINT16_MAX;
	f.satellites_visible = UINT8_MAX;
	return f;
}

// Works for both message structs because their fields have the same names. A field added to Fields
// must be copied here too, or it stays zero in both messages.
template<class M>
void fill(const Fields &f, M &msg)
{
	msg.time_usec = f.time_usec;
	msg.fix_type = f.fix_type;
	msg.lat = f.lat;
	msg.lon = f.lon;
	msg.alt = f.alt;
	msg.eph = f.eph;
	msg.epv = f.epv;
	msg.vel = f.vel;
	msg.cog = f.cog;
	msg.satellites_visible = f.satellites_visible;
	msg.alt_ellipsoid = f.alt_ellipsoid;
	msg.h_acc = f.h_acc;
	msg.v_acc = f.v_acc;
	msg.vel_acc = f.vel_acc;
	msg.hdg_acc = f.hdg_acc;
	msg.yaw = f.yaw;
}

} // namespace gps_raw

// One class serves both receivers: N picks the topic instance, the message id and the size. Each
// send() builds Fields from a new record or from no_gps(), and then copies them into the message
// struct that belongs to N.
template<int N>
class MavlinkStreamGPSRaw : public MavlinkStream
{
public:
	static_assert(N == 0 || N == 1, "two receivers");

	MAVLINK_STREAM_IDENTITY(MavlinkStreamGPSRaw<N>, N == 0 ? "GPS_RAW_INT" : "GPS2_RAW",
				N == 0 ? MAVLINK_MSG_ID_GPS_RAW_INT : MAVLINK_MSG_ID_GPS2_RAW)

	unsigned get_size() override
	{
		return _sensor_gps_sub.advertised()
		       ? mavlink_wire_size(N == 0 ? MAVLINK_MSG_ID_GPS_RAW_INT_LEN : MAVLINK_MSG_ID_GPS2_RAW_LEN) : 0;
	}

private:
	explicit MavlinkStreamGPSRaw(MavlinkStreamLink *mavlink) : MavlinkStream(mavlink) {}

	static constexpr hrt_abstime kNoGpsSendInterval = 1000000;

	vEDO::Subscription _sensor_gps_sub{ORB_ID(sensor_gps), N};
	// Zero until the first record arrives, which keeps the "no GPS" message off for a receiver
	// that was never heard.
	hrt_abstime _last_send_ts{0};

	bool send() override
	{
		sensor_gps_s gps;
		gps_raw::Fields fields;

		if (_sensor_gps_sub.update(&gps)) {
			fields = gps_raw::from_record(gps);
			// Takes the time of the record, not of the call, so the silence is measured from the
			// last data.
			_last_send_ts = gps.timestamp;

		} else if (_last_send_ts != 0 && hrt_elapsed_time(&_last_send_ts) >= kNoGpsSendInterval) {
			fields = gps_raw::no_gps();
			// Restarting the interval here spaces the repeats one second apart; without it, each
			// call after the timeout would send again.
			_last_send_ts = hrt_absolute_time();

		} else {
			return false;
		}

		if (N == 0) {
			mavlink_gps_raw_int_t msg{};
			gps_raw::fill(fields, msg);
			mavlink_msg_gps_raw_int_send_struct(_mavlink->get_channel(), &msg);

		} else {
			mavlink_gps2_raw_t msg{};
			gps_raw::fill(fields, msg);
			mavlink_msg_gps2_raw_send_struct(_mavlink->get_channel(), &msg);
		}

		return true;
	}
};

using MavlinkStreamGPSRawInt = MavlinkStreamGPSRaw<0>;
using MavlinkStreamGPS2Raw = MavlinkStreamGPSRaw<1>;
