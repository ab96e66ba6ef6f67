// The parameter protocol of links started with `mavlink start` on serial ports of the host's model
// (and the USB port), driven by a ground station (255/190) at the other end on the real clock:
// the boot gate, the list with its hash, reads, sets, re-announcements, the RC map, the relay to
// DroneCAN nodes and the budgets that keep the list from crowding out everything else.
#include "mavlink_test_peer.h"

#include <lib/parameters/param.h>
#include <support/wait_for.h>
#include <vEDO/Publication.hpp>
#include <vEDO/Subscription.hpp>
#include <vEDO/topics/mavlink_log.h>
#include <vEDO/topics/rc_parameter_map.h>
#include <vEDO/topics/uavcan_parameter_request.h>
#include <vEDO/topics/uavcan_parameter_value.h>
#include <vyr/crc32.h>
#include <vyr_platform_common/mavlink_log.h>

#include <gtest/gtest.h>

#include <float.h>
#include <math.h>

#include <algorithm>
#include <map>
#include <string.h>
#include <string>
#include <vector>

namespace
{

using mavlink_test::frame;
using mavlink_test::LinkConsole;
using mavlink_test::Peer;
using mavlink_test::Received;


// Every parameter counts as used, as in a full configuration: the list is long enough to be
// interrupted and to fill a port.
class AllParametersUsed : public ::testing::Environment
{
public:
	void SetUp() override
	{
		for (unsigned i = 0; i < param_count(); i++) {
			param_set_used(param_for_index(i));
		}
	}
};
const ::testing::Environment *const g_used = ::testing::AddGlobalTestEnvironment(new AllParametersUsed);

constexpr char kSerial[] = "/dev/ttyS6";
constexpr char kUsb[] = "/dev/ttyACM0";

std::string name_of(const mavlink_param_value_t &v)
{
	return std::string(v.param_id, strnlen(v.param_id, sizeof(v.param_id)));
}

mavlink_param_value_t value_of(const mavlink_message_t &m)
{
	mavlink_param_value_t v{};
	mavlink_msg_param_value_decode(&m, &v);
	return v;
}

class ParametersTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		ASSERT_EQ(vyr_serial_port_create(kSerial), 0);
		ASSERT_EQ(vyr_serial_port_create(kUsb), 0);
		Mavlink::_boot_complete.store(true);
	}

	void TearDown() override
	{
		console.run("stop-all");
		vyr_serial_port_remove(kSerial);
		vyr_serial_port_remove(kUsb);
		int32_t one = 1;
		param_set(param_find("MAV_HASH_CHK_EN"), &one);
	}

	Peer &start(const char *port, const std::string &options = "-m onboard -r 100000")
	{
		EXPECT_EQ(console.run(std::string("start -d ") + port + " " + options), 0) << console.text();
		peer = std::make_unique<Peer>(mavlink_test::g_root + port);
		return *peer;
	}

	void send_list(uint8_t target_component = 1)
	{
		mavlink_param_request_list_t m{};
		m.target_system = 1;
		m.target_component = target_component;
		ASSERT_TRUE(peer->send(frame(MAVLINK_MSG_ID_PARAM_REQUEST_LIST, mavlink_msg_param_request_list_pack_payload, m)));
	}

	void send_read(const char *name, int16_t index, uint8_t target_component = 1)
	{
		mavlink_param_request_read_t m{};
		m.target_system = 1;
		m.target_component = target_component;
		strncpy(m.param_id, name, sizeof(m.param_id));
		m.param_index = index;
		ASSERT_TRUE(peer->send(frame(MAVLINK_MSG_ID_PARAM_REQUEST_READ, mavlink_msg_param_request_read_pack_payload, m)));
	}

	void send_set(const char *name, uint8_t type, float f, int32_t i = 0, uint8_t target_component = 1)
	{
		mavlink_param_set_t m{};
		m.target_system = 1;
		m.target_component = target_component;
		strncpy(m.param_id, name, sizeof(m.param_id));
		m.param_type = type;

		if (type == MAV_PARAM_TYPE_REAL32) {
			m.param_value = f;

		} else {
			memcpy(&m.param_value, &i, sizeof(i));
		}

		ASSERT_TRUE(peer->send(frame(MAVLINK_MSG_ID_PARAM_SET, mavlink_msg_param_set_pack_payload, m)));
	}

	// Waits for a line of the links' output, reading the station's port meanwhile.
	bool logged(const std::string &needle)
	{
		return peer->until([&] { return console.text().find(needle) != std::string::npos; });
	}

	// The next PARAM_VALUE named `name` from the log position `from`.
	const Received *value_named(const std::string &name, size_t *from, int timeout_ms = 3000)
	{
		return peer->wait_for([&](const mavlink_message_t &m) {
			return m.msgid == MAVLINK_MSG_ID_PARAM_VALUE && name_of(value_of(m)) == name;
		}, timeout_ms, from);
	}

	// Reads until `quiet_ms` pass without a PARAM_VALUE (at most timeout_ms).
	void read_until_quiet(int quiet_ms, int timeout_ms = 20000)
	{
		const uint64_t deadline = mavlink_test::now_ms() + static_cast<uint64_t>(timeout_ms);
		size_t seen = peer->of(MAVLINK_MSG_ID_PARAM_VALUE).size();
		uint64_t last_change = mavlink_test::now_ms();

		while (mavlink_test::now_ms() < deadline && mavlink_test::now_ms() - last_change < static_cast<uint64_t>(quiet_ms)) {
			peer->pump(10);
			const size_t n = peer->of(MAVLINK_MSG_ID_PARAM_VALUE).size();

			if (n != seen) {
				seen = n;
				last_change = mavlink_test::now_ms();
			}
		}
	}

	LinkConsole console;
	std::unique_ptr<Peer> peer;
};

TEST_F(ParametersTest, NothingIsAnsweredBeforeBootCompletes)
{
	Mavlink::_boot_complete.store(false);
	Mavlink::_first_start_time = hrt_absolute_time(); // the 20 s limit counts from now
	start(kSerial);
	send_list();
	send_read("MAV_SYS_ID", -1);
	peer->listen(600);
	EXPECT_TRUE(peer->of(MAVLINK_MSG_ID_PARAM_VALUE).empty());

	ASSERT_EQ(console.run("boot_complete"), 0);
	size_t from = peer->mark();
	send_read("MAV_SYS_ID", -1);
	EXPECT_NE(value_named("MAV_SYS_ID", &from), nullptr);
}

TEST_F(ParametersTest, TheListStartsWithTheHashAndHoldsEveryUsedParameterOnce)
{
	start(kUsb);
	send_list();
	read_until_quiet(500);
	const std::vector<Received> values = peer->of(MAVLINK_MSG_ID_PARAM_VALUE);
	ASSERT_FALSE(values.empty());

	const mavlink_param_value_t hash = value_of(values[0].msg);
	EXPECT_EQ(name_of(hash), "_HASH_CHECK");
	EXPECT_EQ(hash.param_index, 65535) << "index -1";
	EXPECT_EQ(hash.param_type, MAV_PARAM_TYPE_UINT32);
	const unsigned used = param_count_used();
	EXPECT_EQ(hash.param_count, used);

	// The names the link lists even when no module uses them (TRIG_MODE is not in the table).
	for (const char *name : {"BAT_CRIT_THR", "CAL_ACC0_ID", "CAL_MAG3_ROT", "SENS_BOARD_Z_OFF", "SENS_DPRES_OFF",
				 "UAVCAN_ENABLE", "SYS_PARAM_VER"
				}) {
		EXPECT_TRUE(param_used(param_find_no_notification(name))) << name;
	}

	EXPECT_EQ(param_find_no_notification("TRIG_MODE"), PARAM_INVALID);

	// Every used parameter once, with its used index, in table order; the hash recomputed from
	// the listed values of the non-volatile ones equals the announced one. None is missing: an
	// entry the link dropped for lack of room is sent again.
	std::vector<mavlink_param_value_t> listed(used);
	std::vector<bool> seen(used, false);
	int previous = -1;

	for (size_t k = 1; k < values.size(); k++) {
		const mavlink_param_value_t v = value_of(values[k].msg);
		ASSERT_LT(v.param_index, used) << k;
		ASSERT_FALSE(seen[v.param_index]) << "listed twice: " << v.param_index;
		EXPECT_GT(static_cast<int>(v.param_index), previous) << "in table order";
		previous = v.param_index;
		listed[v.param_index] = v;
		seen[v.param_index] = true;
	}

	ASSERT_EQ(std::count(seen.begin(), seen.end(), false), 0)
			<< "dropped by the link meanwhile: " << Mavlink::get_instance_for_device(kUsb)->telemetry_status().tx_buffer_overruns;

	uint32_t crc = 0;

	for (unsigned i = 0; i < used; i++) {
		const mavlink_param_value_t v = listed[i];
		const param_t p = param_for_used_index(i);
		ASSERT_EQ(name_of(v), param_name(p)) << i;
		EXPECT_EQ(v.param_index, i);
		EXPECT_EQ(v.param_count, used);
		EXPECT_EQ(v.param_type, param_type(p) == PARAM_TYPE_INT32 ? MAV_PARAM_TYPE_INT32 : MAV_PARAM_TYPE_REAL32);

		if (!param_is_volatile(p)) {
			const std::string name = name_of(v);
			crc = crc32part(reinterpret_cast<const uint8_t *>(name.data()), name.size(), crc);
			crc = crc32part(reinterpret_cast<const uint8_t *>(&v.param_value), sizeof(v.param_value), crc);
		}
	}

	uint32_t announced;
	memcpy(&announced, &hash.param_value, sizeof(announced));
	EXPECT_EQ(announced, crc);

	// An INT32 parameter's value bytes are its integer, not a float.
	size_t from = peer->mark();
	send_read("MAV_SYS_ID", -1);
	const Received *sys_id = value_named("MAV_SYS_ID", &from);
	ASSERT_NE(sys_id, nullptr);
	int32_t bits;
	const mavlink_param_value_t v = value_of(sys_id->msg);
	memcpy(&bits, &v.param_value, sizeof(bits));
	EXPECT_EQ(bits, 1);
	EXPECT_EQ(v.param_type, MAV_PARAM_TYPE_INT32);

	// The hash by name, and a parameter by its used index.
	from = peer->mark();
	send_read("_HASH_CHECK", -1);
	EXPECT_NE(value_named("_HASH_CHECK", &from), nullptr);
	from = peer->mark();
	send_read("", 3);
	EXPECT_NE(value_named(param_name(param_for_used_index(3)), &from), nullptr);
}

TEST_F(ParametersTest, TheHashStopsAListOnlyWhenHashCheckingIsOn)
{
	for (const int32_t enabled : {1, 0}) {
		SCOPED_TRACE(enabled);
		ASSERT_EQ(param_set(param_find("MAV_HASH_CHK_EN"), &enabled), 0);
		start(kUsb);
		ASSERT_TRUE(peer->until([&] { return Mavlink::get_instance_for_device(kUsb)->hash_check_enabled() == (enabled == 1); }));
		send_list();
		ASSERT_NE(value_named("_HASH_CHECK", nullptr), nullptr);
		// The station's cache matches the hash.
		send_set("_HASH_CHECK", MAV_PARAM_TYPE_UINT32, 0);
		read_until_quiet(500);
		std::map<std::string, int> listed;

		for (const Received &r : peer->of(MAVLINK_MSG_ID_PARAM_VALUE)) {
			listed[name_of(value_of(r.msg))]++;
		}

		if (enabled) {
			EXPECT_LT(listed.size(), param_count_used() / 2) << "stopped early";

		} else {
			EXPECT_EQ(listed.size(), param_count_used() + 1) << "the whole list";
		}

		console.run("stop-all");
	}
}

TEST_F(ParametersTest, AListRequestDuringAListStartsOverWithoutTheHash)
{
	start(kUsb);
	send_list();
	size_t from = 0;
	ASSERT_NE(value_named(param_name(param_for_used_index(20)), &from, 5000), nullptr);
	send_list();
	read_until_quiet(500);

	std::map<std::string, int> seen;

	for (const Received &r : peer->of(MAVLINK_MSG_ID_PARAM_VALUE)) {
		seen[name_of(value_of(r.msg))]++;
	}

	EXPECT_EQ(seen["_HASH_CHECK"], 1);
	EXPECT_EQ(seen[param_name(param_for_used_index(0))], 2) << "the list started over";
	EXPECT_EQ(seen[param_name(param_for_used_index(param_count_used() - 1))], 1) << "and ran to its end once";
}

TEST_F(ParametersTest, SetEchoesTheNewValueAndRefusesMismatches)
{
	start(kSerial);
	const param_t roll_p = param_find("MC_ROLL_P"); // used, as the attitude controller would
	size_t from = peer->mark();
	send_set("MC_ROLL_P", MAV_PARAM_TYPE_REAL32, 7.5f);
	const Received *echo = value_named("MC_ROLL_P", &from);
	ASSERT_NE(echo, nullptr);
	EXPECT_FLOAT_EQ(value_of(echo->msg).param_value, 7.5f);
	EXPECT_EQ(value_of(echo->msg).param_type, MAV_PARAM_TYPE_REAL32);
	float roll = 0;
	ASSERT_EQ(param_get(roll_p, &roll), 0);
	EXPECT_FLOAT_EQ(roll, 7.5f);

	int32_t sys_id_before = 0;
	param_get(param_find("MAV_SYS_ID"), &sys_id_before);
	send_set("MAV_SYS_ID", MAV_PARAM_TYPE_REAL32, 5.0f);
	EXPECT_TRUE(logged("param types mismatch param: MAV_SYS_ID"));
	send_set("MC_ROLL_P", MAV_PARAM_TYPE_INT32, 0, 3);
	EXPECT_TRUE(logged("param types mismatch param: MC_ROLL_P"));
	send_set("NO_SUCH_PARAM", MAV_PARAM_TYPE_REAL32, 1.0f);
	EXPECT_TRUE(logged("unknown param: NO_SUCH_PARAM"));
	send_read("", static_cast<int16_t>(param_count_used()));
	EXPECT_TRUE(logged("unknown param ID: " + std::to_string(param_count_used())));

	int32_t sys_id_after = 0;
	param_get(param_find("MAV_SYS_ID"), &sys_id_after);
	EXPECT_EQ(sys_id_after, sys_id_before);
	ASSERT_EQ(param_get(roll_p, &roll), 0);
	EXPECT_FLOAT_EQ(roll, 7.5f);

	// A 16-character name arrives without its terminator.
	from = peer->mark();
	send_set("MPC_XY_VEL_P_ACC", MAV_PARAM_TYPE_REAL32, 1.25f);
	const Received *long_name = value_named("MPC_XY_VEL_P_ACC", &from);
	ASSERT_NE(long_name, nullptr);
	float vel_p = 0;
	param_get(param_find_no_notification("MPC_XY_VEL_P_ACC"), &vel_p);
	EXPECT_FLOAT_EQ(vel_p, 1.25f);
}

// A value the definition does not allow changes nothing: the echo carries the value kept, a
// warning text to the operator says why.
TEST_F(ParametersTest, SetOfAValueTheDefinitionRefusesEchoesTheKeptValueWithTheReason)
{
	start(kSerial);
	vEDO::Subscription texts{ORB_ID(mavlink_log)};
	const struct {
		const char *name;
		uint8_t type;
		float f;
		int32_t i;
		const char *text;
	} cases[] = {
		{"MC_ROLLRATE_P", MAV_PARAM_TYPE_REAL32, NAN, 0, "MC_ROLLRATE_P: nan refused, not a finite number"},
		{"MC_ROLLRATE_P", MAV_PARAM_TYPE_REAL32, -INFINITY, 0, "MC_ROLLRATE_P: -inf refused, not a finite number"},
		{"MC_ROLLRATE_I", MAV_PARAM_TYPE_REAL32, FLT_MIN / 2, 0, "MC_ROLLRATE_I: 5.87747e-39 refused, a denormal number"},
		{"MPC_THR_HOVER", MAV_PARAM_TYPE_REAL32, -5.f, 0, "MPC_THR_HOVER: -5 refused, outside 0.1 .. 0.8"},
		{"COM_RC_IN_MODE", MAV_PARAM_TYPE_INT32, 0.f, 99, "COM_RC_IN_MODE: 99 refused, outside 0 .. 8"},
		{"SYS_AUTOSTART", MAV_PARAM_TYPE_INT32, 0.f, -1, "SYS_AUTOSTART: -1 refused, outside 0 .. 9999999"},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		const param_t param = param_find_no_notification(c.name);
		param_value_u kept;
		ASSERT_EQ(param_get(param, &kept), 0);

		size_t from = peer->mark();
		send_set(c.name, c.type, c.f, c.i);
		const Received *echo = value_named(c.name, &from);
		ASSERT_NE(echo, nullptr);
		const mavlink_param_value_t value = value_of(echo->msg);
		param_value_u echoed;
		memcpy(&echoed, &value.param_value, sizeof(echoed));
		EXPECT_EQ(echoed.i, kept.i);
		EXPECT_EQ(value.param_type, c.type);

		param_value_u now;
		ASSERT_EQ(param_get(param, &now), 0);
		EXPECT_EQ(now.i, kept.i);

		EXPECT_TRUE(logged(std::string("WARN  [mavlink] ") + c.text));
		mavlink_log_s text{};
		ASSERT_TRUE(peer->until([&] { return texts.update(&text) && strcmp(reinterpret_cast<const char *>(text.text), c.text) == 0; }));
		EXPECT_EQ(text.severity, MAVLINK_LOG_SEVERITY_WARNING);
	}

	// The bound itself is taken.
	size_t from = peer->mark();
	send_set("MPC_THR_HOVER", MAV_PARAM_TYPE_REAL32, 0.8f);
	const Received *echo = value_named("MPC_THR_HOVER", &from);
	ASSERT_NE(echo, nullptr);
	EXPECT_FLOAT_EQ(value_of(echo->msg).param_value, 0.8f);
}

TEST_F(ParametersTest, ChangedUnsavedParametersAreAnnouncedAgain)
{
	start(kSerial);
	const param_t unsaved = param_find("MC_PITCH_P");
	const param_t saved = param_find("MC_YAW_P");
	const float a = 5.5f, b = 2.25f;
	// One change that is saved at once, one that is not: only the latter is announced again.
	ASSERT_EQ(param_set_external(saved, &b, true, false), 0);
	ASSERT_EQ(param_set_external(unsaved, &a, false, false), 0);
	const size_t from = peer->mark();
	param_notify_changes();

	size_t pos = from;
	const Received *announced = value_named("MC_PITCH_P", &pos, 4000);
	ASSERT_NE(announced, nullptr);
	EXPECT_FLOAT_EQ(value_of(announced->msg).param_value, 5.5f);
	read_until_quiet(300, 3000);

	for (const Received &r : peer->of(MAVLINK_MSG_ID_PARAM_VALUE, from)) {
		const param_t p = param_find_no_notification(name_of(value_of(r.msg)).c_str());
		EXPECT_TRUE(param_value_unsaved(p)) << name_of(value_of(r.msg)) << " was announced";
		EXPECT_NE(p, saved);
	}
}

TEST_F(ParametersTest, RcMapSlotsAreSetClearedOrRefused)
{
	start(kSerial);
	vEDO::Subscription map_sub{ORB_ID(rc_parameter_map)};
	const auto map_rc = [&](uint8_t channel, int16_t index, const char *name) {
		mavlink_param_map_rc_t m{};
		m.target_system = 1;
		m.target_component = 1;
		m.parameter_rc_channel_index = channel;
		m.param_index = index;
		strncpy(m.param_id, name, sizeof(m.param_id));
		m.param_value0 = 0.5f;
		m.scale = 2.0f;
		m.param_value_min = -1.0f;
		m.param_value_max = 3.0f;
		ASSERT_TRUE(peer->send(frame(MAVLINK_MSG_ID_PARAM_MAP_RC, mavlink_msg_param_map_rc_pack_payload, m)));
	};

	map_rc(1, -1, "MC_ROLL_P");
	rc_parameter_map_s map{};
	ASSERT_TRUE(peer->until([&] { return map_sub.update(&map) && map.valid[1]; }));
	EXPECT_STREQ(&map.param_id[17], "MC_ROLL_P");
	EXPECT_EQ(map.param_index[1], -1);
	EXPECT_FLOAT_EQ(map.scale[1], 2.0f);
	EXPECT_FLOAT_EQ(map.value0[1], 0.5f);
	EXPECT_FLOAT_EQ(map.value_min[1], -1.0f);
	EXPECT_FLOAT_EQ(map.value_max[1], 3.0f);

	map_rc(1, -2, "");
	ASSERT_TRUE(peer->until([&] { return map_sub.update(&map) && !map.valid[1]; }));

	map_rc(3, 0, "MC_ROLL_P");
	EXPECT_TRUE(logged("WARN  [mavlink] parameter_rc_channel_index out of bounds\t"));
	EXPECT_FALSE(map_sub.updated());
}

TEST_F(ParametersTest, RequestsForDroneCanNodesAreRelayedAndTheirAnswersComeFromTheNode)
{
	start(kSerial);
	vEDO::Subscription request_sub{ORB_ID(uavcan_parameter_request)};
	vEDO::Publication<uavcan_parameter_value_s> value_pub{ORB_ID(uavcan_parameter_value)};
	std::vector<uavcan_parameter_request_s> published;
	const auto collect = [&] {
		uavcan_parameter_request_s r;

		while (request_sub.update(&r)) {
			published.push_back(r);
		}

		return published.size();
	};
	const auto answer = [&](const uavcan_parameter_request_s &r, float value) {
		uavcan_parameter_value_s v{};
		v.timestamp = hrt_absolute_time();
		v.node_id = r.node_id;
		v.param_index = r.param_index;
		v.param_count = 40;
		strncpy(v.param_id, "ESC_RATE", sizeof(v.param_id));
		v.param_type = MAV_PARAM_TYPE_REAL32;
		v.real_value = value;
		value_pub.publish(v);
	};

	// A read for component 50 is not answered here; it goes to node 50, and the node's answer
	// comes back as a PARAM_VALUE from component 50.
	send_read("", 4, 50);
	ASSERT_TRUE(peer->until([&] { return collect() == 1; }));
	EXPECT_EQ(published[0].message_type, uavcan_parameter_request_s::MESSAGE_TYPE_PARAM_REQUEST_READ);
	EXPECT_EQ(published[0].node_id, 50);
	EXPECT_EQ(published[0].param_index, 4);
	size_t from = peer->mark();
	answer(published[0], 0.75f);
	const Received *relayed = value_named("ESC_RATE", &from);
	ASSERT_NE(relayed, nullptr);
	EXPECT_EQ(relayed->msg.sysid, 1);
	EXPECT_EQ(relayed->msg.compid, 50);
	EXPECT_FLOAT_EQ(value_of(relayed->msg).param_value, 0.75f);
	EXPECT_EQ(value_of(relayed->msg).param_index, 4);
	EXPECT_EQ(value_of(relayed->msg).param_count, 40);

	// Twelve reads: ten wait in the queue, one at a time goes out, each after the answer to the
	// one before; the last two were dropped.
	published.clear();

	for (int16_t i = 0; i < 12; i++) {
		send_read("", i, 51);
	}

	for (size_t n = 1; n <= 10; n++) {
		ASSERT_TRUE(peer->until([&] { return collect() >= n; })) << n;
		peer->listen(20);
		EXPECT_EQ(collect(), n) << "the next only after an answer";
		answer(published.back(), 1.0f);
	}

	peer->listen(1300);
	EXPECT_EQ(collect(), 10u);

	for (size_t i = 0; i < published.size(); i++) {
		EXPECT_EQ(published[i].param_index, static_cast<int16_t>(i));
		EXPECT_EQ(published[i].node_id, 51);
	}

	// A read nobody answers gives way to the next after the time limit.
	published.clear();
	send_read("", 1, 52);
	send_read("", 2, 52);
	ASSERT_TRUE(peer->until([&] { return collect() == 1; }));
	ASSERT_TRUE(peer->until([&] { return collect() == 2; }, 4000));
	// Timed by the requests' own stamps: the test may see the first one late on a busy host.
	EXPECT_GE(published[1].timestamp - published[0].timestamp, 950'000u);
	EXPECT_EQ(published[1].param_index, 2);
	answer(published[1], 2.0f);

	// Lists and sets go out at once; a set keeps its type.
	published.clear();
	send_list(0);
	send_set("ESC_RATE", MAV_PARAM_TYPE_REAL32, 3.5f, 0, 53);
	send_set("ESC_MODE", MAV_PARAM_TYPE_INT32, 0, -7, 53);
	send_list(101); // a camera: neither here nor on the bus
	ASSERT_TRUE(peer->until([&] { return collect() >= 3; }));
	peer->listen(200);
	ASSERT_EQ(collect(), 3u);
	EXPECT_EQ(published[0].message_type, uavcan_parameter_request_s::MESSAGE_TYPE_PARAM_REQUEST_LIST);
	EXPECT_EQ(published[0].node_id, 0);
	EXPECT_EQ(published[1].message_type, uavcan_parameter_request_s::MESSAGE_TYPE_PARAM_SET);
	EXPECT_EQ(published[1].param_type, MAV_PARAM_TYPE_REAL32);
	EXPECT_FLOAT_EQ(published[1].real_value, 3.5f);
	EXPECT_STREQ(published[1].param_id, "ESC_RATE");
	EXPECT_EQ(published[2].param_type, MAV_PARAM_TYPE_INT64);
	EXPECT_EQ(published[2].int_value, -7);
}

TEST_F(ParametersTest, TheListKeepsToItsBudget)
{
	// A serial link: at most 3 entries per 10-ms round.
	Peer &serial = start(kSerial);
	send_list();
	ASSERT_NE(value_named("_HASH_CHECK", nullptr), nullptr);
	const size_t start_count = serial.of(MAVLINK_MSG_ID_PARAM_VALUE).size();
	const uint64_t t0 = mavlink_test::now_ms();
	serial.listen(500);
	const size_t n = serial.of(MAVLINK_MSG_ID_PARAM_VALUE).size() - start_count;
	const uint64_t elapsed = mavlink_test::now_ms() - t0;
	EXPECT_LE(n, 3 * (elapsed / 10 + 2));
	EXPECT_GT(n, 20u);
	console.run("stop-all");

	// USB: at most 20 entries per round.
	{
		Peer &fast = start(kUsb);
		send_list();
		ASSERT_NE(value_named("_HASH_CHECK", nullptr), nullptr);
		const size_t first = fast.of(MAVLINK_MSG_ID_PARAM_VALUE).size();
		const uint64_t t1 = mavlink_test::now_ms();
		fast.listen(300);
		const size_t entries = fast.of(MAVLINK_MSG_ID_PARAM_VALUE).size() - first;
		EXPECT_LE(entries, 20 * ((mavlink_test::now_ms() - t1) / 10 + 2));
		EXPECT_GT(entries, 0u);
		console.run("stop-all");
	}

	// And a station that reads in fits: the list waits while the port has too
	// little room for an entry instead of sending into it (a frame that does not fit is dropped
	// and counted), and goes on when the station reads again. The station takes a few bytes at a
	// time, so the room left varies from fit to fit.
	Peer &usb = start(kUsb, "-m custom");
	Mavlink *link = Mavlink::get_instance_for_device(kUsb);
	ASSERT_NE(link, nullptr);
	// Only the list on the line: no heartbeat takes room behind its back.
	ASSERT_EQ(console.run(std::string("stream -d ") + kUsb + " -s HEARTBEAT -r 0"), 0);
	const uint16_t dropped_before = link->telemetry_status().tx_buffer_overruns;
	send_list();

	for (size_t fit = 0; fit < 6; fit++) {
		ASSERT_TRUE(vyr_test::wait_for([&] { return link->get_free_tx_buf() < 37; }));
		// A while with a full port: a list sending into it would drop entry after entry.
		vyr_test::wait_for([&] { return link->telemetry_status().tx_buffer_overruns - dropped_before >= 20; }, 200);
		uint8_t bytes[256];
		size_t to_read = 100 + 7 * fit;

		while (to_read > 0) {
			const ssize_t n = read(usb.fd(), bytes, to_read);
			to_read -= n > 0 ? static_cast<size_t>(n) : 0;
		}
	}

	read_until_quiet(500);
	// Bytes counted a little late by the host can cost a frame as a fit begins; a list sending
	// into the full port would drop twenty in each round.
	EXPECT_LE(link->telemetry_status().tx_buffer_overruns - dropped_before, 6);
	std::map<std::string, int> seen;

	for (const Received &r : usb.of(MAVLINK_MSG_ID_PARAM_VALUE)) {
		seen[name_of(value_of(r.msg))]++;
	}

	// The list went on to its end; the entries whose bytes the station read raw (about four in
	// each fit) are lost to it.
	EXPECT_GE(seen.size(), param_count_used() + 1 - 40);
	EXPECT_EQ(seen.count(param_name(param_for_used_index(param_count_used() - 1))), 1u);

	console.run("stop-all");

	// A LOW_BANDWIDTH link: one entry per 125 ms, and the streams held back meanwhile.
	Peer &slow = start(kSerial, "-m low_bandwidth -r 100000");
	(void)slow;
	send_list();
	size_t from = 0;
	std::vector<uint64_t> at_ms;

	for (int i = -1; i < 5; i++) {
		const Received *r = value_named(i < 0 ? "_HASH_CHECK" : param_name(param_for_used_index(i)), &from, 3000);
		ASSERT_NE(r, nullptr) << i;
		at_ms.push_back(r->at_ms);
	}

	EXPECT_GE(at_ms.back() - at_ms.front(), 5 * 125 - 60);
	EXPECT_TRUE(peer->until([&] { return Mavlink::get_instance_for_device(kSerial)->get_rate_mult() <= 0.25f; }));
}

} // namespace
