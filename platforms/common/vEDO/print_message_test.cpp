// Field-by-field printing of records from the message-format table.

#include "vEDO_test_support.h"

#include <vEDO/print_message.hpp>
#include <vEDO/topics/actuator_armed.h>
#include <vEDO/topics/debug_value.h>
#include <vEDO/topics/esc_status.h>
#include <vEDO/topics/gimbal_device_set_attitude.h>
#include <vEDO/topics/health_report.h>
#include <vEDO/topics/log_message.h>
#include <vEDO/topics/position_setpoint_triplet.h>
#include <vEDO/topics/sensor_accel.h>
#include <vEDO/topics/timesync_status.h>
#include <vEDO/topics/vehicle_attitude.h>
#include <vEDO/topics/vehicle_global_position.h>

#include <matrix/math.hpp>

#include <string.h>

#include <string>

using vyr_test::StdoutCapture;

namespace
{

// Returns what one call printed; the capture has to exist before the call. The return code is
// handed out only if the caller asks for it.
std::string print(const orb_metadata *meta, const void *record, bool with_name, int *result = nullptr)
{
	StdoutCapture console;
	const int ret = orb_print_message_internal(meta, record, with_name);

	if (result != nullptr) {
		*result = ret;
	}

	return console.text();
}

// Matches whole lines only, so an unexpected suffix such as an age makes it fail. The newline put
// in front lets the first line match as well.
bool has_line(const std::string &text, const std::string &line)
{
	return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

TEST(PrintMessage, SensorAccelShowsDeviceTimestampAgeAndSampleOffsetWithoutFill)
{
	// Moves the clock far enough that the subtractions below cannot go under zero. It then stands
	// still, which makes the printed age exactly 1.500000.
	vyr_test_clock_advance(5000000);
	const uint64_t now = hrt_absolute_time();

	sensor_accel_s accel{};
	accel.timestamp = now - 1500000;
	accel.timestamp_sample = accel.timestamp - 250;
	accel.device_id = 0x2F120A; // type 0x2F, address 0x12, bus 1, SPI
	accel.x = 0.1f;
	accel.y = -0.2f;
	accel.z = -9.81f;
	accel.temperature = 36.5f;
	accel.error_count = 3;
	accel.clip_counter[1] = 1;
	accel.clip_counter[2] = 2;
	accel.samples = 4;
	// Non-zero fill would stand out in the output if it were printed.
	memset(accel._padding0, 0xAB, sizeof(accel._padding0));

	// Starts at a value other than success, so the 0 checked below must come from the call.
	int result = -1;
	// Comparing the whole text also checks the field order and that nothing else is printed. The
	// device ID 0x2F120A is 3084810 in decimal.
	EXPECT_EQ(print(ORB_ID(sensor_accel), &accel, true, &result),
		  " sensor_accel\n"
		  "    timestamp: " + std::to_string(accel.timestamp) + " (1.500000 seconds ago)\n"
		  "    timestamp_sample: " + std::to_string(accel.timestamp_sample) + " (250 us before timestamp)\n"
		  "    device_id: 3084810 (Type: 0x2F, SPI:1 (0x12))\n"
		  "    x: 0.10000\n"
		  "    y: -0.20000\n"
		  "    z: -9.81000\n"
		  "    temperature: 36.50000\n"
		  "    error_count: 3\n"
		  "    clip_counter: [0, 1, 2]\n"
		  "    samples: 4\n");
	EXPECT_EQ(result, 0);

	// zero times get no age and no offset
	sensor_accel_s fresh{};
	// The record's timestamp stays 0, so there is nothing to measure this sample time against.
	fresh.timestamp_sample = 100;
	const std::string text = print(ORB_ID(sensor_accel), &fresh, false);
	EXPECT_TRUE(has_line(text, "    timestamp: 0")) << text;
	EXPECT_TRUE(has_line(text, "    timestamp_sample: 100")) << text;
	// Unlike zero times and zero flags, a zero device ID still gets its description.
	EXPECT_TRUE(has_line(text, "    device_id: 0 (Type: 0x00, UNKNOWN:0 (0x00))")) << text;
}

TEST(PrintMessage, VehicleAttitudeShowsEulerAnglesAfterQ)
{
	vehicle_attitude_s attitude{};
	// Angles in radians: 0.5 is 28.6 degrees, -0.25 is -14.3 and 2 is 114.6, the values expected
	// in the line below.
	const matrix::Quatf q{matrix::Eulerf{0.5f, -0.25f, 2.f}};
	q.copyTo(attitude.q);
	// Also an array of four floats, with "q_" inside its name but not at the start.
	attitude.delta_q_reset[0] = 1.f;
	attitude.quat_reset_counter = 2;

	char q_line[160];
	// The components are formatted from q itself with the printer's own precision, so just the
	// angles are fixed numbers.
	snprintf(q_line, sizeof(q_line), "    q: [%.5f, %.5f, %.5f, %.5f] (Roll: 28.6 deg, Pitch: -14.3 deg, Yaw: 114.6 deg)",
		 static_cast<double>(q(0)), static_cast<double>(q(1)), static_cast<double>(q(2)), static_cast<double>(q(3)));

	const std::string text = print(ORB_ID(vehicle_attitude), &attitude, false);
	EXPECT_TRUE(has_line(text, q_line)) << text;
	// only "q" and "q_*" are quaternions to decode
	EXPECT_TRUE(has_line(text, "    delta_q_reset: [1.00000, 0.00000, 0.00000, 0.00000]")) << text;
	EXPECT_TRUE(has_line(text, "    quat_reset_counter: 2")) << text;
	EXPECT_EQ(text.find("_padding"), std::string::npos);
}

TEST(PrintMessage, FlagsShowTheirBitsInGroupsOfFour)
{
	gimbal_device_set_attitude_s gimbal{};
	// 0x16 is 22, binary 1 0110: the group at the top is left short, without leading zeros.
	gimbal.flags = 0x16;
	EXPECT_TRUE(has_line(print(ORB_ID(gimbal_device_set_attitude), &gimbal, false), "    flags: 22 (0b1'0110)"));

	// With no bit set there is no highest bit to start from, so the parenthesis is left out.
	gimbal.flags = 0;
	EXPECT_TRUE(has_line(print(ORB_ID(gimbal_device_set_attitude), &gimbal, false), "    flags: 0"));

	health_report_s health{};
	// The top and bottom bits of 32 give the full width: eight groups with seven separators.
	// "flags" is found at the end of a longer name.
	health.can_arm_mode_flags = 0x80000001u;
	// The highest bit is 3, so a single group is printed with no separator.
	health.health_error_flags = 0xFu;
	const std::string text = print(ORB_ID(health_report), &health, false);
	EXPECT_TRUE(has_line(text, "    can_arm_mode_flags: 2147483649 (0b1000'0000'0000'0000'0000'0000'0000'0001)")) << text;
	EXPECT_TRUE(has_line(text, "    health_error_flags: 15 (0b1111)")) << text;
}

TEST(PrintMessage, ValuesOfEveryKind)
{
	struct Case {
		const char *name;
		const orb_metadata *meta;
		// Points at a record declared below, which has to stay alive until the loop has printed
		// it.
		const void *record;
		const char *line;
	};

	vehicle_global_position_s global{};
	// Six decimals are printed, so this is rounded up to 47.123457.
	global.lat = 47.123456789;
	actuator_armed_s armed{};
	armed.armed = true;
	debug_value_s debug{};
	debug.ind = -5;
	debug.value = 1.25f;
	timesync_status_s sync{};
	// Too large for 32 bits, so a load or format of the wrong width would change the number.
	sync.estimated_offset = -12345678901234ll;
	log_message_s log{};
	// Shorter than the array; the rest is zero from the initialiser, and printing stops at the
	// first zero.
	strcpy(log.text, "[commander] armed");

	// The two bool cases share one record: armed is set and prearmed keeps its initial false.
	const Case cases[] = {
		{"double", ORB_ID(vehicle_global_position), &global, "    lat: 47.123457"},
		{"bool true", ORB_ID(actuator_armed), &armed, "    armed: True"},
		{"bool false", ORB_ID(actuator_armed), &armed, "    prearmed: False"},
		{"int8", ORB_ID(debug_value), &debug, "    ind: -5"},
		{"float", ORB_ID(debug_value), &debug, "    value: 1.25000"},
		{"int64", ORB_ID(timesync_status), &sync, "    estimated_offset: -12345678901234"},
		{"char array as text", ORB_ID(log_message), &log, "    text: \"[commander] armed\""},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		const std::string text = print(c.meta, c.record, false);
		EXPECT_TRUE(has_line(text, c.line)) << text;
	}
}

TEST(PrintMessage, NestedRecordsAndArraysOfThem)
{
	esc_status_s status{};
	status.esc_count = 8;
	status.esc_online_flags = 0x16;

	for (int i = 0; i < 8; i++) {
		// Each element gets a different speed and address, so stepping through the array by a
		// wrong size would show.
		status.esc[i].esc_rpm = 1000 * i;
		status.esc[i].esc_address = static_cast<uint8_t>(i);
		// Set in one element only. It prints as a plain 5 because the name does not contain
		// "flags".
		status.esc[i].failures = static_cast<uint16_t>(i == 3 ? 0x5 : 0);
	}

	std::string expected =
		"    timestamp: 0\n"
		"    counter: 0\n"
		"    esc_count: 8\n"
		"    esc_connectiontype: 0\n"
		"    esc_online_flags: 22 (0b1'0110)\n"
		"    esc_armed_flags: 0\n";

	for (int i = 0; i < 8; i++) {
		// The heading of a nested record is indented by two spaces, while its fields keep the four
		// used at the top level.
		expected += "  esc[" + std::to_string(i) + "] (esc_report):\n"
			    "    timestamp: 0\n"
			    "    esc_errorcount: 0\n"
			    "    esc_rpm: " + std::to_string(1000 * i) + "\n"
			    "    esc_voltage: 0.00000\n"
			    "    esc_current: 0.00000\n"
			    "    esc_temperature: 0.00000\n"
			    "    failures: " + std::string(i == 3 ? "5" : "0") + "\n"
			    "    esc_address: " + std::to_string(i) + "\n"
			    "    actuator_function: 0\n";
	}

	EXPECT_EQ(print(ORB_ID(esc_status), &status, false), expected);

	// Single nested records, in contrast to the array above: their headings carry no index.
	position_setpoint_triplet_s triplet{};
	triplet.current.valid = true;
	triplet.next.lat = 8.5;
	const std::string text = print(ORB_ID(position_setpoint_triplet), &triplet, true);
	const size_t previous = text.find("\n  previous (position_setpoint):\n    timestamp: 0\n    lat: 0.000000\n");
	const size_t current = text.find("\n  current (position_setpoint):\n");
	const size_t next = text.find("\n  next (position_setpoint):\n    timestamp: 0\n    lat: 8.500000\n");
	// rfind() from position 0 can match only at the start, so this checks what the text begins
	// with.
	EXPECT_EQ(text.rfind(" position_setpoint_triplet\n    timestamp: 0\n", 0), 0u) << text;
	// The order checks below mean nothing if a heading was not found, hence ASSERT here.
	ASSERT_NE(previous, std::string::npos) << text;
	ASSERT_NE(current, std::string::npos) << text;
	ASSERT_NE(next, std::string::npos) << text;
	EXPECT_LT(previous, current);
	EXPECT_LT(current, next);
	EXPECT_NE(text.find("    valid: True\n", current), std::string::npos);
	// The first "True" after the current heading must come before the next heading, which ties it
	// to the current record.
	EXPECT_LT(text.find("    valid: True\n", current), next);
}

TEST(PrintMessage, ATopicWithoutFormatFailsCleanly)
{
	// The INVALID id has no entry in the format table. The size of 8 matches the record passed
	// with it.
	static const orb_metadata unknown{"not_in_the_table", 8, 8, 0u, static_cast<uint16_t>(ORB_ID::INVALID), 1};
	uint64_t record = 0;
	int result = 0;
	// The error is the only output, and its tag is the MODULE_NAME of the printing code.
	EXPECT_EQ(print(&unknown, &record, false, &result), "ERROR [vEDO] Failed to get vedo format\n");
	EXPECT_LT(result, 0);
}

TEST(PrintMessage, DriverRecordsAreCheckedAgainstTheirTopicSize)
{
	input_rc_s rc{};
	rc.channel_count = 3;
	sensor_gps_s gps{};
	gps.latitude_deg = 47.5;

	{
		// A capture for each block keeps the texts of the three calls apart.
		StdoutCapture console;
		print_message(ORB_ID(input_rc), rc);
		const std::string text = console.text();
		EXPECT_EQ(text.rfind(" input_rc\n", 0), 0u) << text;
		EXPECT_TRUE(has_line(text, "    channel_count: 3")) << text;
	}

	{
		StdoutCapture console;
		// The record type and the topic name may differ: the check compares sizes, not names.
		print_message(ORB_ID(vehicle_gps_position), gps);
		const std::string text = console.text();
		EXPECT_EQ(text.rfind(" vehicle_gps_position\n", 0), 0u) << text;
		EXPECT_TRUE(has_line(text, "    latitude_deg: 47.500000")) << text;
	}

	{
		StdoutCapture console;
		// 72 is the size of the record passed and 48 that of the topic. The call stops before the
		// topic heading, so the message is all there is.
		print_message(ORB_ID(sensor_accel), rc);
		EXPECT_EQ(console.text(), "unexpected message size for sensor_accel: 72 != 48\n");
	}
}

} // namespace
