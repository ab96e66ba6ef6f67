// The sensor bridges on the running node, with library nodes playing the sensor nodes: which
// bridges the subscription parameters make, channels per node (the fifth node, a publication
// that cannot be had), the magnetometer, barometer, airspeed, differential-pressure, range,
// flow, IMU, engine, hygrometer and relative-heading conversions, and the safety button.
#include "air_data.hpp"
#include "bridge_test_support.hpp"

#include <com/hex/equipment/flow/Measurement.hpp>
#include <dronecan/sensors/hygrometer/Hygrometer.hpp>
#include <ardupilot/gnss/RelPosHeading.hpp>
#include <ardupilot/indication/Button.hpp>
#include <uavcan/equipment/ahrs/MagneticFieldStrength2.hpp>
#include <uavcan/equipment/ahrs/RawIMU.hpp>
#include <uavcan/equipment/air_data/IndicatedAirspeed.hpp>
#include <uavcan/equipment/air_data/RawAirData.hpp>
#include <uavcan/equipment/air_data/StaticPressure.hpp>
#include <uavcan/equipment/air_data/StaticTemperature.hpp>
#include <uavcan/equipment/air_data/TrueAirspeed.hpp>
#include <uavcan/equipment/ice/FuelTankStatus.hpp>
#include <uavcan/equipment/ice/reciprocating/Status.hpp>
#include <uavcan/equipment/range_sensor/Measurement.hpp>
#include <vEDO/PublicationMulti.hpp>
#include <vEDO/topics/airspeed.h>
#include <vEDO/topics/button_event.h>
#include <vEDO/topics/differential_pressure.h>
#include <vEDO/topics/distance_sensor.h>
#include <vEDO/topics/fuel_tank_status.h>
#include <vEDO/topics/internal_combustion_engine_status.h>
#include <vEDO/topics/led_control.h>
#include <vEDO/topics/sensor_accel.h>
#include <vEDO/topics/sensor_baro.h>
#include <vEDO/topics/sensor_gnss_relative.h>
#include <vEDO/topics/sensor_gyro.h>
#include <vEDO/topics/sensor_hygrometer.h>
#include <vEDO/topics/sensor_mag.h>
#include <vEDO/topics/sensor_optical_flow.h>
#include <vEDO/topics/tune_control.h>
#include <vEDO/topics/vehicle_command.h>

#include <support/platform_environment.h>

#include <math.h>

VYR_TEST_PLATFORM_ENVIRONMENT(1'000'000, true);

namespace
{

using namespace bridge_test;
using uavcan_node_test::Peer;

using SensorBridgeTest = BridgeFixture;

// Builds the id the bridges are expected to publish: 3 in the low byte, the node id in bits 8 to
// 15 and the device type from bit 16 up. Type 0x88 and node 20 (0x14) give 0x881403, which is
// 8918019 in decimal. The hexadecimal literals in the later tests are built the same way, so
// 0x811503 is type 0x81 on node 21.
constexpr uint32_t uavcan_device_id(uint8_t devtype, uint8_t node_id)
{
	return 3u | (uint32_t(node_id) << 8) | (uint32_t(devtype) << 16);
}

uavcan::equipment::ahrs::MagneticFieldStrength2 field(float x, float y, float z)
{
	// The sensor_id of 7 appears nowhere in the expected device ids, which are told apart by
	// device type and node id alone.
	uavcan::equipment::ahrs::MagneticFieldStrength2 m;
	m.sensor_id = 7;
	m.magnetic_field_ga = {x, y, z};
	return m;
}

TEST_F(SensorBridgeTest, TheSubscriptionParametersChooseTheBridgesInTheirOrder)
{
	// A row holds the parameters to change from their defaults and the bridges that must then
	// exist. The lists are compared as vectors, so a bridge in the wrong place fails as surely as
	// a missing one.
	struct Row {
		const char *name;
		std::initializer_list<std::pair<const char *, int32_t>> params;
		std::vector<std::string> bridges;
	};

	// The second row sets 11 parameters on top of the three that are on by default, yet expects 15
	// bridges, because UAVCAN_SUB_IMU makes two: accel and gyro.
	const Row rows[] = {
		{"defaults", {}, {"gnss", "gnss_relative", "mag"}},
		{"everything", {{"UAVCAN_SUB_ASPD", 1}, {"UAVCAN_SUB_BARO", 1}, {"UAVCAN_SUB_BAT", 1}, {"UAVCAN_SUB_DPRES", 1}, {"UAVCAN_SUB_FLOW", 1}, {"UAVCAN_SUB_FUEL", 1}, {"UAVCAN_SUB_HYGRO", 1}, {"UAVCAN_SUB_ICE", 1}, {"UAVCAN_SUB_IMU", 1}, {"UAVCAN_SUB_RNG", 1}, {"UAVCAN_SUB_BTN", 1}},
			{"airspeed", "baro", "battery", "differential_pressure", "flow", "fuel_tank_status", "gnss", "gnss_relative", "hygrometer_sensor", "ice_status", "accel", "gyro", "mag", "rangefinder", "safety_button"}},
		{"none", {{"UAVCAN_SUB_GPS", 0}, {"UAVCAN_SUB_GPS_R", 0}, {"UAVCAN_SUB_MAG", 0}}, {}},
	};

	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		// Puts back the defaults, since the parameters outlive the node: without this the last row
		// would still have the eleven bridges' parameters that the row before it switched on.
		param_reset_all();
		start_with(row.params);

		const vyr_test::CommandResult r = command("status");
		std::vector<std::string> listed;

		// The bridges are read back from the status text. The search string is 8 characters long,
		// so the name starts at at + 8 and runs to the next quote: for Sensor 'mag' the length end
		// - at - 8 is 3.
		for (size_t at = r.out.find("Sensor '"); at != std::string::npos; at = r.out.find("Sensor '", at + 1)) {
			const size_t end = r.out.find('\'', at + 8);
			listed.push_back(r.out.substr(at + 8, end - at - 8));
		}

		EXPECT_EQ(listed, row.bridges) << r.out;
		// The parameters are read when a node initialises, so the next row needs a new node to see
		// its own.
		stop_node();
	}
}

TEST_F(SensorBridgeTest, EachMagnetometerNodeGetsItsInstanceUntilTheChannelsRunOut)
{
	vyr_test::LogLines log;
	start_with({});

	// Five nodes send to a bridge with four channels, in ascending order, so nodes 20 to 23 take
	// the channels and 24 is the one left over. The x value differs from node to node (2.0, 2.1
	// and so on), which would expose data published under another node's id.
	for (uint8_t node_id = 20; node_id <= 24; node_id++) {
		send(peer(node_id), field(0.1f * node_id, -0.25f, 0.5f));
	}

	for (uint8_t node_id = 20; node_id <= 23; node_id++) {
		SCOPED_TRACE(node_id);
		sensor_mag_s mag{};
		// Records are looked up by device id, so the test does not depend on which topic instance
		// a node was given.
		ASSERT_TRUE(latest_by_device(ORB_ID(sensor_mag), uavcan_device_id(0x88, node_id), mag));
		// float16 on the wire.
		EXPECT_NEAR(mag.x, 0.1f * node_id, 2e-3f);
		// The y and z values are sums of powers of two that a 16-bit float holds exactly, hence
		// the tight tolerance. For x, between 2 and 4, neighbouring 16-bit values are about 0.002
		// apart, so rounding costs up to about 0.001.
		EXPECT_NEAR(mag.y, -0.25f, 1e-6f);
		EXPECT_NEAR(mag.z, 0.5f, 1e-6f);
	}

	sensor_mag_s fifth{};
	EXPECT_FALSE(latest_by_device(ORB_ID(sensor_mag), uavcan_device_id(0x88, 24), fifth));
	// Counts the instances as well, since a fifth one published under some other device id would
	// escape the lookup above.
	EXPECT_EQ(advertised_instances(ORB_ID(sensor_mag)), 4);

	char printed[64];
	// Ties the numeric id to its printed form: the type byte, the bus and the node id in
	// hexadecimal, 0x14 for node 20.
	device::Device::device_id_print_buffer(printed, sizeof(printed), uavcan_device_id(0x88, 20));
	EXPECT_STREQ(printed, "Type: 0x88, UAVCAN:0 (0x14)");
	EXPECT_EQ(uavcan_device_id(0x88, 20), 8918019u);

	// The first four keep their instances; the fifth node stays out, said once.
	int instances_before[4];

	for (uint8_t n = 0; n < 4; n++) {
		sensor_mag_s mag{};
		ASSERT_TRUE(latest_by_device(ORB_ID(sensor_mag), uavcan_device_id(0x88, 20 + n), mag, &instances_before[n]));
	}

	// A second round from the same peers, which _peers holds in the order they were made, so index
	// node_id - 20 finds the right one. All now send the same field: this round is about the
	// instance a node keeps, and the value 1 merely proves that the new message arrived.
	for (uint8_t node_id = 20; node_id <= 24; node_id++) {
		send(*_peers[node_id - 20], field(1.f, 1.f, 1.f));
	}

	for (uint8_t n = 0; n < 4; n++) {
		sensor_mag_s mag{};
		int instance = -1;
		ASSERT_TRUE(latest_by_device(ORB_ID(sensor_mag), uavcan_device_id(0x88, 20 + n), mag, &instance));
		EXPECT_EQ(instance, instances_before[n]);
		EXPECT_FLOAT_EQ(mag.x, 1.f);
	}

	EXPECT_FALSE(latest_by_device(ORB_ID(sensor_mag), uavcan_device_id(0x88, 24), fifth));
	const std::string lines = log.text();
	// Node 24 has been turned away twice by now. Searching again from first + 1 finds a second
	// copy of the message if the bridge logged one per attempt.
	const size_t first = lines.find("mag out of channels");
	EXPECT_NE(first, std::string::npos) << lines;
	EXPECT_EQ(lines.find("mag out of channels", first + 1), std::string::npos) << lines;

	const vyr_test::CommandResult r = command("status");
	EXPECT_NE(r.out.find("Sensor 'mag':\nname: mag\n"), std::string::npos) << r.out;

	// Channels were taken in the order of the first messages, so channel n belongs to node 20 + n.
	// The instance number comes from the earlier lookup because it need not equal the channel
	// number.
	for (uint8_t n = 0; n < 4; n++) {
		const std::string line = "channel " + std::to_string(n) + ": node id " + std::to_string(20 + n) +
					 " --> instance " + std::to_string(instances_before[n]) + "\n";
		EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
	}
}

TEST_F(SensorBridgeTest, AMagnetometerWithoutAnInstanceBlocksEveryLaterNode)
{
	// Every instance of sensor_mag but none is taken by other publishers.
	std::vector<std::unique_ptr<vEDO::PublicationMulti<sensor_mag_s>>> others;

	// With all instances held elsewhere, the bridge has free channels but cannot get a topic
	// instance, which is the other way for it to run out.
	for (int i = 0; i < ORB_MULTI_MAX_INSTANCES; i++) {
		others.push_back(std::make_unique<vEDO::PublicationMulti<sensor_mag_s>>(ORB_ID(sensor_mag)));
		ASSERT_TRUE(others.back()->advertise());
	}

	vyr_test::LogLines log;
	start_with({});
	send(peer(20), field(0.2f, 0.f, 0.f));
	EXPECT_TRUE(log.contains("UavcanMag: Unable to get an instance")) << log.text();

	// Instances free again: the bridge still takes no new node.
	others.clear();
	// Both a node the bridge has not seen and the one it refused try again. Instances are
	// available at this point, so zero advertised instances shows that the earlier failure still
	// holds.
	send(peer(21), field(0.2f, 0.f, 0.f));
	send(*_peers[0], field(0.2f, 0.f, 0.f));
	EXPECT_EQ(advertised_instances(ORB_ID(sensor_mag)), 0);
	const vyr_test::CommandResult r = command("status");
	// The failed attempt must not leave its channel marked as used, or the status would list a
	// channel with no instance behind it.
	EXPECT_EQ(r.out.find("channel 0"), std::string::npos) << r.out;
}

TEST_F(SensorBridgeTest, BarometerTakesTheLastTemperatureAndReadsNegativeValuesAsCelsius)
{
	struct Row {
		const char *name;
		float reading;
		float kelvin; // NaN: ignored
	};

	// The rows fix the borders of the rule: zero and above is taken as kelvin, values between -40
	// and 0 as Celsius, and -40 itself, anything lower and NaN are ignored. For example -12.5
	// becomes -12.5 + 273.15 = 260.65 K.
	const Row rows[] = {
		{"kelvin", 298.15f, 298.15f},
		{"zero", 0.f, 0.f},
		{"celsius below zero", -12.5f, -12.5f + 273.15f},
		{"just above -40", -39.9f, -39.9f + 273.15f},
		{"-40 itself", -40.f, NAN},
		{"far below", -300.f, NAN},
		{"not a number", NAN, NAN},
	};

	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		// The conversion can be called without a node, so these values are not rounded to 16 bits
		// by a message, as the ones sent further down are.
		const float kelvin = UavcanBarometerBridge::temperature_kelvin(row.reading);

		// NaN compares unequal to itself, so an ignored reading needs its own check.
		if (isnan(row.kelvin)) {
			EXPECT_TRUE(isnan(kelvin));

		} else {
			EXPECT_FLOAT_EQ(kelvin, row.kelvin);
		}
	}

	start_with({{"UAVCAN_SUB_BARO", 1}});
	Peer &baro = peer(21);
	uavcan::equipment::air_data::StaticPressure pressure;
	// Above 65504, the largest finite 16-bit float, so getting exactly this value back also shows
	// that the pressure travels in a wider type than the temperature.
	pressure.static_pressure = 96600.f;

	// No temperature yet: NaN.
	send(baro, pressure);
	sensor_baro_s report{};
	ASSERT_TRUE(latest_by_device(ORB_ID(sensor_baro), 0x811503u, report));
	EXPECT_FLOAT_EQ(report.pressure, 96600.f);
	EXPECT_TRUE(isnan(report.temperature));
	EXPECT_EQ(report.error_count, 0u);

	struct Step {
		float sent;
		float published_c;
	};

	// 298.15 K is 298.25 as a 16-bit float; a Celsius reading comes out as sent; an ignored one
	// leaves the previous temperature.
	const Step steps[] = {{298.15f, 25.1f}, {-12.5f, -12.5f}, {-300.f, -12.5f}};

	// The temperature goes first because a pressure report carries the last one received. The
	// steps build on each other: the third expects -12.5 only because the second left it there.
	for (const Step &s : steps) {
		SCOPED_TRACE(s.sent);
		uavcan::equipment::air_data::StaticTemperature temperature;
		temperature.static_temperature = s.sent;
		send(baro, temperature);
		send(baro, pressure);
		ASSERT_TRUE(latest_by_device(ORB_ID(sensor_baro), 0x811503u, report));
		EXPECT_NEAR(report.temperature, s.published_c, 0.05f);
	}
}

TEST_F(SensorBridgeTest, AirDataRangeAndFlowMessagesBecomeTheirRecords)
{
	// Set before the node starts, as are the range limits below, so that the bridges have the
	// values by their first message.
	set_int("SENS_DPRES_REV", 1);
	const float rng_min = 0.3f;
	const float rng_max = 40.f;
	ASSERT_EQ(param_set_no_notification(param_find("UAVCAN_RNG_MIN"), &rng_min), 0);
	ASSERT_EQ(param_set_no_notification(param_find("UAVCAN_RNG_MAX"), &rng_max), 0);
	// One node runs all these bridges at once, and the sections below use separate peers (ids 22
	// to 27), so their device ids do not collide.
	start_with({{"UAVCAN_SUB_DPRES", 1}, {"UAVCAN_SUB_ASPD", 1}, {"UAVCAN_SUB_RNG", 1}, {"UAVCAN_SUB_FLOW", 1}, {"UAVCAN_SUB_IMU", 1}});

	// Differential pressure, reversed by SENS_DPRES_REV.
	uavcan::equipment::air_data::RawAirData air;
	air.differential_pressure = 120.f;
	air.static_air_temperature = 300.f;
	send(peer(23), air);
	differential_pressure_s dp{};
	// The temperature arrives in kelvin and is published in Celsius: 300 - 273.15 = 26.85.
	ASSERT_TRUE(latest_by_device(ORB_ID(differential_pressure), 0x831703u, dp));
	EXPECT_FLOAT_EQ(dp.differential_pressure_pa, -120.f);
	EXPECT_NEAR(dp.temperature, 26.85f, 0.01f);

	// The sign setting changes while the node runs, and the very next message must come out
	// unreversed.
	set_int("SENS_DPRES_REV", 0);
	// back() is the peer made last, here still node 23. Creating another peer before this line
	// would send the reading from the wrong node.
	send(*_peers.back(), air);
	ASSERT_TRUE(latest_by_device(ORB_ID(differential_pressure), 0x831703u, dp));
	EXPECT_FLOAT_EQ(dp.differential_pressure_pa, 120.f);

	// Airspeed: the indicated value with the last true airspeed (0 before any).
	Peer &pitot = peer(27);
	uavcan::equipment::air_data::IndicatedAirspeed ias;
	ias.indicated_airspeed = 12.5f;
	send(pitot, ias);
	airspeed_s as{};
	vEDO::Subscription airspeed_sub{ORB_ID(airspeed)};
	ASSERT_TRUE(airspeed_sub.copy(&as));
	EXPECT_FLOAT_EQ(as.indicated_airspeed_m_s, 12.5f);
	EXPECT_FLOAT_EQ(as.true_airspeed_m_s, 0.f);
	uavcan::equipment::air_data::TrueAirspeed tas;
	tas.true_airspeed = 14.f;
	// The true airspeed is followed by another indicated one, because the record is expected to
	// pair the new indicated value with the stored true value.
	send(pitot, tas);
	send(pitot, ias);
	ASSERT_TRUE(airspeed_sub.copy(&as));
	EXPECT_FLOAT_EQ(as.true_airspeed_m_s, 14.f);

	// Range finders: the first measurement configures the bridge's first range finder only.
	using Measurement = uavcan::equipment::range_sensor::Measurement;
	Measurement range;
	range.sensor_type = Measurement::SENSOR_TYPE_SONAR;
	range.field_of_view = 0.5f;
	// Marked too close although 2 m lies within the limits of 0.3 and 40, a contradiction the
	// bridge reports as quality -1.
	range.reading_type = Measurement::READING_TYPE_TOO_CLOSE;
	range.range = 2.f;
	Peer &sonar = peer(22);
	send(sonar, range);
	distance_sensor_s ds{};
	ASSERT_TRUE(latest_by_device(ORB_ID(distance_sensor), 0x891603u, ds));
	EXPECT_EQ(ds.orientation, 25);
	EXPECT_EQ(ds.type, distance_sensor_s::MAV_DISTANCE_SENSOR_ULTRASOUND);
	EXPECT_FLOAT_EQ(ds.h_fov, 0.5f);
	EXPECT_FLOAT_EQ(ds.min_distance, rng_min);
	EXPECT_FLOAT_EQ(ds.max_distance, rng_max);
	EXPECT_FLOAT_EQ(ds.current_distance, 2.f);
	EXPECT_EQ(ds.signal_quality, -1);

	struct Row {
		const char *name;
		uint8_t reading_type;
		float range;
		int8_t quality;
	};

	// Quality depends on the reading type first and on the limits second. A valid range gives 100.
	// Otherwise the distance decides: 1 m is inside 0.3 to 40 and gives -1, while 0.1 m and 50 m
	// are outside and give 0.
	const Row rows[] = {
		{"valid", Measurement::READING_TYPE_VALID_RANGE, 3.f, 100},
		{"too close, inside the limits", Measurement::READING_TYPE_TOO_CLOSE, 1.f, -1},
		{"too close, outside the limits", Measurement::READING_TYPE_TOO_CLOSE, 0.1f, 0},
		{"too far, outside the limits", Measurement::READING_TYPE_TOO_FAR, 50.f, 0},
	};

	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		range.reading_type = row.reading_type;
		range.range = row.range;
		send(sonar, range);
		ASSERT_TRUE(latest_by_device(ORB_ID(distance_sensor), 0x891603u, ds));
		EXPECT_EQ(ds.signal_quality, row.quality);
	}

	range.sensor_type = Measurement::SENSOR_TYPE_RADAR;
	range.reading_type = Measurement::READING_TYPE_VALID_RANGE;
	send(peer(26), range);
	ASSERT_TRUE(latest_by_device(ORB_ID(distance_sensor), 0x891a03u, ds));
	EXPECT_EQ(ds.type, distance_sensor_s::MAV_DISTANCE_SENSOR_LASER);
	EXPECT_FLOAT_EQ(ds.h_fov, 0.f);
	EXPECT_FLOAT_EQ(ds.max_distance, 0.f);

	// Optical flow: a NaN gyro integral makes every delta angle NaN.
	com::hex::equipment::flow::Measurement flow;
	// Seconds in the message become microseconds in the record: 0.02 s is 20000.
	flow.integration_interval = 0.02f;
	flow.flow_integral = {0.01f, -0.02f};
	flow.rate_gyro_integral = {0.003f, 0.004f};
	flow.quality = 200;
	Peer &flow_node = peer(24);
	send(flow_node, flow);
	sensor_optical_flow_s of{};
	ASSERT_TRUE(latest_by_device(ORB_ID(sensor_optical_flow), 0x841803u, of));
	EXPECT_EQ(of.integration_timespan_us, 20000u);
	EXPECT_FLOAT_EQ(of.pixel_flow[1], -0.02f);
	EXPECT_EQ(of.quality, 200);
	EXPECT_TRUE(of.delta_angle_available);
	EXPECT_FLOAT_EQ(of.delta_angle[1], 0.004f);
	// The message carries gyro integrals for two axes, so the third delta angle is NaN even when
	// the other two are available.
	EXPECT_TRUE(isnan(of.delta_angle[2]));
	EXPECT_FALSE(of.distance_available);
	EXPECT_TRUE(isnan(of.max_flow_rate));

	// Only x is NaN here and y is still a good number, yet y must be dropped too: a consumer gets
	// the delta angles together or not at all.
	flow.rate_gyro_integral = {NAN, 0.004f};
	send(flow_node, flow);
	ASSERT_TRUE(latest_by_device(ORB_ID(sensor_optical_flow), 0x841803u, of));
	EXPECT_FALSE(of.delta_angle_available);

	for (float angle : of.delta_angle) {
		EXPECT_TRUE(isnan(angle));
	}

	// RawIMU: one accelerometer and one gyroscope of the node.
	uavcan::equipment::ahrs::RawIMU imu;
	imu.accelerometer_latest = {0.5f, -0.25f, -9.75f};
	imu.rate_gyro_latest = {0.125f, 0.f, -0.5f};
	// A single message feeds both the accel and the gyro bridge. The two records share node id 25
	// (0x19) and differ in the type byte, 0x80 against 0x86.
	send(peer(25), imu);
	sensor_accel_s accel{};
	sensor_gyro_s gyro{};
	ASSERT_TRUE(latest_by_device(ORB_ID(sensor_accel), 0x801903u, accel));
	ASSERT_TRUE(latest_by_device(ORB_ID(sensor_gyro), 0x861903u, gyro));
	EXPECT_FLOAT_EQ(accel.z, -9.75f);
	EXPECT_FLOAT_EQ(gyro.x, 0.125f);
	EXPECT_FLOAT_EQ(gyro.z, -0.5f);
}

TEST_F(SensorBridgeTest, EngineFuelHygrometerAndRelativeHeadingRecords)
{
	// The parameter is in litres and the record in cubic centimetres, so 20 must come out as
	// 20000.
	const float max_fuel_l = 20.f;
	ASSERT_EQ(param_set_no_notification(param_find("UAVCAN_ECU_MAXF"), &max_fuel_l), 0);
	set_int("UAVCAN_ECU_FUELT", 2);
	start_with({{"UAVCAN_SUB_FUEL", 1}, {"UAVCAN_SUB_ICE", 1}, {"UAVCAN_SUB_HYGRO", 1}});

	uavcan::equipment::ice::FuelTankStatus tank;
	tank.available_fuel_volume_percent = 55;
	tank.available_fuel_volume_cm3 = 11000.f;
	// Per minute in the message, per second in the record: 120 / 60 = 2.
	tank.fuel_consumption_rate_cm3pm = 120.f;
	tank.fuel_temperature = NAN;
	tank.fuel_tank_id = 2;
	send(peer(30 + 20), tank);
	fuel_tank_status_s fuel{};
	vEDO::Subscription fuel_sub{ORB_ID(fuel_tank_status)};
	ASSERT_TRUE(fuel_sub.copy(&fuel));
	EXPECT_FLOAT_EQ(fuel.maximum_fuel_capacity, 20000.f);
	// Consumed fuel stays NaN rather than being worked out as capacity less remaining, which would
	// be 9000 here.
	EXPECT_TRUE(isnan(fuel.consumed_fuel));
	EXPECT_FLOAT_EQ(fuel.fuel_consumption_rate, 2.f);
	EXPECT_FLOAT_EQ(fuel.remaining_fuel, 11000.f);
	EXPECT_EQ(fuel.fuel_type, 2u);
	EXPECT_TRUE(isnan(fuel.temperature));
	EXPECT_EQ(fuel.percent_remaining, 55);
	EXPECT_EQ(fuel.fuel_tank_id, 2);

	uavcan::equipment::ice::reciprocating::Status engine;
	engine.state = 2;
	engine.flags = 0x1234;
	engine.engine_speed_rpm = 6500;
	engine.oil_temperature = 380.f;
	engine.ecu_index = 3;
	send(peer(51), engine);
	internal_combustion_engine_status_s ice{};
	vEDO::Subscription ice_sub{ORB_ID(internal_combustion_engine_status)};
	ASSERT_TRUE(ice_sub.copy(&ice));
	EXPECT_EQ(ice.state, 2);
	EXPECT_EQ(ice.flags, 0x1234u);
	EXPECT_EQ(ice.engine_speed_rpm, 6500u);
	// Engine temperatures stay in kelvin, unlike the barometer and hygrometer temperatures, which
	// are converted.
	EXPECT_FLOAT_EQ(ice.oil_temperature, 380.f);
	EXPECT_EQ(ice.ecu_index, 3);
	// The cylinder list of this first message is empty, and the cylinder fields then read 0.
	EXPECT_FLOAT_EQ(ice.cylinder_head_temperature, 0.f);

	uavcan::equipment::ice::reciprocating::CylinderStatus cylinder;
	cylinder.cylinder_head_temperature = 450.f;
	cylinder.lambda_coefficient = 0.875f;
	// With one entry in the list, the head temperature and lambda value of that cylinder fill the
	// record.
	engine.cylinder_status.push_back(cylinder);
	send(*_peers.back(), engine);
	ASSERT_TRUE(ice_sub.copy(&ice));
	EXPECT_FLOAT_EQ(ice.cylinder_head_temperature, 450.f);
	EXPECT_FLOAT_EQ(ice.lambda_coefficient, 0.875f);

	dronecan::sensors::hygrometer::Hygrometer hygro;
	hygro.temperature = 300.f;
	hygro.humidity = 45.5f;
	send(peer(52), hygro);
	sensor_hygrometer_s h{};
	vEDO::Subscription hygro_sub{ORB_ID(sensor_hygrometer)};
	ASSERT_TRUE(hygro_sub.copy(&h));
	EXPECT_NEAR(h.temperature, 26.85f, 0.01f);
	EXPECT_FLOAT_EQ(h.humidity, 45.5f);
	EXPECT_EQ(h.device_id, 0u);

	// Relative heading (on by default).
	ardupilot::gnss::RelPosHeading rel;
	// The sender's own timestamp must arrive unchanged as the sample time.
	rel.timestamp.usec = 123456;
	rel.reported_heading_acc_available = true;
	rel.reported_heading_deg = 90.f;
	rel.reported_heading_acc_deg = 1.f;
	rel.relative_distance_m = 0.5f;
	rel.relative_down_pos_m = -0.125f;
	send(peer(31), rel);
	sensor_gnss_relative_s gr{};
	vEDO::Subscription rel_sub{ORB_ID(sensor_gnss_relative)};
	ASSERT_TRUE(rel_sub.copy(&gr));
	EXPECT_EQ(gr.timestamp_sample, 123456u);
	EXPECT_TRUE(gr.heading_valid);
	// Degrees become radians: 90 is pi / 2, and the accuracy of 1 degree is pi / 180.
	EXPECT_NEAR(gr.heading, M_PI_2, 1e-6);
	EXPECT_NEAR(gr.heading_accuracy, M_PI / 180., 1e-6);
	EXPECT_FLOAT_EQ(gr.position_length, 0.5f);
	EXPECT_FLOAT_EQ(gr.position[2], -0.125f);
	// 0x1f is node 31, and the type byte above it is 0.
	EXPECT_EQ(gr.device_id, 0x1f03u);
}

TEST_F(SensorBridgeTest, SafetyButtonLongPressAndThePairingGesture)
{
	start_with({{"UAVCAN_SUB_BTN", 1}});
	Peer &button_node = peer(60);
	PublicationOrder order;
	// take() returns the topics published since the previous call, in order, so each stage below
	// is checked by itself.
	order.watch(ORB_ID(safety_button));
	order.watch(ORB_ID(vehicle_command));
	order.watch(ORB_ID(led_control));
	order.watch(ORB_ID(tune_control));

	ardupilot::indication::Button press;
	press.button = ardupilot::indication::Button::BUTTON_SAFETY;

	// Another button is not the safety button.
	press.button = 2;
	// press_time counts tenths of a second, so 15 is 1.5 s. That is long enough for the safety
	// button, which leaves the button number as the reason for the silence.
	press.press_time = 15;
	send(button_node, press);
	EXPECT_TRUE(order.take().empty());

	// 1.5 s: a safety-button event.
	press.button = ardupilot::indication::Button::BUTTON_SAFETY;
	send(button_node, press);
	EXPECT_EQ(order.take(), std::vector<std::string>({"safety_button"}));
	button_event_s event{};
	vEDO::Subscription button_sub{ORB_ID(safety_button)};
	ASSERT_TRUE(button_sub.copy(&event));
	EXPECT_TRUE(event.triggered);
	// Three seconds, longer than the 2 s in which presses are counted together, so this press
	// cannot add to the gesture that follows.
	step(3000000);

	// Three short presses (0.2 s) 0.3 s apart: pairing, its command, lights and tune in order.
	press.press_time = 2;

	// The 0.3 s between messages exceeds the 0.2 s press time, so they count as separate presses,
	// and the third comes 0.6 s after the first, well within 2 s.
	for (int i = 0; i < 3; i++) {
		send(button_node, press);
		step(300000);
	}

	// No safety_button event may appear: short presses lead to pairing alone.
	EXPECT_EQ(order.take(), std::vector<std::string>({"vehicle_command", "led_control", "tune_control"}));
	vehicle_command_s cmd{};
	vEDO::Subscription cmd_sub{ORB_ID(vehicle_command)};
	ASSERT_TRUE(cmd_sub.copy(&cmd));
	EXPECT_EQ(cmd.command, 500u);
	step(3000000);

	// Repeats closer together than the press time are one press; presses spread over more than
	// 2 s start the count again.
	struct Row {
		const char *name;
		uint8_t press_time;
		uint64_t apart_us;
	};

	// The first row repeats after 0.2 s a press said to last 0.5 s, so its three messages are one
	// press. In the second row the third press comes 2.2 s after the first, just beyond the 2 s
	// limit.
	const Row no_pairing[] = {
		{"repeats of one held press", 5, 200000},
		{"presses too far apart", 2, 1100000},
	};

	for (const Row &row : no_pairing) {
		SCOPED_TRACE(row.name);
		press.press_time = row.press_time;

		for (int i = 0; i < 3; i++) {
			send(button_node, press);
			step(row.apart_us);
		}

		EXPECT_TRUE(order.take().empty());
		// Keeps the presses of one row out of the count of the next.
		step(3000000);
	}
}

} // namespace
