// The BST telemetry driver against the BST device model on the external I2C bus 1 (the host board
// carries none: the test attaches one, as a board variant would), in test time: the device check
// at start, the packets of new data every 100 ms, and a start without a good device.
#include "BST.hpp"

#include <drivers/imu/test_support/imu_test_bench.hpp>
#include <lib/rc/rc_test_frames.h>
#include <matrix/math.hpp>
#include <sim/chips/bst_model.hpp>
#include <vEDO/Publication.hpp>
#include <vEDO/topics/log_message.h>
#include <vyr_common/log.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

using rc_test::Bytes;
using rc_test::hex;
using vyr::sim::BstModel;

// Holds one device model, the publishers of the three topics the driver reads and a subscription
// to its log messages. The model is not attached by the fixture: a test attaches it, or its own
// model, or leaves the bus empty.
class BstTest : public vyr_test::ImuTestBench
{
protected:
	void SetUp() override
	{
		ImuTestBench::SetUp();
		// The driver runs on the work queue of its bus, here external bus 1, so the bench is given
		// that queue.
		_wq = &vyr::wq_configurations::I2C1;
		vyr_log_initialize();
		// Discards the lines logged so far, so that a test finds only its own messages.
		vyr_test::take_log_lines(_log_sub);
	}

	void TearDown() override
	{
		// Runs after a failed assertion too, so a driver left running does not reach the next
		// test, and it stops while _chip still exists.
		command("bst stop");
		ImuTestBench::TearDown();
	}

	// Picks packets by their second byte, the type, in the order they were received; the size
	// check keeps shorter writes from being indexed.
	std::vector<Bytes> packets_of(uint8_t type)
	{
		std::vector<Bytes> out;

		for (const std::vector<uint8_t> &p : _chip.packets()) {
			if (p.size() >= 2 && p[1] == type) {
				out.push_back(p);
			}
		}

		return out;
	}

	BstModel _chip;
	vEDO::Subscription _log_sub{ORB_ID(log_message)};
	vEDO::Publication<vehicle_attitude_s> _attitude_pub{ORB_ID(vehicle_attitude)};
	vEDO::Publication<battery_status_s> _battery_pub{ORB_ID(battery_status)};
	vEDO::Publication<sensor_gps_s> _gps_pub{ORB_ID(vehicle_gps_position)};
};

TEST_F(BstTest, ChecksTheDeviceThenSendsNewDataEvery100ms)
{
	// The model must be on the bus before the start, because the start fails without an answer
	// from the device.
	ASSERT_EQ(vyr_i2c_model_attach(1, BstModel::kAddress, &_chip), 0);
	ASSERT_EQ(start_command("bst start -X"), 0) << _out << vyr_test::take_log_lines(_log_sub);
	ASSERT_FALSE(_chip.packets().empty());
	EXPECT_EQ(_chip.packets()[0], hex("03 0A 04 B0")) << "the device-information request first";
	// Drops the start-up request, so that what follows counts telemetry only.
	_chip.clear_packets();

	vehicle_attitude_s attitude{};
	// A roll of 0.5 rad, clear of the truncation step.
	matrix::Quatf(matrix::Eulerf(0.50005f, 0.f, 0.f)).copyTo(attitude.q);
	attitude.timestamp = hrt_absolute_time();
	_attitude_pub.publish(attitude);
	battery_status_s battery{};
	battery.voltage_v = 16.05f;
	battery.current_a = 2.55f;
	battery.discharged_mah = 1200.7f;
	battery.timestamp = hrt_absolute_time();
	_battery_pub.publish(battery);
	// One driver period, long enough for each published record to be sent once.
	run_for(100000, 1000);

	ASSERT_EQ(packets_of(vyr::bst::TYPE_ATTITUDE).size(), 1u);
	// Length 8, type, pitch 0, roll 0x1388 = 5000 (0.5 rad x 10000), yaw 0, CRC.
	EXPECT_EQ(packets_of(vyr::bst::TYPE_ATTITUDE)[0], hex("08 1E 00 00 13 88 00 00 7F"));
	ASSERT_EQ(packets_of(vyr::bst::TYPE_BATTERY).size(), 1u);
	// 0x00A0 = 160 tenths of a volt, 0x0019 = 25 tenths of an ampere and 0x0004B0 = 1200 mAh: the
	// fractions of the published values are cut off, not rounded.
	EXPECT_EQ(packets_of(vyr::bst::TYPE_BATTERY)[0], hex("09 08 00 A0 00 19 00 04 B0 5C"));
	EXPECT_TRUE(packets_of(vyr::bst::TYPE_GPS).empty()) << "no position published";

	// Nothing new: nothing sent.
	_chip.clear_packets();
	// Three periods pass, so a driver repeating old records would show up here.
	run_for(300000, 1000);
	EXPECT_TRUE(_chip.packets().empty());

	// GPS only with a 3D fix better than 50 m.
	struct Case {
		const char *name;
		uint8_t fix_type;
		float eph;
		bool sent;
	};
	// The first two cases each miss one condition only: a good accuracy with fix type 2, then fix
	// type 3 at exactly 50 m, which the strict comparison rejects.
	const Case cases[] = {
		{"2D fix", 2, 1.f, false},
		{"3D fix at 50 m", 3, 50.f, false},
		{"3D fix at 2 m", 3, 2.f, true},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		sensor_gps_s gps{};
		gps.fix_type = c.fix_type;
		gps.eph = c.eph;
		gps.latitude_deg = 46.5;
		// A western longitude, so the negative value is checked as well: -66000000 is FC 10 EB 80.
		gps.longitude_deg = -6.6;
		gps.vel_m_s = 5.f;
		gps.cog_rad = 1.5708f;
		gps.altitude_msl_m = 400.4;
		gps.satellites_used = 10;
		gps.timestamp = hrt_absolute_time();
		_gps_pub.publish(gps);
		_chip.clear_packets();
		run_for(100000, 1000);
		const std::vector<Bytes> sent = packets_of(vyr::bst::TYPE_GPS);
		ASSERT_EQ(sent.size(), c.sent ? 1u : 0u);

		if (c.sent) {
			// 465000000, -66000000, 1800 (km/h x 100), 9000 (hundredths of a degree), 1400, 10.
			Bytes expected = hex("11 02 1B B7 56 40 FC 10 EB 80 07 08 23 28 05 78 0A");
			// The expected bytes still lack their CRC here, so size - 1 covers the type and the 15
			// payload bytes.
			expected.push_back(vyr::bst::crc8(&expected[1], expected.size() - 1));
			EXPECT_EQ(sent[0], expected);
		}
	}
}

TEST_F(BstTest, AStartWithoutAGoodDeviceFailsAndLeavesNoInstance)
{
	struct Case {
		const char *name;
		bool attached;
		uint8_t length;
		bool bad_crc;
		const char *message;
	};
	// One case for each error exit of probe(), told apart by the log message. 42 is the first
	// length too long for the reply buffer. A length of 0 leaves the model's reply length valid:
	// the bad CRC case could not get past the length check otherwise.
	const Case cases[] = {
		{"no device", false, 0, false, "no devices found"},
		{"reply length 42", true, 42, false, "invalid reply length: 42"},
		{"bad CRC", true, 0, true, "CRC error: got "},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		BstModel chip;
		chip.set_reply_length(c.length);
		chip.set_bad_crc(c.bad_crc);

		if (c.attached) {
			ASSERT_EQ(vyr_i2c_model_attach(1, BstModel::kAddress, &chip), 0);
		}

		EXPECT_NE(start_command("bst start -X"), 0) << _out;
		EXPECT_NE(vyr_test::take_log_lines(_log_sub).find(c.message), std::string::npos);
		// A failed start must not leave an instance behind for the status command to list.
		command("bst status");
		EXPECT_EQ(_out.find("bst #"), std::string::npos) << _out;

		if (c.attached) {
			// This model ends with the loop pass, so it has to leave the bus first; that also
			// frees the address for the next case.
			vyr_i2c_model_detach(1, BstModel::kAddress);
		}
	}

	// An unknown command must fail and print the usage.
	EXPECT_NE(command("bst launch"), 0);
	EXPECT_NE(_out.find("Usage: bst"), std::string::npos) << _out;
}

} // namespace
