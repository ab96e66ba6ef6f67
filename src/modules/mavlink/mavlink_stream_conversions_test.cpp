// The conversions of the telemetry streams, on records built in the test: battery cells and
// states, IMU scaling and temperatures, receiver fields, range finder codes, ESC batches, the
// transponder callsign, the return time estimate, and the running statistics of the high-latency
// message.
#include "streams/BATTERY_INFO.hpp"
#include "streams/BATTERY_STATUS.hpp"
#include "streams/DISTANCE_SENSOR.hpp"
#include "streams/ESC_INFO.hpp"
#include "streams/GPS_RAW_INT.hpp"
#include "streams/HIGH_LATENCY2.hpp"
#include "streams/SCALED_IMU.hpp"
#include "streams/TIME_ESTIMATE_TO_TARGET.hpp"
#include "streams/UAVIONIX_ADSB_OUT_CFG.hpp"
#include "simple_analyzer.h"

#include <gtest/gtest.h>

#include <float.h>
#include <math.h>
#include <string.h>

namespace
{

// Expected in a voltages field that holds no cell; the extended fields use 0 for that instead.
constexpr uint16_t kNone = UINT16_MAX;

TEST(BatteryStatusMessage, CellVoltagesFromCellsOrSpreadFromThePack)
{
	struct Case {
		const char *name;
		bool connected;
		float pack_v;
		uint8_t cell_count;
		float cell_v;              // every measured cell; 0: none measured
		uint16_t voltages[10];
		uint16_t voltages_ext[4];
	};
	// Without cell data the pack voltage in millivolts fills the fields from the first on, at most
	// 65534 in each because 65535 marks an unused one. 700 V is 700000 mV, more than the 10 x
	// 65534 = 655340 that fit, so all ten stay unused rather than show a total that is too low.
	const Case cases[] = {
		{"4 cells, 16.8 V, no cell data", true, 16.8f, 4, 0.0f,
		 {16800, kNone, kNone, kNone, kNone, kNone, kNone, kNone, kNone, kNone}, {0, 0, 0, 0}},
		// 160000 mV = 2 x 65534 + 28932
		{"160 V pack", true, 160.0f, 0, 0.0f,
		 {65534, 65534, 28932, kNone, kNone, kNone, kNone, kNone, kNone, kNone}, {0, 0, 0, 0}},
		{"more than ten fields hold", true, 700.0f, 0, 0.0f,
		 {kNone, kNone, kNone, kNone, kNone, kNone, kNone, kNone, kNone, kNone}, {0, 0, 0, 0}},
		{"4 measured cells", true, 16.0f, 4, 4.0f,
		 {4000, 4000, 4000, 4000, kNone, kNone, kNone, kNone, kNone, kNone}, {0, 0, 0, 0}},
		{"12 cells: 10 and 2 extended", true, 44.4f, 12, 3.7f,
		 {3700, 3700, 3700, 3700, 3700, 3700, 3700, 3700, 3700, 3700}, {3700, 3700, 0, 0}},
		{"16 cells: the record holds 14", true, 59.2f, 16, 3.7f,
		 {3700, 3700, 3700, 3700, 3700, 3700, 3700, 3700, 3700, 3700}, {3700, 3700, 3700, 3700}},
		{"disconnected", false, 16.8f, 4, 4.2f,
		 {kNone, kNone, kNone, kNone, kNone, kNone, kNone, kNone, kNone, kNone}, {0, 0, 0, 0}},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		battery_status_s b{};
		b.connected = c.connected;
		b.voltage_v = c.pack_v;
		b.cell_count = c.cell_count;

		// Every cell of the record gets the voltage, also those past cell_count, so the unused
		// fields expected for 4 cells show that build() goes by cell_count.
		for (float &v : b.voltage_cell_v) {
			v = c.cell_v;
		}

		const mavlink_battery_status_t msg = battery_message::build(b);

		for (int i = 0; i < 10; i++) {
			EXPECT_EQ(msg.voltages[i], c.voltages[i]) << i;
		}

		for (int i = 0; i < 4; i++) {
			EXPECT_EQ(msg.voltages_ext[i], c.voltages_ext[i]) << i;
		}
	}
}

TEST(BatteryStatusMessage, ChargeTimeTemperatureAndUnknownValues)
{
	battery_status_s b{};
	b.id = 1;
	b.connected = true;
	// Consumption is cut to whole mAh, 1234.9 to 1234, while the remaining charge is rounded, 70.5
	// % to 71. Current and temperature go out in hundredths: 10 A as 1000, 25.5 degrees as 2550.
	b.discharged_mah = 1234.9f;
	b.current_a = 10.0f;
	b.remaining = 0.705f;
	b.time_remaining_s = 0.4f;
	b.temperature = 25.5f;
	b.faults = 0x5;
	mavlink_battery_status_t msg = battery_message::build(b);
	EXPECT_EQ(msg.id, 0) << "instance ids start at 1";
	EXPECT_EQ(msg.current_consumed, 1234);
	EXPECT_EQ(msg.current_battery, 1000);
	EXPECT_EQ(msg.battery_remaining, 71) << "rounded";
	EXPECT_EQ(msg.time_remaining, 1) << "at least 1 s while known";
	EXPECT_EQ(msg.temperature, 2550);
	EXPECT_EQ(msg.energy_consumed, -1);
	EXPECT_EQ(msg.fault_bitmask, 0x5u);

	// NaN means unknown. Time then reads 0, which is why the known 0.4 s above has to become 1 and
	// not be cut to 0.
	b.time_remaining_s = NAN;
	b.temperature = NAN;
	msg = battery_message::build(b);
	EXPECT_EQ(msg.time_remaining, 0);
	EXPECT_EQ(msg.temperature, INT16_MAX);

	// Being disconnected outweighs values still in the record: 30 degrees is finite, yet the
	// temperature must read as unknown, and the old current and charge must not go out either.
	b.connected = false;
	b.temperature = 30.0f;
	msg = battery_message::build(b);
	EXPECT_EQ(msg.current_battery, -1);
	EXPECT_EQ(msg.battery_remaining, -1);
	EXPECT_EQ(msg.current_consumed, -1);
	EXPECT_EQ(msg.temperature, INT16_MAX);
}

TEST(BatteryStatusMessage, ChargeStateOfEveryWarning)
{
	// Indexed by the warning value. 5, 8 and 9 have no charge state of their own and give 0.
	const uint8_t expected[] = {1, 2, 3, 4, 5, 0, 6, 7, 0, 0};

	// sizeof equals the number of entries only because each entry is one byte.
	for (uint8_t warning = 0; warning < sizeof(expected); warning++) {
		SCOPED_TRACE(static_cast<int>(warning));
		EXPECT_EQ(battery_message::charge_state(warning), expected[warning]);
	}
}

TEST(BatteryInfoMessage, ManufactureDateAsDayMonthYear)
{
	// The day is in the low 5 bits, the month in the next 4 and the years since 1980 in the upper
	// 7, so 41 gives 2021 and the largest, 127, gives 2107. A packed 0 is no date and gives an
	// empty text.
	const struct {
		uint16_t packed;
		const char *text;
	} cases[] = {
		{static_cast<uint16_t>((41 << 9) | (7 << 5) | 15), "15072021"},
		{static_cast<uint16_t>((0 << 9) | (1 << 5) | 1), "01011980"},
		{static_cast<uint16_t>((127 << 9) | (12 << 5) | 31), "31122107"},
		{0, ""},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		char out[9];
		// Eight digits and the NUL use all nine bytes; the filling makes sure that a terminator
		// found there was written by the function.
		memset(out, 'x', sizeof(out));
		battery_info_message::manufacture_date(c.packed, out);
		EXPECT_STREQ(out, c.text);
	}
}

TEST(ScaledImuMessage, MilliGMilliradiansAndTheTemperatureThatIsThere)
{
	vehicle_imu_s imu{};
	imu.timestamp = 5000000;
	// Each delta is a rate times its interval in microseconds, so build() has to divide by the
	// matching one. The two differ on purpose to the test: 0.002 rad over 4000 us is 0.5 rad/s,
	// sent as 500, but over 5000 us it would come out as 400.
	imu.delta_velocity_dt = 5000;
	imu.delta_angle_dt = 4000;
	imu.delta_velocity[2] = -9.80665f * 0.005f; // at rest, level
	imu.delta_velocity[0] = 4.9f * 0.005f;
	imu.delta_angle[0] = 0.5f * 0.004f;
	scaled_imu::Message m = scaled_imu::build(&imu, nullptr, nullptr);
	// The record's 1 g is -9.8066502 m/s^2 (the float nearest to -9.80665): x 1000 x 0.10197162 is
	// -1000.0000038, truncated -1000. The exact -9.80665 would give -999.99998, truncated -999.
	EXPECT_EQ(m.acc[2], -1000);
	EXPECT_EQ(m.acc[0], 499) << "4.9 m/s^2 = 499.66 milli-g, truncated";
	EXPECT_EQ(m.acc[1], 0);
	EXPECT_EQ(m.gyro[0], 500);
	EXPECT_EQ(m.time_boot_ms, 5000u);
	EXPECT_EQ(m.temperature, 0) << "no temperature";

	struct Case {
		const char *name;
		float accel_t, gyro_t, mag_t;
		bool with_status, with_mag;
		int16_t expected;
	};
	// Temperatures go out in hundredths of a degree, from the first finite one of accelerometer,
	// gyroscope and magnetometer. 0 means none, so a reading that would come out as 0 is sent as
	// 1, whatever its sign. 25.126 rounds to 2513, and 400 degrees would be 40000, past the 32767
	// that fit.
	const Case cases[] = {
		{"0.004 degC is not sent as 'none'", NAN, 0.004f, NAN, true, false, 1},
		{"-0.004 degC likewise", -0.004f, 20.0f, NAN, true, false, 1},
		{"the accelerometer's first", 25.126f, 30.0f, 40.0f, true, true, 2513},
		{"then the gyroscope's", NAN, 30.0f, 40.0f, true, true, 3000},
		{"the magnetometer's last", NAN, NAN, 40.0f, true, true, 4000},
		{"limited to 16 bits", 400.0f, NAN, NAN, true, false, INT16_MAX},
		{"none finite", NAN, NAN, NAN, true, true, 0},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		vehicle_imu_status_s status{};
		status.temperature_accel = c.accel_t;
		status.temperature_gyro = c.gyro_t;
		sensor_mag_s mag{};
		mag.timestamp = 7000000;
		mag.x = 0.25f;
		mag.temperature = c.mag_t;
		m = scaled_imu::build(&imu, c.with_status ? &status : nullptr, c.with_mag ? &mag : nullptr);
		EXPECT_EQ(m.temperature, c.expected);
	}

	sensor_mag_s mag{};
	mag.timestamp = 7000000;
	mag.y = -0.5f;
	m = scaled_imu::build(nullptr, nullptr, &mag);
	EXPECT_EQ(m.time_boot_ms, 7000u) << "from the magnetometer without an IMU record";
	EXPECT_EQ(m.mag[1], -500);
}

TEST(GpsRawMessage, FieldsOfAReceiverRecordAndOfNoReceiver)
{
	sensor_gps_s gps{};
	gps.timestamp = 1234;
	gps.fix_type = 3;
	gps.latitude_deg = 47.3977419;
	gps.longitude_deg = 8.5455938;
	gps.altitude_msl_m = 488.5;
	// The message's eph comes from hdop, 0.85 x 100 = 85. The record's own eph, 1.5 m, goes to
	// h_acc in millimetres instead; the equal names are easy to mix up.
	gps.hdop = 0.85f;
	gps.vel_m_s = NAN;
	// -0.1 rad is -5.73 degrees, wrapped into one turn 354.27, sent in hundredths as 35427.
	gps.cog_rad = -0.1f;
	gps.satellites_used = 12;
	gps.eph = 1.5f;
	gps.heading = NAN;
	gps_raw::Fields f = gps_raw::from_record(gps);
	EXPECT_EQ(f.lat, 473977419);
	EXPECT_EQ(f.alt, 488500);
	EXPECT_EQ(f.eph, 85);
	EXPECT_EQ(f.vel, UINT16_MAX) << "unknown speed";
	EXPECT_EQ(f.cog, 35427);
	EXPECT_EQ(f.h_acc, 1500u);
	EXPECT_EQ(f.yaw, 0) << "no heading";

	// A yaw of 0 is taken by "no heading", so north goes out as a full turn, 36000. An unknown
	// accuracy gives 0.
	const struct {
		float heading, accuracy;
		uint16_t yaw;
		uint32_t hdg_acc;
	} headings[] = {
		{0.0f, NAN, 36000, 0},          // north is not "no heading"
		{-0.1f, 0.01f, 35427, 57295},
		{static_cast<float>(M_PI), NAN, 18000, 0},
	};

	for (const auto &h : headings) {
		SCOPED_TRACE(h.heading);
		gps.heading = h.heading;
		gps.heading_accuracy = h.accuracy;
		f = gps_raw::from_record(gps);
		EXPECT_EQ(f.yaw, h.yaw);
		// 0.01 rad is 0.572958 degrees, 57295.8 in steps of 0.00001 degree, so the tolerance of 1
		// accepts the value cut or rounded.
		EXPECT_NEAR(f.hdg_acc, h.hdg_acc, 1u);
	}

	// Unknown fields carry the maximum of their type, but the latitude reads a plain 0; the fix
	// type of 0 is what tells it from a real position.
	f = gps_raw::no_gps();
	EXPECT_EQ(f.fix_type, 0);
	EXPECT_EQ(f.eph, UINT16_MAX);
	EXPECT_EQ(f.epv, UINT16_MAX);
	EXPECT_EQ(f.vel, UINT16_MAX);
	EXPECT_EQ(f.cog, UINT16_MAX);
	EXPECT_EQ(f.satellites_visible, UINT8_MAX);
	EXPECT_EQ(f.lat, 0);
}

TEST(DistanceSensorMessage, TypeAndSignalQualityCodes)
{
	// Types 0 to 2 pass unchanged; 3 and 7 have no code here and fall back to 0.
	const struct {
		uint8_t type, expected;
	} types[] = {{0, 0}, {1, 1}, {2, 2}, {3, 0}, {7, 0}};

	for (const auto &t : types) {
		SCOPED_TRACE(static_cast<int>(t.type));
		EXPECT_EQ(distance_sensor_message::type(t.type), t.expected);
	}

	// Code 0 is kept for an unknown quality, -1 in the record. A measured quality of 0 therefore
	// moves up to 1 and shares that code with a real 1.
	const struct {
		int8_t quality;
		uint8_t expected;
	} qualities[] = {{-1, 0}, {0, 1}, {1, 1}, {55, 55}, {100, 100}};

	for (const auto &q : qualities) {
		SCOPED_TRACE(static_cast<int>(q.quality));
		EXPECT_EQ(distance_sensor_message::signal_quality(q.quality), q.expected);
	}
}

TEST(EscBatches, FourReportsPerBatchAtMostTheEightOfARecord)
{
	// The count is rounded up, 5 reports needing 2 batches, after a limit of 8, so 9 or even 255
	// still gives 2 and no batch reaches past the record's entries.
	const struct {
		uint8_t escs, batches;
	} cases[] = {{0, 0}, {1, 1}, {4, 1}, {5, 2}, {6, 2}, {8, 2}, {9, 2}, {255, 2}};

	for (const auto &c : cases) {
		SCOPED_TRACE(static_cast<int>(c.escs));
		esc_status_s status{};
		status.esc_count = c.escs;
		EXPECT_EQ(esc_batches::count(status), c.batches);
	}
}

// Packs four characters with the first in the highest byte: "ABCD" becomes 0x41424344. Going
// through uint8_t keeps a negative char from spreading its sign into the other bytes, and the
// shifts are done unsigned so that none runs into a sign bit.
int32_t part(const char *four)
{
	return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint8_t>(four[0])) << 24
				    | static_cast<uint32_t>(static_cast<uint8_t>(four[1])) << 16
				    | static_cast<uint32_t>(static_cast<uint8_t>(four[2])) << 8 | static_cast<uint8_t>(four[3]));
}

TEST(TransponderCallsign, CapitalsDigitsBlanksAndNulOnly)
{
	const struct {
		const char *name;
		int32_t part1, part2;
		bool ok;
		const char *text;
	} cases[] = {
		{"letters and digits", part("ABCD"), part("1234"), true, "ABCD1234"},
		{"blanks", part("N 12"), part("3   "), true, "N 123   "},
		{"shorter, NUL-filled", part("AB\0\0"), 0, true, "AB"},
		{"unset", 0, 0, true, ""},
		{"a lower-case letter", part("ABcD"), part("1234"), false, ""},
		{"punctuation in the second part", part("ABCD"), part("12-4"), false, ""},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		char out[9];
		// The filling shows that decode() ends the text itself in both outcomes. A refusal must
		// also leave it empty: "12-4" fails in the second part, and the valid "ABCD" before it may
		// not remain.
		memset(out, 'x', sizeof(out));
		EXPECT_EQ(adsb_callsign::decode(c.part1, c.part2, out), c.ok);
		EXPECT_EQ(out[8], '\0');
		EXPECT_STREQ(out, c.text);
	}

	// The component sits above the 24 bits of the key: 1 x 16777216 + 8759155 = 25536371.
	EXPECT_EQ(MavlinkStreamUavionixADSBOutCfg::kInvalidCallsignEvent, 25536371u) << "component 1, key 8759155";
}

TEST(TimeEstimateMessage, WholeSecondsOrNoEstimate)
{
	EXPECT_EQ(time_estimate_message::seconds(0.f), 0);
	EXPECT_EQ(time_estimate_message::seconds(95.9f), 95);
	// The largest float below 2^31. The next one is 2147483648, which an int32_t cannot hold, so
	// the limit has to be checked before the conversion.
	EXPECT_EQ(time_estimate_message::seconds(2147483520.f), 2147483520);
	// Beyond the field, and none: -1.
	EXPECT_EQ(time_estimate_message::seconds(1.2e37f), -1);
	EXPECT_EQ(time_estimate_message::seconds(INFINITY), -1);
	EXPECT_EQ(time_estimate_message::seconds(NAN), -1);
	EXPECT_EQ(time_estimate_message::seconds(-5.f), -1);
}

TEST(SimpleAnalyzerTest, AverageMinimumAndMaximum)
{
	SimpleAnalyzer average(SimpleAnalyzer::AVERAGE);
	SimpleAnalyzer minimum(SimpleAnalyzer::MIN);
	SimpleAnalyzer maximum(SimpleAnalyzer::MAX);
	EXPECT_FALSE(average.valid());
	EXPECT_EQ(average.get(), 0.0f);
	EXPECT_EQ(minimum.get(), FLT_MAX);
	EXPECT_EQ(maximum.get(), FLT_MIN) << "the smallest positive float, not the most negative";

	for (float v : {2.0f, 4.0f, 9.0f}) {
		average.add_value(v, 100.0f);
		minimum.add_value(v, 100.0f);
		maximum.add_value(v, 100.0f);
	}

	EXPECT_FLOAT_EQ(average.get(), 5.0f);
	EXPECT_EQ(minimum.get(), 2.0f);
	EXPECT_EQ(maximum.get(), 9.0f);
	EXPECT_EQ(average.count(), 3u);

	// Only negative samples never raise a maximum: reported as 0.
	SimpleAnalyzer climb(SimpleAnalyzer::MAX);
	climb.add_value(-3.0f, 100.0f);
	// Starts at a value other than the expected one, so the 0 below must have been written by
	// get_scaled().
	int8_t scaled = 5;
	climb.get_scaled(scaled, 10.0f);
	EXPECT_EQ(scaled, 0);

	// A non-finite result starts over.
	average.add_value(INFINITY, 100.0f);
	EXPECT_FALSE(average.valid());
	EXPECT_EQ(average.get(), 0.0f);
}

TEST(SimpleAnalyzerTest, TheCountStopsAtTheWindowSoNewSamplesKeepTheirWeight)
{
	SimpleAnalyzer a(SimpleAnalyzer::AVERAGE, 1.0f); // 1 s window at 10 Hz: 10 samples

	for (int i = 0; i < 30; i++) {
		a.add_value(0.0f, 10.0f);
	}

	EXPECT_EQ(a.count(), 10u);
	// The new sample is weighed against the capped count of 10. With all 30 samples counted the
	// average would move only to 11 / 31, about 0.35.
	a.add_value(11.0f, 10.0f);
	EXPECT_FLOAT_EQ(a.get(), 1.0f) << "(0 x 10 + 11) / 11";

	SimpleAnalyzer slow(SimpleAnalyzer::AVERAGE);
	slow.add_value(3.0f, 1.0f);
	EXPECT_EQ(slow.count(), 0u) << "no count at an update rate of 1 Hz or less";
}

TEST(SimpleAnalyzerTest, ScaledRoundsHalfAwayFromZeroAndLimits)
{
	// A plain cast would turn both -0.6 and 0.5 into 0. Limits follow the target type: 300 stops
	// at 127 or 255, and anything negative becomes 0 in the unsigned one.
	const struct {
		float value, scale;
		int8_t i8;
		uint8_t u8;
	} cases[] = {
		{-0.4f, 1.0f, 0, 0}, {-0.6f, 1.0f, -1, 0}, {0.5f, 1.0f, 1, 1}, {-0.5f, 1.0f, -1, 0},
		{12.34f, 10.0f, 123, 123}, {300.0f, 1.0f, 127, 255}, {-300.0f, 1.0f, -128, 0},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.value);
		SimpleAnalyzer a(SimpleAnalyzer::AVERAGE);
		a.add_value(c.value, 100.0f);
		int8_t i8 = 99;
		uint8_t u8 = 99;
		a.get_scaled(i8, c.scale);
		a.get_scaled(u8, c.scale);
		EXPECT_EQ(i8, c.i8);
		EXPECT_EQ(u8, c.u8);
	}
}

TEST(SimpleAnalyzerTest, LimitedConversionsToSixteenBits)
{
	// Unlike get_scaled(), these conversions cut towards zero: -5.7 gives -5 and 123.9 gives 123.
	// Casting NaN or a value out of range is undefined in C++, so both need handling before the
	// cast.
	const struct {
		float in;
		int16_t i16;
		uint16_t u16;
	} cases[] = {
		{40000.0f, INT16_MAX, 40000}, {70000.0f, INT16_MAX, UINT16_MAX}, {-5.7f, -5, 0},
		{-40000.0f, INT16_MIN, 0}, {123.9f, 123, 123}, {NAN, 0, 0},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.in);
		// No case expects 1, so an output left unwritten fails.
		int16_t i16 = 1;
		uint16_t u16 = 1;
		convert_limit_safe(c.in, i16);
		convert_limit_safe(c.in, u16);
		EXPECT_EQ(i16, c.i16);
		EXPECT_EQ(u16, c.u16);
	}
}

TEST(HighLatencyStatistics, RestartEverySixtySecondsWhileSilent)
{
	high_latency::Statistics stats;
	stats.reset(1000000);
	stats.groundspeed.add_value(5.0f, 100.0f);
	EXPECT_TRUE(stats.any_samples());

	// Times are in microseconds and the age counts from the reset at 1000000. A restart also moves
	// last_reset_time to the time passed in, which begins the next 60 s.
	stats.restart_if_stale(61000000);
	EXPECT_TRUE(stats.any_samples()) << "60 s exactly: not yet";
	stats.restart_if_stale(61000001);
	EXPECT_FALSE(stats.any_samples());
	EXPECT_EQ(stats.last_reset_time, 61000001u);

	stats.batteries[2].analyzer.add_value(0.5f, 100.0f);
	EXPECT_TRUE(stats.any_samples()) << "a battery sample counts too";
}

TEST(HighLatencyStatistics, TheBatteryShownIsTheEmptiestConnectedOneAfterTheFirst)
{
	struct Case {
		const char *name;
		bool connected[3];
		float remaining[3]; // NaN: no samples
		int8_t expected;
	};
	// The result is in percent, 0.3 giving 30. In the case with a disconnected battery, its 0.1 is
	// the lowest value of all, yet the 0.3 of instance 2 is reported.
	const Case cases[] = {
		{"instance 0 absent, 1 connected", {false, true, false}, {NAN, 0.7f, NAN}, -1},
		{"the emptier of two", {true, true, false}, {0.5f, 0.3f, NAN}, 30},
		{"the first when it is the emptier", {true, true, false}, {0.3f, 0.5f, NAN}, 30},
		{"a disconnected one is passed over", {true, false, true}, {0.4f, 0.1f, 0.3f}, 30},
		{"none", {false, false, false}, {NAN, NAN, NAN}, -1},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		high_latency::Statistics stats;
		stats.reset(0);

		for (int i = 0; i < 3; i++) {
			stats.batteries[i].connected = c.connected[i];

			// Adding NaN would not be the same as having no samples, so the analyzer is left as
			// reset() made it.
			if (!isnan(c.remaining[i])) {
				stats.batteries[i].analyzer.add_value(c.remaining[i], 100.0f);
			}
		}

		EXPECT_EQ(stats.battery_percent(), c.expected);
	}
}

TEST(HighLatencyHeading, HalfDegreesInOneTurn)
{
	// One step is two degrees, so that a whole turn fits into a byte: pi is 180 degrees, sent as
	// 90. -0.1 rad wraps to 354.27 degrees and gives 177, and a full turn wraps to 0 rather than
	// giving 180.
	const struct {
		float rad;
		uint8_t expected;
	} cases[] = {{0.0f, 0}, {-0.1f, 177}, {static_cast<float>(M_PI), 90}, {static_cast<float>(2 * M_PI), 0}};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.rad);
		EXPECT_EQ(high_latency::half_degrees(c.rad), c.expected);
	}
}

} // namespace
