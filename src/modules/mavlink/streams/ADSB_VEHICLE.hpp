/*
 * ADSB_VEHICLE: every new traffic report that is marked for retransmission, while the transmit
 * queue has room for one.
 */
#pragma once

#include "stream_common.h"
#include "stream_units.h"

#include <vEDO/topics/transponder_report.h>

#include <math.h>
#include <matrix/constants.hpp>

class MavlinkStreamADSBVehicle : public MavlinkStream
{
public:
	MAVLINK_STREAM_IDENTITY(MavlinkStreamADSBVehicle, "ADSB_VEHICLE", MAVLINK_MSG_ID_ADSB_VEHICLE)

	bool const_rate() override { return true; }

	unsigned get_size() override
	{
		// Also the room that send() asks for before each report.
		return _transponder_report_sub.advertised() ? mavlink_wire_size(MAVLINK_MSG_ID_ADSB_VEHICLE_LEN) : 0;
	}

private:
	explicit MavlinkStreamADSBVehicle(MavlinkStreamLink *mavlink) : MavlinkStream(mavlink) {}

	// The validity bits the message carries; the others are this system's own.
	static constexpr uint16_t kValidityFlags = transponder_report_s::VYR_ADSB_FLAGS_VALID_COORDS
			| transponder_report_s::VYR_ADSB_FLAGS_VALID_ALTITUDE | transponder_report_s::VYR_ADSB_FLAGS_VALID_HEADING
			| transponder_report_s::VYR_ADSB_FLAGS_VALID_VELOCITY | transponder_report_s::VYR_ADSB_FLAGS_VALID_CALLSIGN
			| transponder_report_s::VYR_ADSB_FLAGS_VALID_SQUAWK;

	vEDO::Subscription _transponder_report_sub{ORB_ID(transponder_report)};

	bool send() override
	{
		bool sent = false;
		transponder_report_s report;

		// The order matters: update() consumes a report, so the room is checked first and a report
		// that does not fit stays in the topic for a later call.
		while (_mavlink->get_free_tx_buf() >= get_size() && _transponder_report_sub.update(&report)) {
			// A report without the mark is consumed and dropped, and does not make send() return
			// true.
			if (!(report.flags & transponder_report_s::VYR_ADSB_FLAGS_RETRANSLATE)) {
				continue;
			}

			mavlink_adsb_vehicle_t msg{};
			msg.ICAO_address = report.icao_address;
			msg.lat = stream_units::deg_e7(report.lat);
			msg.lon = stream_units::deg_e7(report.lon);
			msg.altitude_type = report.altitude_type;
			// Metres to millimetres: 120.5 becomes 120500.
			msg.altitude = static_cast<int32_t>(report.altitude * 1000.0f);
			// Radians to hundredths of a degree: a heading of pi / 2 becomes about 9000.
			msg.heading = static_cast<uint16_t>(report.heading / static_cast<float>(matrix::kPi) * 180.0f * 100.0f);
			// Both speeds go from m/s to cm/s, the fraction cut off: 12.5 becomes 1250. The
			// vertical one is signed.
			msg.hor_velocity = static_cast<uint16_t>(report.hor_velocity * 100.0f);
			msg.ver_velocity = static_cast<int16_t>(report.ver_velocity * 100.0f);
			static_assert(sizeof(msg.callsign) == sizeof(report.callsign), "9 characters on both sides");
			memcpy(msg.callsign, report.callsign, sizeof(msg.callsign));
			msg.emitter_type = report.emitter_type;
			msg.squawk = report.squawk;
			// The retransmission mark tested above is among the bits removed here.
			msg.flags = report.flags & kValidityFlags;
			mavlink_msg_adsb_vehicle_send_struct(_mavlink->get_channel(), &msg);
			sent = true;
		}

		// True when at least one report went out, however many were skipped.
		return sent;
	}
};
