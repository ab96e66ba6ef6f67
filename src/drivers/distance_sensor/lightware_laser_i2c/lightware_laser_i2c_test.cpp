// The lightware_laser_i2c driver against the LW20/c model on the external I2C bus 1, in test time:
// the binary and legacy protocols, the model table, the product-name check, emission control
// and recovery from bus failures.
#include "LightwareLaser.hpp"

#include <drivers/distance_sensor/test_support/range_test_bench.hpp>
#include <sim/chips/lw20_model.hpp>
#include <vEDO/Publication.hpp>
#include <vEDO/topics/distance_sensor_mode_change_request.h>
#include <vEDO/topics/vehicle_status.h>

#include <gtest/gtest.h>

#include <functional>
#include <math.h>

namespace
{

using vyr::sim::Lw20Model;
using vyr::sim::world;

// Runs the driver on a simulated LW20 chip and checks it from both ends: the records it publishes
// and the state it leaves in the chip. The fixture attaches the chip to bus 1 once the bench is
// up. A test then sets the parameters, starts the driver by its shell command, changes the
// simulated world or the chip, and lets test time run. The driver works only while time runs, so a
// change has to be followed by a wait or a record before its effect is checked.
class LightwareLaserI2CTest : public vyr_test::RangeTestBench
{
protected:
	void SetUp() override
	{
		RangeTestBench::SetUp();
		ASSERT_EQ(vyr_i2c_model_attach(1, Lw20Model::kAddress, &_chip), 0);
	}

	void TearDown() override
	{
		// The driver is stopped before the bench is torn down; the chip, a member of the fixture,
		// is still alive at this point.
		command("lightware_laser_i2c stop");
		RangeTestBench::TearDown();
	}

	// Starts the driver with that model and runs until its first record.
	void start(int32_t model, int32_t mode = 1)
	{
		// Both parameters have to be in place before the start, since the model decides which
		// protocol and product name the driver expects.
		set_param("SENS_EN_SF1XX", model);
		set_param("SF1XX_MODE", mode);
		ASSERT_EQ(start_command("lightware_laser_i2c start -X"), 0) << _out;
		distance_sensor_s r{};
		// A failed ASSERT leaves only this helper, not the test that called it.
		ASSERT_TRUE(next_record(&r)) << "no record after the start";
	}

	float next_distance()
	{
		// Dropping the backlog first makes the next record one that was measured after the
		// caller's last change.
		take_records();
		distance_sensor_s r{};
		// EXPECT is used because ASSERT cannot stand in a function that returns a value.
		EXPECT_TRUE(next_record(&r));
		return r.current_distance;
	}

	Lw20Model _chip;
};

TEST_F(LightwareLaserI2CTest, TheLw20cIsConfiguredForTheBinaryProtocolAndFollowsTheGround)
{
	world().set_range(5.5f);
	start(6);
	EXPECT_TRUE(_chip.binary());
	EXPECT_EQ(_chip.register_value(0x1B), 0x06B4u) << "distance output";
	EXPECT_EQ(_chip.register_value(0x5D), 1u) << "measurement mode";
	EXPECT_EQ(_chip.register_value(0x32), 1u) << "laser firing";

	distance_sensor_s r{};
	ASSERT_TRUE(next_record(&r));
	// Together the four fields make up 0x736609: type 0x73, address 0x66, then bus 1 shifted by 3
	// plus bus type 1, which is 9.
	EXPECT_EQ((r.device_id >> 16) & 0xff, 0x73u);
	EXPECT_EQ((r.device_id >> 8) & 0xff, 0x66u);
	EXPECT_EQ((r.device_id >> 3) & 0x1f, 1u) << "bus 1";
	EXPECT_EQ(r.device_id & 0x7, 1u) << "I2C";
	EXPECT_FLOAT_EQ(r.min_distance, 0.2f);
	EXPECT_FLOAT_EQ(r.max_distance, 100.f);
	EXPECT_EQ(r.orientation, distance_sensor_s::ROTATION_DOWNWARD_FACING);
	EXPECT_EQ(r.type, distance_sensor_s::MAV_DISTANCE_SENSOR_LASER);
	EXPECT_EQ(r.mode, distance_sensor_s::MODE_ENABLED);
	EXPECT_EQ(r.signal_quality, 90);
	// Noise is still on here, so the tolerance lets the reading be off by one 1 cm count.
	EXPECT_NEAR(r.current_distance, 5.5f, 0.011f);

	world().set_noise(false);
	EXPECT_FLOAT_EQ(next_distance(), 5.5f);
	world().set_attitude(30.f, 0.f, 0.f);
	// Tilted by 30 degrees the beam is longer: 5.5 m / cos 30° = 6.351 m, which is 6.35 m in whole
	// centimetres.
	EXPECT_NEAR(next_distance(), 6.35f, 1e-4f);
	world().set_attitude(0.f, 0.f, 0.f);
	world().set_position(46.5, 6.6, 410.f);
	EXPECT_NEAR(next_distance(), 15.5f, 1e-4f);
	world().set_range(2.5f);
	EXPECT_FLOAT_EQ(next_distance(), 2.5f) << "last_return_raw 250 is 2.5 m";

	// Beyond 100 m the chip sees nothing: strength 0.
	world().set_range(150.f);
	take_records();
	ASSERT_TRUE(next_record(&r));
	EXPECT_EQ(r.signal_quality, 0);

	// One record per conversion interval (20.834 ms).
	take_records();
	// 208340 us are ten intervals of 20834 us; one record more or less is allowed for where the
	// window falls.
	const size_t n = records_over(208340).size();
	EXPECT_GE(n, 9u);
	EXPECT_LE(n, 11u);

	EXPECT_EQ(command("lightware_laser_i2c status"), 0);
	EXPECT_NE(_out.find("Running on I2C Bus 1, Address 0x66"), std::string::npos) << _out;
	EXPECT_NE(_out.find("lightware_laser_i2c: read"), std::string::npos) << _out;
	EXPECT_NE(_out.find("lightware_laser_i2c: com err"), std::string::npos) << _out;
}

TEST_F(LightwareLaserI2CTest, LegacyModelsReadTwoBytesWithUnknownQualityAndTheirOwnLimits)
{
	world().set_noise(false);
	world().set_range(2.75f);

	const struct {
		int32_t model;
		float min_m, max_m;
	} cases[] = {{1, 0.01f, 25.f}, {4, 0.2f, 120.f}, {5, 0.2f, 50.f}};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.model);
		start(c.model);
		EXPECT_FALSE(_chip.binary()) << "legacy models never switch the protocol";
		distance_sensor_s r{};
		ASSERT_TRUE(next_record(&r));
		EXPECT_FLOAT_EQ(r.current_distance, 2.75f);
		// A quality of -1 means unknown: the two bytes of a legacy read hold the distance and
		// leave no room for a strength.
		EXPECT_EQ(r.signal_quality, -1);
		EXPECT_FLOAT_EQ(r.min_distance, c.min_m);
		EXPECT_FLOAT_EQ(r.max_distance, c.max_m);
		// The next row needs a fresh start, because the model is chosen when the driver starts.
		command("lightware_laser_i2c stop");
	}
}

TEST_F(LightwareLaserI2CTest, UnknownModelsAndForeignProductNamesDoNotStart)
{
	// Model 6 takes the names LW20 and SF20, model 7 takes LW30 and SF30. SF20X shows that the
	// whole name has to match, not just its beginning. A null message means that the log is not
	// checked for that row.
	const struct {
		int32_t model;
		const char *product;
		bool starts;
		const char *message;
	} cases[] = {
		{0, "LW20", false, "disabled."},
		{8, "LW20", false, "invalid HW model 8."},
		{6, "LW20", true, nullptr},
		{6, "SF20", true, nullptr},
		{6, "SF20X", false, nullptr},
		{6, "LW30", false, nullptr},
		{7, "LW30", true, nullptr},
		{7, "SF30", true, nullptr},
		{7, "LW20", false, nullptr},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(std::to_string(c.model) + " " + c.product);
		// The name has to be set before the start, which is when the driver compares it.
		_chip.set_product_name(c.product);
		set_param("SENS_EN_SF1XX", c.model);
		const int status = start_command("lightware_laser_i2c start -X");
		EXPECT_EQ(status == 0, c.starts) << _out;

		if (c.message != nullptr) {
			EXPECT_NE(take_log().find(c.message), std::string::npos);
		}

		// This also runs after a refused start, where there is no driver to stop, so the result is
		// not checked.
		command("lightware_laser_i2c stop");
	}
}

TEST_F(LightwareLaserI2CTest, ModeZeroSwitchesTheLaserOffWithOneInvalidRecordUntilEnabledAgain)
{
	world().set_noise(false);
	world().set_range(3.f);
	set_param("SENS_EN_SF1XX", 6);
	set_param("SF1XX_MODE", 0);
	// start() is not used here because it would take the single record that this test has to
	// count.
	ASSERT_EQ(start_command("lightware_laser_i2c start -X"), 0) << _out;
	std::vector<distance_sensor_s> records = records_over(200000);
	EXPECT_NE(take_log().find("Emission Control: disabling sensor!"), std::string::npos);
	EXPECT_FALSE(_chip.laser_on());

	// 200 ms would hold about nine records at 20.834 ms each, so a single one shows that
	// publishing has ended.
	ASSERT_EQ(records.size(), 1u);
	EXPECT_FLOAT_EQ(records[0].current_distance, -1.f);
	EXPECT_EQ(records[0].signal_quality, 0);
	EXPECT_EQ(records[0].mode, distance_sensor_s::MODE_DISABLED);
	EXPECT_TRUE(records_over(200000).empty()) << "nothing more while switched off";

	set_param("SF1XX_MODE", 1);
	records = records_over(100000);
	EXPECT_NE(take_log().find("Emission Control: enabling sensor!"), std::string::npos);
	EXPECT_TRUE(_chip.laser_on());
	// ASSERT is needed here, as back() on an empty vector is undefined.
	ASSERT_FALSE(records.empty());
	EXPECT_FLOAT_EQ(records.back().current_distance, 3.f);
	EXPECT_EQ(records.back().mode, distance_sensor_s::MODE_ENABLED);
}

TEST_F(LightwareLaserI2CTest, ModeTwoSwitchesTheLaserOffInFixedWingFlightUnlessAskedToKeepItOn)
{
	vEDO::Publication<vehicle_status_s> status_pub{ORB_ID(vehicle_status)};
	vEDO::Publication<distance_sensor_mode_change_request_s> request_pub{ORB_ID(distance_sensor_mode_change_request)};

	// Both helpers run for 50 ms after publishing, more than two conversion intervals, so the
	// driver has had a run to read the topic before the laser is checked.
	const auto fly = [&](uint8_t vehicle_type) {
		vehicle_status_s s{};
		s.timestamp = hrt_absolute_time();
		s.vehicle_type = vehicle_type;
		status_pub.publish(s);
		run_for(50000);
	};
	const auto request = [&](uint8_t on_off) {
		distance_sensor_mode_change_request_s r{};
		r.timestamp = hrt_absolute_time();
		r.request_on_off = on_off;
		request_pub.publish(r);
		run_for(50000);
	};

	start(6, 2);

	constexpr uint8_t kMulticopter = vehicle_status_s::VEHICLE_TYPE_ROTARY_WING;
	constexpr uint8_t kFixedWing = vehicle_status_s::VEHICLE_TYPE_FIXED_WING;
	constexpr uint8_t kOn = distance_sensor_mode_change_request_s::REQUEST_ON;
	constexpr uint8_t kOff = distance_sensor_mode_change_request_s::REQUEST_OFF;
	struct Step {
		const char *name;
		std::function<void()> act;
		bool laser;
	};
	// The order matters, as each step starts from the state the one before it left. After "asked
	// off" the multicopter still gets its laser back, so a request to switch off counts only in
	// fixed-wing flight; the last step makes the request before the change of vehicle type.
	const Step steps[] = {
		{"multicopter", [&] { fly(kMulticopter); }, true},
		{"to fixed wing", [&] { fly(kFixedWing); }, false},
		{"asked on", [&] { request(kOn); }, true},
		{"asked off", [&] { request(kOff); }, false},
		{"back to multicopter", [&] { fly(kMulticopter); }, true},
		{"asked on, then fixed wing", [&] { request(kOn); fly(kFixedWing); }, true},
	};

	for (const Step &s : steps) {
		SCOPED_TRACE(s.name);
		s.act();
		EXPECT_EQ(_chip.laser_on(), s.laser);
	}
}

TEST_F(LightwareLaserI2CTest, FailedReadsAreCountedAndTheFourthSendsTheDriverBackToConfiguring)
{
	world().set_noise(false);
	world().set_range(4.f);
	start(6);
	// The count is compared with this starting value, so errors from before the fault do not
	// matter.
	const uint64_t errors_before = perf_value("lightware_laser_i2c: com err");
	_chip.set_fault(vyr::sim::ChipFault::nack);
	// Four intervals of 20834 us plus 5 ms of margin give time for four failed reads.
	run_for(4 * 20834 + 5000);
	EXPECT_GE(perf_value("lightware_laser_i2c: com err") - errors_before, 4u);

	// Back in configuring: the laser is switched off by hand, and only a new configuration turns it on.
	_chip.set_fault(vyr::sim::ChipFault::none);
	{
		// This write goes straight to the chip model and not through the bus, so the test takes
		// the model's lock itself. The block releases it before time runs on.
		vyr::BusModelLock lock;
		const uint8_t laser_off[] = {0x32, 0x00};
		_chip.i2c_write(laser_off, sizeof(laser_off));
	}

	ASSERT_FALSE(_chip.laser_on());
	take_records();
	distance_sensor_s r{};
	// Configuring is retried every 300 ms, so one second leaves room for three tries.
	ASSERT_TRUE(next_record(&r, 1000000)) << "records again after the fault";
	EXPECT_TRUE(_chip.laser_on()) << "reconfigured";
	EXPECT_FLOAT_EQ(r.current_distance, 4.f);
}

} // namespace
