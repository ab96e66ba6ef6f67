// The parameters of other nodes through the DroneCAN node, on the test clock with library nodes
// as peers: the shell's `param list/get/set/save` and `reset`, the forwarding between the
// ground station's topics and the nodes (counts, reads, lists over all nodes, sets), and the
// storage command that saves (or erases) and restarts the nodes that need it.
#include "uavcan_test_support.hpp"

#include <vEDO/Publication.hpp>
#include <vEDO/topics/uavcan_parameter_request.h>
#include <vEDO/topics/uavcan_parameter_value.h>
#include <vEDO/topics/vehicle_command.h>
#include <vEDO/topics/vehicle_command_ack.h>

#include <support/platform_environment.h>
#include <support/topic_watch.h>

#include <math.h>
#include <string.h>

VYR_TEST_PLATFORM_ENVIRONMENT(1'000'000, true);

namespace
{

using namespace uavcan_node_test;

constexpr uint8_t kOwnId = 5;

// The parameters of the test peripheral: A int 0..100, B real -10..10, C bool, D string.
std::vector<Peer::Param> four_params()
{
	NumericValue real_min;
	real_min.union_tag = NumericValue::Tag::real_value;
	real_min.real_value = -10.F;
	NumericValue real_max = real_min;
	real_max.real_value = 10.F;
	return {
		{"A", integer_value(42), integer_bound(0), integer_bound(100)},
		{"B", real_value(1.5F), real_min, real_max},
		{"C", boolean_value(true), {}, {}},
		{"D", string_value("txt"), {}, {}},
	};
}

std::vector<Peer::Param> two_params(int64_t first)
{
	return {
		{"X", integer_value(first), integer_bound(-1000), integer_bound(1000)},
		{"Y", real_value(0.25F), {}, {}},
	};
}

class UavcanParamsTest : public NodeFixture
{
protected:
	void SetUp() override
	{
		NodeFixture::SetUp();
		// A new node reads the last record of each topic: make it one that asks for nothing.
		request(kRead, 200, 0);
		vehicle_command_s cmd{};
		cmd.command = vehicle_command_s::VEHICLE_CMD_CUSTOM_0;
		_command_pub.publish(cmd);
	}

	// A peripheral that answers everything, heard by the node (so it is active).
	Peer &add_node(uint8_t id, std::vector<Peer::Param> params)
	{
		Peer &p = add_peer(id);
		p.serve_node_info();
		p.serve_params(std::move(params));
		p.serve_storage();
		p.start_status();
		return p;
	}

	void request(uint8_t message_type, uint8_t node_id, int16_t index, const char *name = "", uint8_t type = 0,
		     int64_t int_value = 0, float real = 0.F)
	{
		uavcan_parameter_request_s r{};
		r.timestamp = hrt_absolute_time();
		r.message_type = message_type;
		r.node_id = node_id;
		r.param_index = index;
		strncpy(r.param_id, name, sizeof(r.param_id) - 1);
		r.param_type = type;
		r.int_value = int_value;
		r.real_value = real;
		_request_pub.publish(r);
	}

	void storage_command(float param1)
	{
		vehicle_command_s cmd{};
		cmd.timestamp = hrt_absolute_time();
		cmd.command = vehicle_command_s::VEHICLE_CMD_PREFLIGHT_STORAGE;
		cmd.param1 = param1;
		cmd.source_system = 255;
		cmd.source_component = 190;
		_command_pub.publish(cmd);
	}

	static constexpr uint8_t kRead = uavcan_parameter_request_s::MESSAGE_TYPE_PARAM_REQUEST_READ;
	static constexpr uint8_t kList = uavcan_parameter_request_s::MESSAGE_TYPE_PARAM_REQUEST_LIST;
	static constexpr uint8_t kSet = uavcan_parameter_request_s::MESSAGE_TYPE_PARAM_SET;

	vEDO::Publication<uavcan_parameter_request_s> _request_pub{ORB_ID(uavcan_parameter_request)};
	vEDO::Publication<vehicle_command_s> _command_pub{ORB_ID(vehicle_command)};
};

struct Answer {
	uint8_t node_id;
	std::string name;
	int16_t index;
	uint16_t count;
	uint8_t type;
	int64_t int_value;
	float real_value;

	bool operator==(const Answer &o) const
	{
		return node_id == o.node_id && name == o.name && index == o.index && count == o.count && type == o.type
		       && int_value == o.int_value && real_value == o.real_value;
	}
};

std::ostream &operator<<(std::ostream &os, const Answer &a)
{
	return os << "{node " << int(a.node_id) << " " << a.name << " index " << a.index << " count " << a.count << " type "
	       << int(a.type) << " " << a.int_value << " " << a.real_value << "}";
}

std::vector<Answer> answers(vyr_test::TopicRecorder<uavcan_parameter_value_s> &recorder)
{
	std::vector<Answer> out;

	for (const uavcan_parameter_value_s &v : recorder.take()) {
		out.push_back({v.node_id, v.param_id, v.param_index, v.param_count, v.param_type, v.int_value, v.real_value});
	}

	return out;
}

TEST_F(UavcanParamsTest, ShellListsAndGetsTheParametersOfANode)
{
	add_node(10, four_params());
	start_node(kOwnId);

	vyr_test::CommandResult r = command_on_bus("param list 10");
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, "name: A 42\nname: B 1.5000\nname: C 1\nname: D 'txt'\n");

	r = command_on_bus("param get 10 A");
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, "name: A 42\n");

	r = command_on_bus("param get 10 Q");
	EXPECT_EQ(r.status, -1);
	EXPECT_EQ(r.out, "Failed to get param: Q\n");

	// A node that does not answer GetSet.
	Peer &mute = add_peer(11);
	mute.start_status();
	r = command_on_bus("param list 11");
	EXPECT_EQ(r.status, -1);
	EXPECT_EQ(r.out, "Failed to get param: -1\n");
	r = command_on_bus("param get 11 A");
	EXPECT_EQ(r.status, -1);
	EXPECT_EQ(r.out, "Failed to get param: A\n");
}

TEST_F(UavcanParamsTest, ShellSetChecksTheBoundsThenSetsSavesAndRestarts)
{
	Peer &peer = add_node(10, four_params());
	start_node(kOwnId);

	struct Row {
		const char *words;
		int status;
		const char *out;
		const char *name;     // the parameter that must (or must not) be set
		Value value;          // its value afterwards
		bool sent;
	};
	const Row rows[] = {
		{"param set 10 A 200", -1, "Invalid value for: A must be between 0 and 100\n", "A", integer_value(42), false},
		{"param set 10 A -1", -1, "Invalid value for: A must be between 0 and 100\n", "A", integer_value(42), false},
		{"param set 10 B 10.5", -1, "Invalid value for: B must be between -10.0000 and 10.0000\n", "B", real_value(1.5F), false},
		{"param set 10 A 7x", -1, "Invalid value for: A must be between 0 and 100\n", "A", integer_value(42), false},
		{"param set 10 A abc", -1, "Invalid value for: A must be between 0 and 100\n", "A", integer_value(42), false},
		{"param set 10 B nan", -1, "Invalid value for: B must be between -10.0000 and 10.0000\n", "B", real_value(1.5F), false},
		{"param set 10 B 1.5.5", -1, "Invalid value for: B must be between -10.0000 and 10.0000\n", "B", real_value(1.5F), false},
		{"param set 10 C yes", -1, "Invalid value for: C must be 0, 1, true or false\n", "C", boolean_value(true), false},
		{"param set 10 Q 1", -1, "Failed to retrieve param: Q\n", "A", integer_value(42), false},
		{"param set 10 A 7", 0, "", "A", integer_value(7), true},
		{"param set 10 B -2.5", 0, "", "B", real_value(-2.5F), true},
		{"param set 10 C false", 0, "", "C", boolean_value(false), true},
		{"param set 10 C t", 0, "", "C", boolean_value(true), true},
		{"param set 10 D new", 0, "", "D", string_value("new"), true},
	};

	for (const Row &row : rows) {
		SCOPED_TRACE(row.words);
		peer.sets.clear();
		peer.events.clear();
		const vyr_test::CommandResult r = command_on_bus(row.words);
		EXPECT_EQ(r.status, row.status);
		EXPECT_EQ(r.out, row.out);

		for (const Peer::Param &p : peer.params) {
			if (p.name == row.name) {
				EXPECT_TRUE(p.value == row.value);
			}
		}

		if (row.sent) {
			EXPECT_EQ(peer.sets, std::vector<std::string> {row.name});
			// Then saved, and restarted once the save succeeded.
			step(100000);
			EXPECT_EQ(peer.events, (std::vector<std::string> {"opcode0", "restart"}));

		} else {
			EXPECT_TRUE(peer.sets.empty());
			EXPECT_TRUE(peer.events.empty());
		}
	}
}

TEST_F(UavcanParamsTest, ShellSaveAndResetSucceedOnlyWhenTheNodeAnswersOk)
{
	Peer &peer = add_node(10, four_params());
	start_node(kOwnId);

	vyr_test::CommandResult r = command_on_bus("param save 10");
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, "");
	step(100000);
	EXPECT_EQ(peer.events, (std::vector<std::string> {"opcode0", "restart"}));

	peer.events.clear();
	r = command_on_bus("reset 10");
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(peer.events, std::vector<std::string> {"restart"});

	// Answers that are not ok.
	peer.stop_serving_storage();
	peer.serve_storage(false, false);
	r = command_on_bus("param save 10");
	EXPECT_EQ(r.status, -1);
	EXPECT_EQ(r.out, "Failed to save parameters: 0\n");
	r = command_on_bus("reset 10");
	EXPECT_EQ(r.status, -1);
	EXPECT_EQ(r.out, "Failed to reset node: 10\n");

	// No answer at all: the calls time out.
	peer.stop_serving_storage();
	peer.events.clear();
	r = command_on_bus("param save 10");
	EXPECT_EQ(r.status, -1);
	EXPECT_EQ(r.out, "Failed to save parameters: 0\n");
	r = command_on_bus("reset 10");
	EXPECT_EQ(r.status, -1);
	EXPECT_EQ(r.out, "Failed to reset node: 10\n");
	EXPECT_TRUE(peer.events.empty());
}

TEST_F(UavcanParamsTest, AForwardedReadCountsTheNodeFirstAndIsThenAnswered)
{
	Peer &peer = add_node(10, four_params());
	start_node(kOwnId);
	vyr_test::TopicRecorder<uavcan_parameter_value_s> recorder{ORB_ID(uavcan_parameter_value)};

	// The node has no count yet: the count runs (indexes 0..4, the last answer without a name),
	// then the read is carried out.
	request(kRead, 10, 1);
	step(200000);
	EXPECT_EQ(peer.getset_requests, 6u);
	EXPECT_EQ(answers(recorder), std::vector<Answer> {(Answer{10, "B", 1, 4, 9, 0, 1.5F})});

	// Counted: the next read goes straight to the node; a read by name is answered with index
	// -1, which the ground station's side matches.
	request(kRead, 10, 0);
	step(50000);
	EXPECT_EQ(peer.getset_requests, 7u);
	request(kRead, 10, -1, "C");
	step(50000);
	request(kRead, 10, 3);
	step(50000);
	EXPECT_EQ(answers(recorder), (std::vector<Answer> {
		{10, "A", 0, 4, 8, 42, 0.F},
		{10, "C", -1, 4, 1, 1, 0.F},
		{10, "D", 3, 4, 0, 0, 0.F},
	}));

	// A node id above 127 is dropped; node 0 with a read asks nobody.
	const unsigned before = peer.getset_requests;
	request(kRead, 200, 0);
	step(50000);
	request(kRead, 0, 0);
	step(50000);
	EXPECT_EQ(peer.getset_requests, before);
	EXPECT_TRUE(answers(recorder).empty());
}

TEST_F(UavcanParamsTest, AListOfAllNodesWalksTheActiveNodesInOrderOneRequestAtATime)
{
	add_node(12, two_params(3));
	add_node(10, four_params());
	Peer &mute = add_peer(11); // heard, but its count fails
	mute.serve_node_info();
	mute.start_status();
	add_node(13, two_params(-7));
	start_node(kOwnId);
	step(1200000); // every node heard
	vyr_test::TopicRecorder<uavcan_parameter_value_s> recorder{ORB_ID(uavcan_parameter_value)};

	request(kList, 0, -1);

	// While the mute node's count waits for its time-out, nobody else is asked anything.
	ASSERT_TRUE(step_until([&] { return _peers[1]->getset_requests >= 9; }, 500000));
	const unsigned node12_before = _peers[0]->getset_requests;
	step(800000);
	EXPECT_EQ(_peers[0]->getset_requests, node12_before) << "one GetSet outstanding at a time";

	step(2000000);
	EXPECT_EQ(answers(recorder), (std::vector<Answer> {
		{10, "A", 0, 4, 8, 42, 0.F},
		{10, "B", 1, 4, 9, 0, 1.5F},
		{10, "C", 2, 4, 1, 1, 0.F},
		{10, "D", 3, 4, 0, 0, 0.F},
		{12, "X", 0, 2, 8, 3, 0.F},
		{12, "Y", 1, 2, 9, 0, 0.25F},
		{13, "X", 0, 2, 8, -7, 0.F},
		{13, "Y", 1, 2, 9, 0, 0.25F},
	}));

	// A list of one (counted) node.
	request(kList, 13, -1);
	step(100000);
	EXPECT_EQ(answers(recorder), (std::vector<Answer> {
		{13, "X", 0, 2, 8, -7, 0.F},
		{13, "Y", 1, 2, 9, 0, 0.25F},
	}));
}

TEST_F(UavcanParamsTest, SetsMarkNodesDirtyAndTheStorageCommandSavesAndRestartsThemInTurn)
{
	Peer &a = add_node(10, four_params());
	Peer &b = add_node(11, two_params(1));
	Peer &c = add_node(12, two_params(2));
	start_node(kOwnId);
	step(200000);
	vyr_test::TopicRecorder<uavcan_parameter_value_s> values{ORB_ID(uavcan_parameter_value)};
	vyr_test::TopicRecorder<vehicle_command_ack_s> acks{ORB_ID(vehicle_command_ack)};

	// Count both nodes, then set by name: real, boolean and integer types.
	request(kRead, 10, 0);
	step(200000);
	request(kRead, 11, 0);
	step(200000);
	(void)values.take();
	request(kSet, 10, -1, "B", 9, 0, 3.25F);
	step(50000);
	request(kSet, 10, -1, "C", 1, 0x100, 0.F);
	step(50000);
	request(kSet, 11, -1, "X", 8, -5, 0.F);
	step(50000);

	EXPECT_TRUE(a.params[1].value == real_value(3.25F));
	EXPECT_TRUE(a.params[2].value == boolean_value(false)) << "the low byte of the integer";
	EXPECT_TRUE(b.params[0].value == integer_value(-5));
	EXPECT_EQ(answers(values), (std::vector<Answer> {
		{10, "B", -1, 4, 9, 0, 3.25F},
		{10, "C", -1, 4, 1, 0, 0.F},
		{11, "X", -1, 2, 8, -5, 0.F},
	}));

	// Nothing dirty asked nothing: param1 0 and 3 are acknowledged and do nothing else.
	for (float param1 : {0.F, 3.F, NAN}) {
		SCOPED_TRACE(param1);
		storage_command(param1);
		step(100000);
		const std::vector<vehicle_command_ack_s> got = acks.take();
		ASSERT_EQ(got.size(), 1u);
		EXPECT_EQ(got[0].command, vehicle_command_s::VEHICLE_CMD_PREFLIGHT_STORAGE);
		EXPECT_EQ(got[0].result, vehicle_command_ack_s::VEHICLE_CMD_RESULT_ACCEPTED);
		EXPECT_EQ(got[0].target_system, 255);
		EXPECT_EQ(got[0].target_component, 190);
		EXPECT_TRUE(a.events.empty() && b.events.empty() && c.events.empty());
	}

	// Save: acknowledged at once, then each dirty node saved and restarted, one after the other.
	storage_command(1.F);
	step(3000);
	EXPECT_EQ(acks.take().size(), 1u);
	step(200000);
	EXPECT_EQ(a.events, (std::vector<std::string> {"opcode0", "restart"}));
	EXPECT_EQ(b.events, (std::vector<std::string> {"opcode0", "restart"}));
	EXPECT_TRUE(c.events.empty());

	// Each good restart cleared its node's bit: a second save asks nobody.
	a.events.clear();
	b.events.clear();
	storage_command(1.F);
	step(200000);
	EXPECT_TRUE(a.events.empty() && b.events.empty());

	// A node whose save is rejected is not restarted and stays dirty; the chain goes on.
	request(kSet, 10, 0, "", 8, 50);
	step(50000);
	request(kSet, 11, 0, "", 8, 51);
	step(50000);
	a.stop_serving_storage();
	a.serve_storage(false);
	storage_command(1.F);
	step(200000);
	EXPECT_EQ(a.events, std::vector<std::string> {"opcode0"});
	EXPECT_EQ(b.events, (std::vector<std::string> {"opcode0", "restart"}));
	a.events.clear();
	b.events.clear();
	storage_command(1.F);
	step(200000);
	EXPECT_EQ(a.events, std::vector<std::string> {"opcode0"});
	EXPECT_TRUE(b.events.empty());

	// Erase: every active node, counted or not, gets the erase opcode and a restart.
	a.stop_serving_storage();
	a.serve_storage();
	a.events.clear();
	storage_command(2.F);
	step(300000);
	EXPECT_EQ(a.events, (std::vector<std::string> {"opcode1", "restart"}));
	EXPECT_EQ(b.events, (std::vector<std::string> {"opcode1", "restart"}));
	EXPECT_EQ(c.events, (std::vector<std::string> {"opcode1", "restart"}));
}

} // namespace
