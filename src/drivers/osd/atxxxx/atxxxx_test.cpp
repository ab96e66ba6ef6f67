// The analog OSD chip driver against the chip's model on SPI4 of a board variant (the host board
// has no such chip), in test time: the start-up, the screen it draws every 50 ms, and what a
// missing chip or a disabled setting leave.
#include "atxxxx.hpp"

#include <drivers/imu/test_support/imu_test_bench.hpp>
#include <sim/chips/atxxxx_model.hpp>
#include <vEDO/Publication.hpp>
#include <vEDO/topics/log_message.h>
#include <vyr_common/log.h>

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string>

namespace
{

using vyr::sim::AtxxxxModel;
using vyr::sim::ChipFault;

// Has to name the same pin as the SPI4 entry in osd_board_variant.cpp, or the driver's transfers
// don't reach the model.
constexpr uint32_t kOsdSelect = VYR_GPIO_PORTE | VYR_GPIO_PIN(4);
const std::string kBlankRow(30, ' ');

// Fixture with the chip's model on SPI4 and publishers for the three topics the driver reads.
// Tests publish, let test time run with run_for() and read the characters back from the model. PAL
// is the setting unless a test changes it.
class AtxxxxTest : public vyr_test::ImuTestBench
{
protected:
	void SetUp() override
	{
		ImuTestBench::SetUp();
		_wq = &vyr::wq_configurations::SPI4;
		vyr_log_initialize();
		set_cfg(2);
		// What the chip showed before: the start clears it.
		_chip.fill('x');
		ASSERT_EQ(vyr_spi_model_attach(4, kOsdSelect, &_chip), 0);
	}

	// The driver is stopped while the bench still stands. The result isn't checked, because a test
	// may have stopped the driver itself or never got it started.
	void TearDown() override
	{
		command("atxxxx stop");
		ImuTestBench::TearDown();
	}

	static void set_cfg(int32_t value)
	{
		ASSERT_EQ(param_set(param_find("OSD_ATXXXX_CFG"), &value), 0);
	}

	void start()
	{
		ASSERT_EQ(start_command("atxxxx -s start"), 0) << _out;
	}

	// Characters of a row from a column on.
	std::string text(int y, int x, size_t n) { return _chip.row(y).substr(static_cast<size_t>(x), n); }

	void publish_battery(bool connected, float volts, float mah)
	{
		battery_status_s b{};
		b.timestamp = hrt_absolute_time();
		b.connected = connected;
		b.voltage_v = volts;
		b.discharged_mah = mah;
		_battery_pub.publish(b);
	}

	// Disarmed is published as state 1; the driver only compares with ARMING_STATE_ARMED.
	void publish_status(bool armed, uint8_t nav_state)
	{
		vehicle_status_s s{};
		s.timestamp = hrt_absolute_time();
		s.arming_state = armed ? vehicle_status_s::ARMING_STATE_ARMED : 1;
		s.nav_state = nav_state;
		_status_pub.publish(s);
	}

	// z points down, as in the topic: -12.5 stands for an altitude of 12.5 m.
	void publish_altitude(bool valid, float z)
	{
		vehicle_local_position_s p{};
		p.timestamp = hrt_absolute_time();
		p.z_valid = valid;
		p.z = z;
		_position_pub.publish(p);
	}

	AtxxxxModel _chip;
	vEDO::Subscription _log_sub{ORB_ID(log_message)};
	vEDO::Publication<battery_status_s> _battery_pub{ORB_ID(battery_status)};
	vEDO::Publication<vehicle_status_s> _status_pub{ORB_ID(vehicle_status)};
	vEDO::Publication<vehicle_local_position_s> _position_pub{ORB_ID(vehicle_local_position)};
};

TEST_F(AtxxxxTest, StartResetsTheChipSetsTheStandardAndClearsItsRows)
{
	const struct {
		int32_t cfg;
		uint8_t video_mode;
		int rows;
		// The clearing ends at column 29 of the last row: place 389 = 256 + 133 for NTSC and 479 =
		// 256 + 223 for PAL, so the high part is 1 in both.
		uint8_t last_address_high, last_address_low; // of the last place cleared
	} table[] = {
		{1, 0x08, 13, 1, (29 + 30 * 12) & 0xff},
		{2, 0x48, 16, 1, (29 + 30 * 15) & 0xff},
	};

	for (const auto &row : table) {
		SCOPED_TRACE(row.cfg);
		set_cfg(row.cfg);
		_chip.fill('x');
		// The model's count goes on from one start to the next, so the check is on the difference.
		const uint32_t resets = _chip.resets();
		start();
		EXPECT_EQ(_out, "atxxxx #0 on SPI bus 4\n");
		EXPECT_EQ(_chip.resets(), resets + 1);
		EXPECT_EQ(_chip.get_register(0), row.video_mode) << "PAL is bit 6, the display bit 3";
		EXPECT_EQ(_chip.get_register(4), 0);
		EXPECT_EQ(_chip.get_register(5), row.last_address_high);
		EXPECT_EQ(_chip.get_register(6), row.last_address_low);

		// Rows the standard doesn't have keep their 'x', which shows that the NTSC start stops
		// after row 12.
		for (int y = 0; y < AtxxxxModel::kRows; y++) {
			EXPECT_EQ(_chip.row(y), y < row.rows ? kBlankRow : std::string(30, 'x')) << "row " << y;
		}

		// Column 20 of row 9 is place 290: address bit 8 set, then 34.
		EXPECT_EQ(_chip.at(20, 9), ' ');
		// Ends this instance, so that the next row's start runs the whole set-up again with its
		// own setting.
		ASSERT_EQ(command("atxxxx stop"), 0);
	}
}

TEST_F(AtxxxxTest, TheScreenShowsBatteryAltitudeAndModeThenFlightTime)
{
	publish_battery(true, 16.f, 1200.f);
	publish_altitude(true, -12.5f);
	publish_status(false, vehicle_status_s::NAVIGATION_STATE_POSCTL);
	start();
	run_for(60000);

	// The literal is split because a hex escape takes every hex digit that follows: "\x9316" would
	// be read as one character. 0x93 is 147, the battery symbol.
	EXPECT_EQ(text(1, 0, 8), " \x93" "16.00V");
	EXPECT_EQ(text(2, 0, 8), "   1200\x07");
	EXPECT_EQ(text(3, 0, 8), " \x68" "12.50\x0c");
	EXPECT_EQ(text(12, 10, 10), " POSITION ");

	// Covers centring and the names together: "ACRO" gets 3 blanks on each side, "TERMINATE" its
	// single blank on the right. Orbit has no name in flight_mode_name() and shows the default.
	const struct {
		uint8_t nav_state;
		const char *field;
	} modes[] = {
		{vehicle_status_s::NAVIGATION_STATE_STAB, "STABILIZED"},
		{vehicle_status_s::NAVIGATION_STATE_ACRO, "   ACRO   "},
		{vehicle_status_s::NAVIGATION_STATE_AUTO_LOITER, "   AUTO   "},
		{vehicle_status_s::NAVIGATION_STATE_AUTO_PRECLAND, "   AUTO   "},
		{vehicle_status_s::NAVIGATION_STATE_ORBIT, " UNKNOWN  "},
		{vehicle_status_s::NAVIGATION_STATE_TERMINATION, "TERMINATE "},
	};

	for (const auto &m : modes) {
		SCOPED_TRACE(m.field);
		publish_status(false, m.nav_state);
		run_for(50000);
		EXPECT_EQ(text(12, 10, 10), m.field);
	}

	// Armed: the mode field goes blank and the flight time counts from the arming.
	publish_status(true, vehicle_status_s::NAVIGATION_STATE_POSCTL);
	run_for(2000000);
	EXPECT_EQ(text(12, 10, 10), std::string(10, ' '));
	const std::string time = text(14, 0, 7);
	ASSERT_EQ(time.substr(0, 2), " \x70") << time;
	const float seconds = strtof(time.substr(2).c_str(), nullptr);
	// The arming is noticed in the first cycle after the publication and the last drawing is 39
	// cycles later, about 1.95 s. With one decimal that reads 1.9 or 2.0, which the tolerance
	// covers.
	EXPECT_NEAR(seconds, 2.0f, 0.11f) << time;

	// A battery that goes away is blanked, and stays blank whatever the chip showed.
	publish_battery(false, 0.f, 0.f);
	publish_altitude(false, 0.f);
	run_for(50000);

	// The first pass checks the blanked fields, then the chip is filled with 'x'. The second pass
	// finds blanks again only if the driver writes them every cycle and not just when the battery
	// or position goes away.
	for (int pass = 0; pass < 2; pass++) {
		EXPECT_EQ(text(1, 1, 10), std::string(10, ' '));
		EXPECT_EQ(text(2, 1, 10), std::string(10, ' '));
		EXPECT_EQ(text(3, 1, 10), std::string(10, ' '));
		_chip.fill('x');
		run_for(50000);
	}
}

// Row 14 doesn't exist here, so the time moves to row 12, left of the mode field.
TEST_F(AtxxxxTest, NtscShowsTheFlightTimeOnItsLastRow)
{
	set_cfg(1);
	start();
	publish_status(true, vehicle_status_s::NAVIGATION_STATE_MANUAL);
	run_for(1000000);
	EXPECT_EQ(text(12, 0, 2), " \x70");
	EXPECT_EQ(text(14, 0, 2), "xx") << "beyond the NTSC screen";
}

// In each case the start has to fail before the reset: the count of resets stays and row 0 keeps
// its 'x'. "answers 0" transfers well but reads back the wrong value, "not there" fails the
// transfer with -5, and "disabled" returns before the probe.
TEST_F(AtxxxxTest, AChipThatDoesNotAnswerOrADisabledSettingStartsNothing)
{
	const struct {
		const char *name;
		int32_t cfg;
		int answer;             // what register 0 reads (-1: what was written)
		ChipFault fault;
		const char *message;
	} cases[] = {
		{"answers 0", 2, 0, ChipFault::none, "[atxxxx] probe failed (0 0)\n"},
		{"not there", 2, -1, ChipFault::nack, "[atxxxx] probe failed (-5 0)\n"},
		{"disabled", 0, -1, ChipFault::none, "[atxxxx] disabled (OSD_ATXXXX_CFG 0)\n"},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		set_cfg(c.cfg);
		_chip.answer_register(0, c.answer);
		_chip.set_fault(c.fault);
		const uint32_t resets = _chip.resets();
		// Drops the lines of the case before, so the message found below belongs to this start.
		vyr_test::take_log_lines(_log_sub);
		EXPECT_NE(start_command("atxxxx -s start"), 0);
		// The driver starts on the bus's queue: its lines are in the log.
		const std::string log = vyr_test::take_log_lines(_log_sub);
		EXPECT_NE(log.find(c.message), std::string::npos) << log;
		EXPECT_NE(_out.find("no instance started (no device on bus?)"), std::string::npos) << _out;
		EXPECT_EQ(_chip.resets(), resets);
		EXPECT_EQ(_chip.row(0), std::string(30, 'x'));
	}

	_chip.answer_register(0, -1);
	_chip.set_fault(ChipFault::none);
}

// Drawing errors don't stop the cycle. The new voltage is published while the chip is frozen, and
// 200 ms are four cycles, so the sample has long been taken when the chip comes back. One more
// cycle shows 11.10 all the same, drawn from the stored value.
TEST_F(AtxxxxTest, AFrozenChipLeavesTheDriverDrawing)
{
	publish_battery(true, 12.6f, 50.f);
	start();
	run_for(60000);
	EXPECT_EQ(text(1, 1, 6), "\x93" "12.60");
	_chip.set_fault(ChipFault::stop);
	const uint32_t written = _chip.characters_written();
	publish_battery(true, 11.1f, 900.f);
	run_for(200000);
	EXPECT_EQ(_chip.characters_written(), written) << "the chip takes nothing";
	_chip.set_fault(ChipFault::none);
	run_for(50000);
	EXPECT_EQ(text(1, 1, 6), "\x93" "11.10") << "the driver went on drawing";
	ASSERT_EQ(command("atxxxx status"), 0);
	EXPECT_NE(_out.find("Running on SPI Bus 4"), std::string::npos) << _out;
}

} // namespace
