/*
 * The MSP OSD's record builders (see vedo_to_msp.hpp).
 */
#include "vedo_to_msp.hpp"

#include <lib/geo/geo.h>
#include <lib/mode_util/mode_util.hpp>
#include <matrix/math.hpp>

#include <limits>
#include <math.h>
#include <stdio.h>
#include <string.h>

namespace msp_osd
{

namespace
{

// Turns flight data records into MSP payloads for an on-screen display. Plain builders copy and
// scale numbers into fields, with saturate() limiting the scaled ones, while the rendered ones
// pair a font symbol with a short text at a fixed row and column, mostly through element() and
// formatted(). Where age or satellite fix matters, fresh() and has_fix() choose between the live
// value and a substitute. construct_display_message() alone keeps state between calls: it updates
// the caller's MessageDisplay and StatusLineState first, then reads back the window of text to
// send.
constexpr float kRadToDeg = 57.295776f;
constexpr uint64_t kFreshUs = 1000000;
constexpr uint64_t kWarningHoldUs = 30000000;

// A value truncated into an integer field: NaN gives 0, values beyond the field its limit (a
// plain conversion of those is undefined).
template<typename T>
T saturate(float value)
{
	// Only NaN differs from itself. It has to leave here, because both limit comparisons below are
	// false for it and it would reach the cast.
	if (!(value == value)) {
		return 0;
	}

	// Both limits return before the cast, so the cast sees only values inside the range of T: for
	// uint8_t, -3 gives 0, 300 gives 255 and 16.9 gives 16.
	if (value <= static_cast<float>(std::numeric_limits<T>::min())) {
		return std::numeric_limits<T>::min();
	}

	if (value >= static_cast<float>(std::numeric_limits<T>::max())) {
		return std::numeric_limits<T>::max();
	}

	return static_cast<T>(value);
}

// A record published less than 1 s before now (or after it); never published counts as old.
bool fresh(uint64_t timestamp, uint64_t now)
{
	// Without the zero test, a record never published would pass as fresh while now is at most
	// 1000000. Adding to the timestamp, instead of subtracting it from now, keeps a timestamp
	// later than now from wrapping around in unsigned arithmetic.
	return timestamp != 0 && timestamp + kFreshUs >= now;
}

template<class Element>
Element element(uint8_t row, uint8_t column, uint8_t symbol)
{
	// Value-initialised, so text bytes that a caller does not write go out as zeros.
	Element e{};
	e.subCommand = MSP_DP_WRITE_STRING;
	e.screenYPosition = row;
	e.screenXPosition = column;
	e.iconAttrs = 0;
	e.iconIndex = symbol;
	return e;
}

// An element whose text is one number formatted, cut to the element's width (with its zero).
template<class Element>
Element formatted(uint8_t row, uint8_t column, uint8_t symbol, const char *format, double value)
{
	Element e = element<Element>(row, column, symbol);
	snprintf(e.str, sizeof(e.str), format, value);
	return e;
}

matrix::Eulerf euler(const vehicle_attitude_s &attitude)
{
	// Converts the attitude quaternion to roll, pitch and yaw in radians; callers scale by
	// kRadToDeg.
	return matrix::Eulerf(matrix::Quatf(attitude.q));
}

// Expects degrees from 0 to 360. The first sector whose upper bound is not exceeded wins, so the
// table must stay in ascending order: 45 passes over 22.5 and stops at 67.5, "NE".
const char *heading_name(float yaw_deg)
{
	static constexpr struct {
		float up_to_deg;
		const char *name;
	} kSectors[] = {
		{22.5f, "N"}, {67.5f, "NE"}, {112.5f, "E"}, {157.5f, "SE"}, {202.5f, "S"}, {247.5f, "SW"},
		{292.5f, "W"}, {337.5f, "NW"},
	};

	for (const auto &s : kSectors) {
		if (yaw_deg <= s.up_to_deg) {
			return s.name;
		}
	}

	// North spans the wrap: above 337.5 no sector matches, so 350 ends here, while 10 matches the
	// first entry.
	return "N";
}

} // namespace

msp_fc_variant_t construct_FC_VARIANT()
{
	msp_fc_variant_t variant{};
	// The field's own size sets the copy length, so the field must not exceed the five bytes of
	// the literal, its terminator included.
	memcpy(variant.flightControlIdentifier, "BTFL", sizeof(variant.flightControlIdentifier));
	return variant;
}

msp_status_t construct_STATUS(const vehicle_status_s &vehicle_status)
{
	msp_status_t status{};
	status.flightModeFlags = vehicle_status.arming_state == vehicle_status_s::ARMING_STATE_ARMED ? 1 : 0;
	return status;
}

msp_rc_t construct_RC(const input_rc_s &input_rc)
{
	// The goggles read the sticks in the order roll, pitch, yaw, throttle.
	msp_rc_t rc{};
	rc.channelValue[0] = input_rc.values[0];
	rc.channelValue[1] = input_rc.values[1];
	// Yaw comes from input channel 3 and throttle from channel 2, so these two swap places on the
	// way out.
	rc.channelValue[2] = input_rc.values[3];
	rc.channelValue[3] = input_rc.values[2];
	return rc;
}

msp_battery_state_t construct_BATTERY_STATE(const battery_status_s &battery_status)
{
	msp_battery_state_t battery{};
	const float voltage = battery_status.voltage_v;
	battery.batteryCellCount = battery_status.cell_count;
	battery.batteryCapacity = battery_status.capacity;
	// Tenths of a volt in one byte: 16.0 V gives 160, and anything from 25.5 V up stays at 255.
	battery.legacyBatteryVoltage = saturate<uint8_t>(voltage * 10.f);
	battery.mAhDrawn = saturate<uint16_t>(battery_status.discharged_mah);
	battery.amperage = saturate<uint16_t>(battery_status.current_a * 100.f);
	battery.batteryState = voltage < 14.4f ? 1 : 0;
	// The division needs a non-zero cell count; without one the field is 0. With 16.0 V on 4
	// cells, 4.0 times 400 gives 1600.
	battery.batteryVoltage = battery_status.cell_count > 0
				 ? saturate<uint16_t>(voltage / battery_status.cell_count * 400.f) : 0;
	return battery;
}

msp_rendor_rssi_t construct_rendor_RSSI(const input_rc_s &input_rc)
{
	// Three places for the number, the fourth for the sign.
	msp_rendor_rssi_t rssi = formatted<msp_rendor_rssi_t>(2, 2, SYM_RSSI, "%3.0f", input_rc.link_quality);
	// Up to three digits, the number is padded to str[0] to str[2] and its terminator lands in
	// str[3], where the sign replaces it: 87 becomes " 87%".
	rssi.str[3] = '%';
	return rssi;
}

msp_rendor_battery_state_t construct_rendor_BATTERY_STATE(const battery_status_s &battery_status)
{
	// An unknown cell count gives NAN, which fails each comparison below and so keeps the empty
	// symbol. With 15.2 V on 4 cells the result is 3.8, shown as SYM_BATT_5 and "3.8V".
	const float cell_voltage = battery_status.cell_count > 0 ? battery_status.voltage_v / battery_status.cell_count : NAN;
	uint8_t symbol = SYM_BATT_EMPTY;

	// The bounds are exclusive and tested from the highest down, so exactly 4.0 falls to
	// SYM_BATT_5.
	if (cell_voltage > 4.0f) {
		symbol = SYM_BATT_FULL;

	} else if (cell_voltage > 3.5f) {
		symbol = SYM_BATT_5;

	} else if (cell_voltage > 3.2f) {
		symbol = SYM_BATT_3;
	}

	return formatted<msp_rendor_battery_state_t>(4, 2, symbol, "%.1fV", cell_voltage);
}

namespace
{

bool has_fix(const sensor_gps_s &gps)
{
	return gps.fix_type >= 2;
}

} // namespace

msp_rendor_latitude_t construct_rendor_GPS_LAT(const sensor_gps_s &gps)
{
	return formatted<msp_rendor_latitude_t>(10, 41, SYM_LAT, "%.6f", has_fix(gps) ? gps.latitude_deg : 0.0);
}

msp_rendor_longitude_t construct_rendor_GPS_LON(const sensor_gps_s &gps)
{
	return formatted<msp_rendor_longitude_t>(9, 41, SYM_LON, "%.6f", has_fix(gps) ? gps.longitude_deg : -0.0);
}

msp_rendor_satellites_used_t construct_rendor_GPS_NUM(const sensor_gps_s &gps)
{
	// Filled by hand because this element carries two symbols, one more than element() sets.
	msp_rendor_satellites_used_t sats{};
	sats.subCommand = MSP_DP_WRITE_STRING;
	sats.screenYPosition = 8;
	sats.screenXPosition = 41;
	sats.iconIndex = SYM_SAT_L;
	sats.iconIndex2 = SYM_SAT_R;
	char text[8];
	snprintf(text, sizeof(text), "%d", static_cast<int>(gps.satellites_used));
	// Copies at most one byte less than the field holds, so its last byte keeps the zero from the
	// initialisation and ends the text.
	memcpy(sats.str, text, strnlen(text, sizeof(sats.str) - 1));
	return sats;
}

msp_rendor_distanceToHome_t construct_rendor_distanceToHome(const home_position_s &home,
		const vehicle_global_position_s &global_position, uint64_t now)
{
	int16_t distance = 0;

	if (home.valid_hpos && home.valid_lpos && fresh(global_position.timestamp, now)) {
		// Whole metres, cut rather than rounded: 12.9 shows as 12, and distances beyond the
		// int16_t range stay at 32767.
		distance = saturate<int16_t>(get_distance_to_next_waypoint(global_position.lat, global_position.lon,
					     home.lat, home.lon));
	}

	return formatted<msp_rendor_distanceToHome_t>(8, 2, SYM_HOMEFLAG, "%.0f", distance);
}

msp_rendor_pitch_t construct_rendor_PITCH(const vehicle_attitude_s &attitude)
{
	return formatted<msp_rendor_pitch_t>(13, 41, SYM_PITCH, "%.1f", euler(attitude).theta() * kRadToDeg);
}

msp_rendor_roll_t construct_rendor_ROLL(const vehicle_attitude_s &attitude)
{
	return formatted<msp_rendor_roll_t>(14, 41, SYM_ROLL, "%.1f", euler(attitude).phi() * kRadToDeg);
}

msp_rendor_altitude_t construct_ALTITUDE(const sensor_gps_s &gps, const vehicle_local_position_s &local_position)
{
	// The local z axis points down, hence the sign change: z of -12.5 shows as 12.5. The two
	// sources have different references, mean sea level with a fix and the local origin without
	// one, so the reading can jump when the fix comes or goes.
	const double altitude = has_fix(gps) ? gps.altitude_msl_m : -static_cast<double>(local_position.z);
	return formatted<msp_rendor_altitude_t>(6, 2, SYM_ALTITUDE, "%.1f", altitude);
}

msp_name_t construct_display_message(const vehicle_status_s &vehicle_status, const vehicle_attitude_s &attitude,
				     const log_message_s *log_message, int32_t log_level, MessageDisplay &display,
				     StatusLineState &state, uint64_t now)
{
	if (!fresh(vehicle_status.timestamp, now)) {
		display.set(MessageDisplayType::ARMING, "???");
		display.set(MessageDisplayType::FLIGHT_MODE, "???");

	} else {
		const bool armed = vehicle_status.arming_state == vehicle_status_s::ARMING_STATE_ARMED;
		display.set(MessageDisplayType::ARMING, armed ? "ARM" : "DSRM");
		display.set(MessageDisplayType::FLIGHT_MODE, vehicle_status.nav_state < mode_util::kNavStateCount
			    ? mode_util::nav_state_names[vehicle_status.nav_state] : "???");
	}

	// Lower severity numbers are more urgent, so log_level is the least urgent level still shown.
	if (log_message != nullptr && log_message->severity <= log_level) {
		// One byte longer than the topic's text and zeroed, so a text that fills its field
		// completely is still terminated.
		char text[sizeof(log_message->text) + 1] {};
		memcpy(text, log_message->text, sizeof(log_message->text));
		display.set(MessageDisplayType::WARNING, text);
		state.warning_stamp_us = now;

	} else if (now > state.warning_stamp_us + kWarningHoldUs) {
		display.set(MessageDisplayType::WARNING, "");
		state.warning_stamp_us = now;
	}

	if (!fresh(attitude.timestamp, now)) {
		display.set(MessageDisplayType::HEADING, "N?");

	} else {
		float yaw_deg = euler(attitude).psi() * kRadToDeg;

		// A NaN yaw fails this test and leaves the heading set by an earlier call.
		if (yaw_deg == yaw_deg) {
			if (yaw_deg < 0.f) {
				// Yaw comes as -180 to 180, while heading_name() expects 0 to 360: -90 becomes
				// 270, "W". Left negative, it would match the first sector and read "N".
				yaw_deg += 360.f;
			}

			display.set(MessageDisplayType::HEADING, heading_name(yaw_deg));
		}
	}

	msp_name_t line{};
	char window[MessageDisplay::kWindow + 1];
	// Read after the four parts are set, so the window reflects this call's data.
	display.get(window, now);
	memcpy(line.craft_name, window, sizeof(window));
	return line;
}

} // namespace msp_osd
