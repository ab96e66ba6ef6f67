// The DroneCAN outputs: the ESC and servo controllers on a node of the test's own (the command
// contents, the wire format, the rate limit, the interface mask), then the running node's output
// modules driven by actuator records (rates, ESC mode off, ESC telemetry into esc_status) with a
// library node listening on the bus.
#include "../listener_test_support.hpp"
#include "esc.hpp"
#include "servo.hpp"

#include <lib/uavcan/publisher.hpp>
#include <uavcan/equipment/hardpoint/Command.hpp>
#include <vEDO/Publication.hpp>
#include <vEDO/Subscription.hpp>
#include <vEDO/topics/actuator_armed.h>
#include <vEDO/topics/actuator_motors.h>
#include <vEDO/topics/actuator_servos.h>
#include <vEDO/topics/esc_status.h>

#include <support/platform_environment.h>

#include <math.h>

VYR_TEST_PLATFORM_ENVIRONMENT(1'000'000, true);

namespace
{

using namespace uavcan_node_test;
using uavcan::equipment::actuator::ArrayCommand;
using uavcan::equipment::esc::RawCommand;
using uavcan::equipment::esc::Status;

class UavcanActuatorsTest : public NodeFixture
{
protected:
	void TearDown() override
	{
		set_armed(false);
		NodeFixture::TearDown();
	}

	void set_armed(bool armed, bool lockdown = false)
	{
		actuator_armed_s a{};
		a.timestamp = hrt_absolute_time();
		a.armed = armed;
		a.lockdown = lockdown;
		_armed_pub.publish(a);
	}

	void motors(float value)
	{
		actuator_motors_s m{};

		for (float &c : m.control) { c = NAN; }

		m.control[0] = value;
		m.timestamp = m.timestamp_sample = hrt_absolute_time();
		_motors_pub.publish(m);
	}

	void servos(float value)
	{
		actuator_servos_s s{};

		for (float &c : s.control) { c = NAN; }

		s.control[0] = value;
		s.timestamp = hrt_absolute_time();
		_servos_pub.publish(s);
	}

	/* Publishes the record every millisecond for 1.2 s; the messages heard in the last second
	 * (the output library lets a record through at once after a pause, then settles). */
	template<typename T, typename Publish>
	size_t heard_in_a_second_of_records(const Recorder<T> &heard, Publish publish)
	{
		const uint64_t start_us = vyr_clock_us() + 200000;

		for (int ms = 0; ms < 1200; ms++) {
			publish();
			step(1000);
		}

		return heard.count_between(start_us, start_us + 1000000);
	}

	static std::vector<int> values_of(const RawCommand &cmd) { return std::vector<int>(cmd.cmd.begin(), cmd.cmd.end()); }

	vEDO::Publication<actuator_armed_s> _armed_pub{ORB_ID(actuator_armed)};
	vEDO::Publication<actuator_motors_s> _motors_pub{ORB_ID(actuator_motors)};
	vEDO::Publication<actuator_servos_s> _servos_pub{ORB_ID(actuator_servos)};
};

TEST_F(UavcanActuatorsTest, EscCommandsEndAtTheHighestAssignedChannelAndSaturate)
{
	struct Row {
		const char *name;
		std::vector<std::pair<const char *, int32_t>> functions;
		std::vector<int32_t> inputs;
		std::vector<int> sent;
	};
	const Row rows[] = {
		{"third channel only: the first two as computed", {{"UAVCAN_EC_FUNC3", 101}}, {10, 20, 30, 40}, {10, 20, 30}},
		{"no function: an empty command", {}, {10, 20, 30}, {}},
		{"constant min counts as assigned", {{"UAVCAN_EC_FUNC2", 1}}, {7, 8, 9}, {7, 8}},
		{"fewer values than channels: filled with 0", {{"UAVCAN_EC_FUNC8", 108}, {"UAVCAN_EC_FUNC1", 101}}, {1, 2}, {1, 2, 0, 0, 0, 0, 0, 0}},
		{"14-bit saturation", {{"UAVCAN_EC_FUNC3", 103}}, {9000, -9000, 8191}, {8191, -8192, 8191}},
	};

	Peer &fc = add_peer(1);
	Peer &listener = add_peer(60);
	Recorder<RawCommand> heard(listener.node);
	UavcanEscController esc(fc.node);
	ASSERT_EQ(esc.init(), 0);

	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		param_reset_all();

		for (const auto &f : row.functions) {
			set_int(f.first, f.second);
		}

		heard.got.clear();
		esc.update_outputs(row.inputs.data(), unsigned(row.inputs.size()));
		step(3000);
		ASSERT_EQ(heard.got.size(), 1U);
		EXPECT_EQ(values_of(heard.got[0].msg), row.sent);
		EXPECT_EQ(heard.got[0].priority, 0) << "ESC commands take the highest priority";
	}
}

TEST_F(UavcanActuatorsTest, EscCommandOnTheWire)
{
	Peer &fc = add_peer(1);
	FrameTap tap;
	set_int("UAVCAN_EC_FUNC3", 103);
	UavcanEscController esc(fc.node);
	ASSERT_EQ(esc.init(), 0);

	const int32_t values[] = {100, -200, 8191};
	esc.update_outputs(values, 3);
	step(2000);

	const std::vector<uavcan::CanFrame> frames = tap.take();
	ASSERT_EQ(frames.size(), 1U);
	const uavcan::CanFrame &f = frames[0];
	EXPECT_TRUE(f.isExtended());
	EXPECT_EQ(f.id & uavcan::CanFrame::MaskExtID, 0x00040601U);
	const std::vector<uint8_t> payload(f.data, f.data + f.dlc - 1);
	EXPECT_EQ(payload, (std::vector<uint8_t> {0x64, 0x00, 0xE3, 0xFF, 0xF7, 0xC0}));
	EXPECT_EQ(f.data[f.dlc - 1] & 0xE0, 0xC0) << "a single-frame transfer";
}

TEST_F(UavcanActuatorsTest, EscCommandsAtMost400PerSecond)
{
	Peer &fc = add_peer(1);
	Peer &listener = add_peer(60);
	Recorder<RawCommand> heard(listener.node);
	set_int("UAVCAN_EC_FUNC1", 101);
	UavcanEscController esc(fc.node);
	ASSERT_EQ(esc.init(), 0);
	const int32_t value[] = {500};

	struct Step {
		uint64_t after_us; // since the previous update, at least one step
		bool sent;
	};
	// The first goes out; 1 and 2 ms later nothing; 2.5 ms after the first the next one.
	const Step steps[] = {{kStepUs, true}, {1000, false}, {1000, false}, {500, true}, {2000, false}, {500, true}};
	size_t expected = 0;

	for (const Step &s : steps) {
		SCOPED_TRACE(s.after_us);
		vyr_test_clock_advance(s.after_us - kStepUs);
		esc.update_outputs(value, 1);
		expected += s.sent ? 1 : 0;
		step(kStepUs);
		EXPECT_EQ(heard.got.size(), expected);
	}
}

TEST_F(UavcanActuatorsTest, EscInterfaceMaskSelectsTheInterfaces)
{
	struct Row {
		int32_t mask;
		size_t heard;
	};
	// The host board has one interface (bit 0).
	const Row rows[] = {{255, 1}, {1, 1}, {2, 0}};
	Peer &fc = add_peer(1);
	Peer &listener = add_peer(60);
	Recorder<RawCommand> heard(listener.node);

	for (const Row &row : rows) {
		SCOPED_TRACE(row.mask);
		set_int("UAVCAN_ESC_IFACE", row.mask);
		heard.got.clear();
		UavcanEscController esc(fc.node);
		ASSERT_EQ(esc.init(), 0);
		const int32_t value[] = {1};
		esc.update_outputs(value, 1);
		step(3000);
		EXPECT_EQ(heard.got.size(), row.heard);
	}
}

TEST_F(UavcanActuatorsTest, ServoCommandsMapTheChannelRangeToUnitValues)
{
	Peer &fc = add_peer(1);
	Peer &listener = add_peer(60);
	FrameTap tap;
	Recorder<ArrayCommand> heard(listener.node);
	UavcanServoController servo(fc.node);

	const uint16_t values[] = {1000, 0, 500, 750};
	servo.update_outputs(values, 4);
	step(3000);
	ASSERT_EQ(heard.got.size(), 1U);
	const ArrayCommand &cmd = heard.got[0].msg;
	EXPECT_EQ(heard.got[0].priority, UavcanServoController::UAVCAN_COMMAND_TRANSFER_PRIORITY);
	ASSERT_EQ(cmd.commands.size(), 4U);
	const float expected[] = {1.f, -1.f, 0.f, 0.5f};

	for (unsigned i = 0; i < 4; i++) {
		SCOPED_TRACE(i);
		EXPECT_EQ(cmd.commands[i].actuator_id, i);
		EXPECT_EQ(cmd.commands[i].command_type, 0);
		EXPECT_EQ(cmd.commands[i].command_value, expected[i]);
	}

	// The first entry's value is the 16-bit float 1.0 (0x3C00), after its id and type bytes; the
	// message takes two frames.
	const std::vector<uavcan::CanFrame> frames = tap.take();
	ASSERT_GE(frames.size(), 1U);
	// Multi-frame transfers start with the transfer's CRC (2 bytes).
	EXPECT_EQ(frames[0].data[2], 0);
	EXPECT_EQ(frames[0].data[3], 0);
	EXPECT_EQ(frames[0].data[4], 0x00);
	EXPECT_EQ(frames[0].data[5], 0x3C);

	// Sixteen channel values: the message holds 15.
	uint16_t many[16];

	for (uint16_t &v : many) { v = 500; }

	heard.got.clear();
	servo.update_outputs(many, 16);
	step(3000);
	ASSERT_EQ(heard.got.size(), 1U);
	EXPECT_EQ(heard.got[0].msg.commands.size(), 15U);
}

TEST_F(UavcanActuatorsTest, MotorsReachTheBusAtMost400PerSecondAndTheHardpointStaysSilent)
{
	Peer &listener = add_peer(60);
	Recorder<RawCommand> heard(listener.node);
	Recorder<uavcan::equipment::hardpoint::Command> hardpoint(listener.node);
	set_int("UAVCAN_ENABLE", 3);
	set_int("UAVCAN_EC_FUNC1", 101);
	start_node(5);
	set_armed(true);
	step(20000);

	// The library lets records through 2.5 ms apart on average, the controller none closer than
	// 2.5 ms to the previous command: at most 400, and on this clock's steps at least 200.
	const size_t in_one_second = heard_in_a_second_of_records(heard, [&] { motors(1.f); });
	EXPECT_LE(in_one_second, 400U);
	EXPECT_GE(in_one_second, 150U);

	ASSERT_FALSE(heard.got.empty());
	EXPECT_EQ(values_of(heard.got.back().msg), (std::vector<int> {8191}));
	EXPECT_EQ(heard.got.back().source, 5);

	// Lockdown: the disarmed value (0) goes out.
	set_armed(true, true);

	for (int i = 0; i < 10; i++) {
		motors(1.f);
		step(3000);
	}
	EXPECT_EQ(values_of(heard.got.back().msg), (std::vector<int> {0}));

	EXPECT_TRUE(hardpoint.got.empty());
	EXPECT_FALSE(UavcanNode::instance()->hardpoint_controller().running());

	// The status report shows the outputs that have a function.
	const vyr_test::CommandResult status = command("status");
	EXPECT_NE(status.out.find("ESC outputs:\n"), std::string::npos) << status.out;
	EXPECT_EQ(status.out.find("Servo outputs:"), std::string::npos) << status.out;
}

TEST_F(UavcanActuatorsTest, WithoutTheEscModeValuesAreComputedButNotSent)
{
	Peer &listener = add_peer(60);
	Recorder<RawCommand> heard(listener.node);
	set_int("UAVCAN_ENABLE", 2);
	set_int("UAVCAN_EC_FUNC1", 101);
	start_node(5);
	set_armed(true);
	step(20000);

	for (int i = 0; i < 50; i++) {
		motors(1.f);
		step(3000);
	}

	EXPECT_EQ(UavcanNode::instance()->esc_output().mixing_output().currentOutputValues()[0], 8191);
	EXPECT_TRUE(heard.got.empty());
}

TEST_F(UavcanActuatorsTest, ServosReachTheBusAtMost50PerSecond)
{
	Peer &listener = add_peer(60);
	Recorder<ArrayCommand> heard(listener.node);
	set_int("UAVCAN_SV_FUNC1", 201);
	start_node(5);
	set_armed(false);
	servos(1.f);
	step(50000);

	// Disarmed: the disarmed value 500, sent as 0.
	ASSERT_FALSE(heard.got.empty());
	EXPECT_EQ(heard.got.back().msg.commands[0].command_value, 0.f);

	set_armed(true);
	const size_t in_one_second = heard_in_a_second_of_records(heard, [&] { servos(-1.f); });
	EXPECT_LE(in_one_second, 50U);
	EXPECT_GE(in_one_second, 45U);
	EXPECT_EQ(heard.got.back().msg.commands[0].command_value, -1.f);
	EXPECT_EQ(heard.got.back().msg.commands.size(), 8U);
}

TEST_F(UavcanActuatorsTest, EscTelemetryBecomesEscStatus)
{
	set_int("UAVCAN_ENABLE", 3);

	for (int i = 1; i <= 4; i++) {
		set_int(("UAVCAN_EC_FUNC" + std::to_string(i)).c_str(), 100 + i);
	}

	Peer &esc_node = add_peer(50);
	uavcan::Publisher<Status> status_pub(esc_node.node);
	start_node(5);
	step(20000);

	vEDO::Subscription esc_status_sub{ORB_ID(esc_status)};
	esc_status_s earlier{};
	(void)esc_status_sub.update(&earlier); // what a previous node left

	auto send = [&](uint8_t index) {
		Status s;
		s.esc_index = index;
		s.voltage = 16.5f;
		s.current = 12.25f;
		s.temperature = 300.f; // kelvin, exact as a 16-bit float
		s.rpm = -4200;
		s.error_count = 7;
		EXPECT_EQ(status_pub.broadcast(s), 0);
		esc_node.spin();
		step(4 * kStepUs);
	};

	send(0);
	esc_status_s st{};
	ASSERT_TRUE(esc_status_sub.update(&st));
	EXPECT_EQ(st.counter, 1);
	EXPECT_EQ(st.esc_count, 4);
	EXPECT_EQ(st.esc_connectiontype, esc_status_s::ESC_CONNECTION_TYPE_CAN);
	EXPECT_EQ(st.esc_online_flags, 0x01);
	EXPECT_EQ(st.esc_armed_flags, 0x0F);
	const esc_report_s &r = st.esc[0];
	EXPECT_EQ(r.esc_address, 50);
	EXPECT_FLOAT_EQ(r.esc_voltage, 16.5f);
	EXPECT_FLOAT_EQ(r.esc_current, 12.25f);
	EXPECT_NEAR(r.esc_temperature, 26.85f, 1e-4f);
	EXPECT_EQ(r.esc_rpm, -4200);
	EXPECT_EQ(r.esc_errorcount, 7U);
	EXPECT_EQ(r.timestamp, st.timestamp);

	const uint8_t functions[] = {101, 102, 103, 104, 0, 0, 0, 0};

	for (int i = 0; i < 8; i++) {
		EXPECT_EQ(st.esc[i].actuator_function, functions[i]) << i;
	}

	// An index past the 8 reports: ignored, nothing published.
	send(9);
	EXPECT_FALSE(esc_status_sub.updated());

	// ESC 0 silent for more than 1.2 s: only ESC 1 is online.
	step(1300000);
	send(1);
	ASSERT_TRUE(esc_status_sub.update(&st));
	EXPECT_EQ(st.esc_online_flags, 0x02);
	EXPECT_EQ(st.counter, 2);
}

} // namespace
