// The mission protocol of links started with `mavlink start` on serial ports of the host's model,
// driven from the other end of the port by a ground station (255/190) on the real clock, with the
// mission record store in memory: uploads and downloads of the mission, fence and rally points,
// refusals, the one upload of the system, repeats and timeouts, clearing, the current item and the
// progress reports. The store and the active set live as long as the program: each test works
// relative to the set it finds.
#include "mavlink_test_peer.h"

#include "mavlink_mission.h"

#include <support/wait_for.h>
#include <vEDO/Publication.hpp>
#include <vEDO/Subscription.hpp>
#include <vEDO/topics/mission.h>
#include <vEDO/topics/mission_result.h>
#include <vEDO/topics/vehicle_status.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace
{

using mavlink_test::frame;
using mavlink_test::LinkConsole;
using mavlink_test::Peer;
using mavlink_test::Received;


using mavlink_test::kPort;
using mavlink_test::kPort2;
constexpr uint8_t kMission = MAV_MISSION_TYPE_MISSION;
constexpr uint8_t kFence = MAV_MISSION_TYPE_FENCE;
constexpr uint8_t kRally = MAV_MISSION_TYPE_RALLY;

mavlink_mission_item_int_t item_int(uint16_t seq, uint16_t command, uint8_t frame, int32_t x, int32_t y, float z,
				    float param1 = 0, uint8_t mission_type = kMission)
{
	mavlink_mission_item_int_t m{};
	m.target_system = 1;
	m.target_component = 1;
	m.seq = seq;
	m.command = command;
	m.frame = frame;
	m.autocontinue = 1;
	m.param1 = param1;
	m.x = x;
	m.y = y;
	m.z = z;
	m.mission_type = mission_type;
	return m;
}

// Takeoff, two waypoints and a landing 10 m above home (opaque id 1,136,608,956).
std::vector<mavlink_mission_item_int_t> four_item_mission()
{
	return {
		item_int(0, MAV_CMD_NAV_TAKEOFF, MAV_FRAME_GLOBAL_RELATIVE_ALT_INT, 465000000, 66000000, 10),
		item_int(1, MAV_CMD_NAV_WAYPOINT, MAV_FRAME_GLOBAL_RELATIVE_ALT_INT, 465009000, 66000000, 10),
		item_int(2, MAV_CMD_NAV_WAYPOINT, MAV_FRAME_GLOBAL_RELATIVE_ALT_INT, 465009000, 66013000, 10),
		item_int(3, MAV_CMD_NAV_LAND, MAV_FRAME_GLOBAL_RELATIVE_ALT_INT, 465000000, 66000000, 0),
	};
}
constexpr uint32_t kFourItemId = 1136608956u;

// An inclusion polygon of four corners (opaque id 2,459,875,013).
std::vector<mavlink_mission_item_int_t> square_fence()
{
	const int32_t corners[4][2] = {{464990000, 65990000}, {465020000, 65990000}, {465020000, 66030000}, {464990000, 66030000}};
	std::vector<mavlink_mission_item_int_t> out;

	for (uint16_t i = 0; i < 4; i++) {
		out.push_back(item_int(i, MAV_CMD_NAV_FENCE_POLYGON_VERTEX_INCLUSION, MAV_FRAME_GLOBAL_INT, corners[i][0],
				       corners[i][1], 0, 4, kFence));
	}

	return out;
}
constexpr uint32_t kSquareFenceId = 2459875013u;

// A mission of n waypoints whose altitude carries `tag`, so different tags give different ids.
std::vector<mavlink_mission_item_int_t> waypoints(uint16_t n, float tag)
{
	std::vector<mavlink_mission_item_int_t> out;

	for (uint16_t i = 0; i < n; i++) {
		out.push_back(item_int(i, MAV_CMD_NAV_WAYPOINT, MAV_FRAME_GLOBAL_RELATIVE_ALT_INT, 465000000 + i * 100, 66000000,
				       tag));
	}

	return out;
}

// A ground station on one port.
class Gcs
{
public:
	Gcs(const char *port, uint8_t sysid = 255, uint8_t compid = 190) :
		peer(mavlink_test::g_root + port), _sysid(sysid), _compid(compid) {}

	template<class T>
	void send(uint32_t msgid, void (*pack)(const T *, uint8_t *), const T &m)
	{
		ASSERT_TRUE(peer.send(frame(msgid, pack, m, _sysid, _compid, _seq++)));
	}

	void count(uint16_t n, uint8_t type = kMission)
	{
		mavlink_mission_count_t m{};
		m.target_system = 1;
		m.target_component = 1;
		m.count = n;
		m.mission_type = type;
		send(MAVLINK_MSG_ID_MISSION_COUNT, mavlink_msg_mission_count_pack_payload, m);
	}

	void item(const mavlink_mission_item_int_t &m) { send(MAVLINK_MSG_ID_MISSION_ITEM_INT, mavlink_msg_mission_item_int_pack_payload, m); }

	void item_float(const mavlink_mission_item_t &m) { send(MAVLINK_MSG_ID_MISSION_ITEM, mavlink_msg_mission_item_pack_payload, m); }

	void ack(uint8_t type, uint8_t mission_type = kMission)
	{
		mavlink_mission_ack_t m{};
		m.target_system = 1;
		m.target_component = 1;
		m.type = type;
		m.mission_type = mission_type;
		send(MAVLINK_MSG_ID_MISSION_ACK, mavlink_msg_mission_ack_pack_payload, m);
	}

	void request_list(uint8_t type = kMission)
	{
		mavlink_mission_request_list_t m{};
		m.target_system = 1;
		m.target_component = 1;
		m.mission_type = type;
		send(MAVLINK_MSG_ID_MISSION_REQUEST_LIST, mavlink_msg_mission_request_list_pack_payload, m);
	}

	void request(uint16_t seq, uint8_t type = kMission)
	{
		mavlink_mission_request_int_t m{};
		m.target_system = 1;
		m.target_component = 1;
		m.seq = seq;
		m.mission_type = type;
		send(MAVLINK_MSG_ID_MISSION_REQUEST_INT, mavlink_msg_mission_request_int_pack_payload, m);
	}

	void clear_all(uint8_t type)
	{
		mavlink_mission_clear_all_t m{};
		m.target_system = 1;
		m.target_component = 1;
		m.mission_type = type;
		send(MAVLINK_MSG_ID_MISSION_CLEAR_ALL, mavlink_msg_mission_clear_all_pack_payload, m);
	}

	void set_current(uint16_t seq)
	{
		mavlink_mission_set_current_t m{};
		m.target_system = 1;
		m.target_component = 1;
		m.seq = seq;
		send(MAVLINK_MSG_ID_MISSION_SET_CURRENT, mavlink_msg_mission_set_current_pack_payload, m);
	}

	// The next message of the id addressed to this station (from the log position `from`).
	template<class T>
	std::optional<T> next(uint32_t msgid, void (*decode)(const mavlink_message_t *, T *), int timeout_ms = 5000)
	{
		const Received *r = peer.wait_for([&](const mavlink_message_t &m) {
			if (m.msgid != msgid) {
				return false;
			}

			uint8_t ts = 0, tc = 0;
			mavlink_msg_get_targets(&m, &ts, &tc);
			return ts == _sysid && tc == _compid;
		}, timeout_ms, &from);

		if (r == nullptr) {
			return std::nullopt;
		}

		T out{};
		decode(&r->msg, &out);
		return out;
	}

	std::optional<mavlink_mission_ack_t> next_ack(int timeout_ms = 5000)
	{
		return next(MAVLINK_MSG_ID_MISSION_ACK, mavlink_msg_mission_ack_decode, timeout_ms);
	}

	std::optional<mavlink_mission_request_int_t> next_request_int(int timeout_ms = 5000)
	{
		return next(MAVLINK_MSG_ID_MISSION_REQUEST_INT, mavlink_msg_mission_request_int_decode, timeout_ms);
	}

	// The next request for item seq (repeats of earlier requests are passed over).
	const Received *request_for(uint16_t seq, bool int_variant = true, int timeout_ms = 5000)
	{
		const uint32_t id = int_variant ? MAVLINK_MSG_ID_MISSION_REQUEST_INT : MAVLINK_MSG_ID_MISSION_REQUEST;
		return peer.wait_for([&](const mavlink_message_t &m) {
			uint8_t ts = 0, tc = 0;
			mavlink_msg_get_targets(&m, &ts, &tc);
			// Both variants carry seq at the same place.
			mavlink_mission_request_int_t r{};
			return m.msgid == id && ts == _sysid && tc == _compid
			       && (mavlink_msg_mission_request_int_decode(&m, &r), r.seq == seq);
		}, timeout_ms, &from);
	}

	// A whole upload of the _INT variant; the seqs requested go to `requested`. The final
	// acknowledgement, or none when the vehicle stopped asking.
	std::optional<mavlink_mission_ack_t> upload(const std::vector<mavlink_mission_item_int_t> &items, uint8_t type,
			std::vector<uint16_t> *requested = nullptr)
	{
		count(static_cast<uint16_t>(items.size()), type);

		for (;;) {
			const Received *r = peer.wait_for([&](const mavlink_message_t &m) {
				return m.msgid == MAVLINK_MSG_ID_MISSION_REQUEST_INT || m.msgid == MAVLINK_MSG_ID_MISSION_ACK;
			}, 5000, &from);

			if (r == nullptr) {
				return std::nullopt;
			}

			if (r->msg.msgid == MAVLINK_MSG_ID_MISSION_ACK) {
				mavlink_mission_ack_t a;
				mavlink_msg_mission_ack_decode(&r->msg, &a);
				return a;
			}

			mavlink_mission_request_int_t req;
			mavlink_msg_mission_request_int_decode(&r->msg, &req);

			if (requested) {
				requested->push_back(req.seq);
			}

			EXPECT_EQ(req.mission_type, type);

			if (req.seq >= items.size()) {
				ADD_FAILURE() << "request for " << req.seq;
				return std::nullopt;
			}

			mavlink_mission_item_int_t m = items[req.seq];
			m.mission_type = type;
			item(m);
		}
	}

	// A whole download of the _INT variant: the count's opaque id and the items.
	bool download(uint8_t type, uint32_t &opaque_id, std::vector<mavlink_mission_item_int_t> &items)
	{
		request_list(type);
		const auto c = next(MAVLINK_MSG_ID_MISSION_COUNT, mavlink_msg_mission_count_decode);

		if (!c || c->mission_type != type) {
			return false;
		}

		opaque_id = c->opaque_id;
		items.clear();

		for (uint16_t i = 0; i < c->count; i++) {
			request(i, type);
			const auto it = next(MAVLINK_MSG_ID_MISSION_ITEM_INT, mavlink_msg_mission_item_int_decode);

			if (!it || it->seq != i) {
				return false;
			}

			items.push_back(*it);
		}

		ack(MAV_MISSION_ACCEPTED, type);
		return true;
	}

	Peer peer;
	size_t from{0};

private:
	uint8_t _sysid;
	uint8_t _compid;
	uint8_t _seq{0};
};

class MissionTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		ASSERT_EQ(vyr_serial_port_create(kPort), 0);
		ASSERT_EQ(vyr_serial_port_create(kPort2), 0);
		ASSERT_EQ(console.run(std::string("start -d ") + kPort + " -m onboard -r 100000"), 0) << console.text();
		gcs = std::make_unique<Gcs>(kPort);
	}

	void TearDown() override
	{
		console.run("stop-all");
		gcs.reset();
		vyr_serial_port_remove(kPort);
		vyr_serial_port_remove(kPort2);
	}

	// The active set as last announced (zero before any announcement).
	static mission_s announced()
	{
		vEDO::SubscriptionData<mission_s> sub{ORB_ID(mission)};
		return sub.get();
	}

	// Waits for an announcement that satisfies pred, reading the station's port meanwhile.
	bool wait_announced(const std::function<bool(const mission_s &)> &pred, int timeout_ms = 5000)
	{
		return gcs->peer.until([&] { return pred(announced()); }, timeout_ms);
	}

	// Waits for a line of the links' output, reading the station's port meanwhile.
	bool logged(const std::string &needle)
	{
		return gcs->peer.until([&] { return console.text().find(needle) != std::string::npos; });
	}

	LinkConsole console;
	std::unique_ptr<Gcs> gcs;
};

// Fence items are stored without their autocontinue flag.
void expect_same_items(const std::vector<mavlink_mission_item_int_t> &sent,
		       const std::vector<mavlink_mission_item_int_t> &got, bool with_autocontinue = true)
{
	ASSERT_EQ(got.size(), sent.size());

	for (size_t i = 0; i < sent.size(); i++) {
		SCOPED_TRACE(i);
		EXPECT_EQ(got[i].command, sent[i].command);
		EXPECT_EQ(got[i].frame, sent[i].frame);
		EXPECT_EQ(got[i].x, sent[i].x);
		EXPECT_EQ(got[i].y, sent[i].y);
		EXPECT_EQ(got[i].z, sent[i].z);
		EXPECT_EQ(got[i].param1, sent[i].param1);
		if (with_autocontinue) {
			EXPECT_EQ(got[i].autocontinue, sent[i].autocontinue);
		}

		EXPECT_EQ(got[i].mission_type, sent[i].mission_type);
	}
}

TEST_F(MissionTest, UploadSwitchesToTheOtherAreaAnnouncesItAndDownloadsTheSameItems)
{
	// Start from a mission of other items, so the four items are new.
	ASSERT_TRUE(gcs->upload(waypoints(2, 77), kMission));
	const mission_s before = announced();

	std::vector<uint16_t> requested;
	const auto ack = gcs->upload(four_item_mission(), kMission, &requested);
	ASSERT_TRUE(ack);
	EXPECT_EQ(ack->type, MAV_MISSION_ACCEPTED);
	EXPECT_EQ(ack->opaque_id, kFourItemId);
	EXPECT_EQ(ack->mission_type, kMission);
	EXPECT_EQ(requested, (std::vector<uint16_t> {0, 1, 2, 3}));

	ASSERT_TRUE(wait_announced([](const mission_s &m) { return m.mission_id == kFourItemId; }));
	const mission_s after = announced();
	EXPECT_EQ(after.count, 4);
	EXPECT_EQ(after.mission_dataman_id, MavlinkMissionManager::other_area(kMission,
		  static_cast<dm_item_t>(before.mission_dataman_id)));
	EXPECT_EQ(after.land_start_index, 3) << "the landing starts at the land item";
	EXPECT_EQ(after.land_index, 3);
	EXPECT_EQ(after.current_seq, -1) << "no item was flagged current";

	uint32_t id = 0;
	std::vector<mavlink_mission_item_int_t> items;
	ASSERT_TRUE(gcs->download(kMission, id, items));
	EXPECT_EQ(id, kFourItemId);
	expect_same_items(four_item_mission(), items);

	// The same mission again: the same id, nothing announced.
	vEDO::Subscription mission_sub{ORB_ID(mission)};
	mission_s unused;

	while (mission_sub.update(&unused)) {}

	const auto again = gcs->upload(four_item_mission(), kMission);
	ASSERT_TRUE(again);
	EXPECT_EQ(again->type, MAV_MISSION_ACCEPTED);
	EXPECT_EQ(again->opaque_id, kFourItemId);
	gcs->peer.listen(200);
	EXPECT_FALSE(mission_sub.updated());
	EXPECT_EQ(announced().mission_dataman_id, after.mission_dataman_id);

	// The last item repeated after the end (the acknowledgement got lost): accepted again.
	gcs->item(four_item_mission()[3]);
	const auto repeated = gcs->next_ack();
	ASSERT_TRUE(repeated);
	EXPECT_EQ(repeated->type, MAV_MISSION_ACCEPTED);
	EXPECT_EQ(repeated->opaque_id, kFourItemId);

	// An earlier item again (a copy the station sent late): the upload stands, accepted again.
	gcs->item(four_item_mission()[1]);
	const auto late = gcs->next_ack();
	ASSERT_TRUE(late);
	EXPECT_EQ(late->type, MAV_MISSION_ACCEPTED);
	EXPECT_EQ(late->opaque_id, kFourItemId);

	// An item no upload had is refused.
	mavlink_mission_item_int_t beyond = four_item_mission()[3];
	beyond.seq = 4;
	gcs->item(beyond);
	const auto stray = gcs->next_ack();
	ASSERT_TRUE(stray);
	EXPECT_EQ(stray->type, MAV_MISSION_ERROR);
	EXPECT_TRUE(logged("IGN MISSION_ITEM: No transfer\t"));
}

TEST_F(MissionTest, AStationWithoutTheIntVariantUploadsInFloats)
{
	gcs->count(4);
	const auto first = gcs->next_request_int();
	ASSERT_TRUE(first);
	EXPECT_EQ(first->seq, 0);
	gcs->ack(MAV_MISSION_UNSUPPORTED);

	const double coords[4][2] = {{46.5, 6.6}, {46.5009, 6.6}, {46.5009, 6.6013}, {46.5, 6.6}};
	const uint16_t commands[4] = {MAV_CMD_NAV_TAKEOFF, MAV_CMD_NAV_WAYPOINT, MAV_CMD_NAV_WAYPOINT, MAV_CMD_NAV_LAND};
	std::optional<mavlink_mission_ack_t> ack;

	for (uint16_t i = 0; i < 4; i++) {
		ASSERT_NE(gcs->request_for(i, false), nullptr) << "a MISSION_REQUEST for " << i;
		mavlink_mission_item_t m{};
		m.target_system = 1;
		m.target_component = 1;
		m.seq = i;
		m.command = commands[i];
		m.frame = MAV_FRAME_GLOBAL_RELATIVE_ALT;
		m.autocontinue = 1;
		m.x = static_cast<float>(coords[i][0]);
		m.y = static_cast<float>(coords[i][1]);
		m.z = i == 3 ? 0 : 10;
		gcs->item_float(m);
	}

	ack = gcs->next_ack();
	ASSERT_TRUE(ack);
	EXPECT_EQ(ack->type, MAV_MISSION_ACCEPTED);
	EXPECT_EQ(ack->opaque_id, 2657660486u);
	EXPECT_TRUE(wait_announced([](const mission_s &m) { return m.mission_id == 2657660486u && m.count == 4; }));
}

TEST_F(MissionTest, RefusedUploadsEndAndLeaveTheActiveSetAlone)
{
	ASSERT_TRUE(gcs->upload(waypoints(3, 5), kMission));
	ASSERT_TRUE(wait_announced([](const mission_s &m) { return m.count == 3; }));
	const mission_s active = announced();

	struct Case {
		const char *name;
		uint8_t type;
		std::vector<mavlink_mission_item_int_t> items;
		size_t refused; // the item the upload ends at
		uint8_t result;
	};
	std::vector<mavlink_mission_item_int_t> two_vertices = square_fence();
	two_vertices[1].param1 = 2;
	std::vector<mavlink_mission_item_int_t> body = waypoints(3, 6);
	body[1].frame = MAV_FRAME_BODY_NED;
	std::vector<mavlink_mission_item_int_t> fence_in_mission = waypoints(2, 6);
	fence_in_mission[1].command = MAV_CMD_NAV_FENCE_CIRCLE_INCLUSION;
	std::vector<mavlink_mission_item_int_t> unknown = waypoints(2, 6);
	unknown[0].command = 31000;
	// Items that are no place on the earth or lack a number: refused naming the field.
	std::vector<mavlink_mission_item_int_t> north_of_the_pole = waypoints(3, 6);
	north_of_the_pole[1].x = 910000000;
	std::vector<mavlink_mission_item_int_t> too_high = waypoints(3, 6);
	too_high[2].z = 1e9f;
	std::vector<mavlink_mission_item_int_t> no_time = waypoints(3, 6);
	no_time[1].command = MAV_CMD_NAV_LOITER_TIME;
	no_time[1].param1 = NAN;
	std::vector<mavlink_mission_item_int_t> vertex_beyond = square_fence();
	vertex_beyond[2].y = 1810000000;
	std::vector<mavlink_mission_item_int_t> rally_south = {
		item_int(0, MAV_CMD_NAV_RALLY_POINT, MAV_FRAME_GLOBAL_RELATIVE_ALT_INT, 465001000, 66001000, 30, 0, kRally),
		item_int(1, MAV_CMD_NAV_RALLY_POINT, MAV_FRAME_GLOBAL_RELATIVE_ALT_INT, -910000000, 66001000, 30, 0, kRally),
	};
	const Case cases[] = {
		{"a body-frame item", kMission, body, 1, MAV_MISSION_UNSUPPORTED_FRAME},
		{"a polygon of two vertices", kFence, two_vertices, 1, MAV_MISSION_ERROR},
		{"a fence item in a mission", kMission, fence_in_mission, 1, MAV_MISSION_ERROR},
		{"an unknown command", kMission, unknown, 0, MAV_MISSION_UNSUPPORTED},
		{"a waypoint at latitude 91", kMission, north_of_the_pole, 1, MAV_MISSION_INVALID_PARAM5_X},
		{"a waypoint 1e9 m above home", kMission, too_high, 2, MAV_MISSION_INVALID_PARAM7},
		{"a loiter for NaN seconds", kMission, no_time, 1, MAV_MISSION_INVALID_PARAM1},
		{"a fence vertex at longitude 181", kFence, vertex_beyond, 2, MAV_MISSION_INVALID_PARAM6_Y},
		{"a rally point at latitude -91", kRally, rally_south, 1, MAV_MISSION_INVALID_PARAM5_X},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		std::vector<uint16_t> requested;
		const auto ack = gcs->upload(c.items, c.type, &requested);
		ASSERT_TRUE(ack);
		EXPECT_EQ(ack->type, c.result);
		EXPECT_EQ(requested.back(), c.refused);

		// The upload ended at the refused item: neither it nor one stored before it belongs to a
		// transfer now (an upload that failed is not acknowledged again).
		for (size_t i = 0; i <= c.refused; i++) {
			gcs->item(c.items[i]);
			const auto after = gcs->next_ack();
			ASSERT_TRUE(after);
			EXPECT_EQ(after->type, MAV_MISSION_ERROR) << "item " << i;
		}
	}

	EXPECT_TRUE(logged("Fence: too few vertices"));
	EXPECT_TRUE(logged("IGN MISSION_ITEM: Invalid item\t"));

	// Too many items: no space, nothing requested.
	const struct {
		uint8_t type;
		uint16_t count;
	} too_many[] = {{kMission, 501}, {kFence, 65}, {kRally, 33}};

	for (const auto &t : too_many) {
		SCOPED_TRACE(t.count);
		gcs->count(t.count, t.type);
		const auto ack = gcs->next_ack();
		ASSERT_TRUE(ack);
		EXPECT_EQ(ack->type, MAV_MISSION_NO_SPACE);
		EXPECT_EQ(ack->mission_type, t.type);
	}

	// An unknown list kind.
	gcs->count(2, 7);
	const auto invalid = gcs->next_ack();
	ASSERT_TRUE(invalid);
	EXPECT_EQ(invalid->type, MAV_MISSION_INVALID);

	const mission_s now = announced();
	EXPECT_EQ(now.mission_id, active.mission_id);
	EXPECT_EQ(now.count, 3);
	EXPECT_EQ(now.mission_dataman_id, active.mission_dataman_id);
	EXPECT_EQ(now.geofence_id, active.geofence_id);
	EXPECT_EQ(now.fence_dataman_id, active.fence_dataman_id);
	EXPECT_EQ(now.safe_points_id, active.safe_points_id);
	EXPECT_EQ(now.safepoint_dataman_id, active.safepoint_dataman_id);

	// And the system takes the next upload.
	const auto ok = gcs->upload(waypoints(2, 8), kMission);
	ASSERT_TRUE(ok);
	EXPECT_EQ(ok->type, MAV_MISSION_ACCEPTED);
}

TEST_F(MissionTest, OneUploadInTheWholeSystem)
{
	ASSERT_EQ(console.run(std::string("start -d ") + kPort2 + " -m onboard -r 100000"), 0) << console.text();
	Gcs other(kPort2, 250, 190);

	// Both stations start at the same moment: exactly one upload begins.
	gcs->count(3);
	other.count(3);
	std::optional<mavlink_mission_request_int_t> req_a = gcs->next_request_int(1000);
	std::optional<mavlink_mission_request_int_t> req_b = other.next_request_int(1000);
	ASSERT_NE(req_a.has_value(), req_b.has_value()) << "one request, one refusal";
	Gcs &winner = req_a ? *gcs : other;
	Gcs &loser = req_a ? other : *gcs;
	const auto refused = loser.next_ack();
	ASSERT_TRUE(refused);
	EXPECT_EQ(refused->type, MAV_MISSION_ERROR);

	// While the winner's upload runs the other station is refused at once, also for the fence.
	loser.count(2, kFence);
	const auto again = loser.next_ack(1000);
	ASSERT_TRUE(again);
	EXPECT_EQ(again->type, MAV_MISSION_ERROR);
	EXPECT_EQ(again->mission_type, kFence);

	// The winner finishes.
	const std::vector<mavlink_mission_item_int_t> items = waypoints(3, 9);

	for (uint16_t i = 0; i < 3; i++) {
		winner.item(items[i]);

		if (i < 2) {
			ASSERT_NE(winner.request_for(i + 1), nullptr);
		}
	}

	const auto done = winner.next_ack();
	ASSERT_TRUE(done);
	EXPECT_EQ(done->type, MAV_MISSION_ACCEPTED);

	// Now the other station's turn; the first link follows the new set.
	const auto theirs = loser.upload(waypoints(2, 10), kMission);
	ASSERT_TRUE(theirs);
	EXPECT_EQ(theirs->type, MAV_MISSION_ACCEPTED);
	uint32_t id = 0;
	std::vector<mavlink_mission_item_int_t> got;
	ASSERT_TRUE(winner.download(kMission, id, got));
	EXPECT_EQ(id, theirs->opaque_id);
	EXPECT_EQ(got.size(), 2u);

	// Downloads may run on both links at once.
	gcs->request_list();
	other.request_list();
	EXPECT_TRUE(gcs->next(MAVLINK_MSG_ID_MISSION_COUNT, mavlink_msg_mission_count_decode));
	EXPECT_TRUE(other.next(MAVLINK_MSG_ID_MISSION_COUNT, mavlink_msg_mission_count_decode));
}

TEST_F(MissionTest, AnItemAheadIsIgnoredAndTheExpectedOneAskedForAgain)
{
	const std::vector<mavlink_mission_item_int_t> items = waypoints(3, 11);
	gcs->count(3);
	ASSERT_NE(gcs->request_for(0), nullptr);
	// Timed from the item the first request answers (the request cannot leave before it): the
	// time the peer read the request at may be late on a busy host, and the next one's on time.
	const uint64_t item_sent_ms = mavlink_test::now_ms();
	gcs->item(items[0]);
	ASSERT_NE(gcs->request_for(1), nullptr);

	gcs->item(items[2]); // ahead
	const Received *again = gcs->request_for(1, true, 3000);
	ASSERT_NE(again, nullptr);
	EXPECT_GE(again->at_ms - item_sent_ms, 240u) << "asked again only after the retry time";

	gcs->item(items[1]);
	ASSERT_NE(gcs->request_for(2), nullptr);
	gcs->item(items[2]);
	const auto ack = gcs->next_ack();
	ASSERT_TRUE(ack);
	EXPECT_EQ(ack->type, MAV_MISSION_ACCEPTED);

	// The id is that of the items in their order: the item ahead was not stored as item 1.
	uint32_t crc = 0;

	for (const mavlink_mission_item_int_t &m : items) {
		crc = mavlink_mission::crc32_for_mission_item(mavlink_mission::from_message(m), crc);
	}

	EXPECT_EQ(ack->opaque_id, crc);
}

TEST_F(MissionTest, FenceAndRallyPointsUploadDownloadAndClear)
{
	const auto fence_ack = gcs->upload(square_fence(), kFence);
	ASSERT_TRUE(fence_ack);
	EXPECT_EQ(fence_ack->type, MAV_MISSION_ACCEPTED);
	EXPECT_EQ(fence_ack->opaque_id, kSquareFenceId);
	EXPECT_EQ(fence_ack->mission_type, kFence);
	ASSERT_TRUE(wait_announced([](const mission_s &m) { return m.geofence_id == kSquareFenceId; }));
	const uint8_t fence_area = announced().fence_dataman_id;
	EXPECT_TRUE(fence_area == DM_KEY_FENCE_POINTS_0 || fence_area == DM_KEY_FENCE_POINTS_1);

	uint32_t id = 0;
	std::vector<mavlink_mission_item_int_t> got;
	ASSERT_TRUE(gcs->download(kFence, id, got));
	EXPECT_EQ(id, kSquareFenceId);
	expect_same_items(square_fence(), got, false);

	std::vector<mavlink_mission_item_int_t> rally = {
		item_int(0, MAV_CMD_NAV_RALLY_POINT, MAV_FRAME_GLOBAL_RELATIVE_ALT_INT, 465001000, 66001000, 30, 0, kRally),
		item_int(1, MAV_CMD_NAV_RALLY_POINT, MAV_FRAME_GLOBAL_RELATIVE_ALT_INT, 465002000, 66002000, 40, 0, kRally),
	};
	const auto rally_ack = gcs->upload(rally, kRally);
	ASSERT_TRUE(rally_ack);
	EXPECT_EQ(rally_ack->type, MAV_MISSION_ACCEPTED);
	ASSERT_TRUE(wait_announced([&](const mission_s &m) { return m.safe_points_id == rally_ack->opaque_id; }));
	ASSERT_TRUE(gcs->download(kRally, id, got));
	EXPECT_EQ(id, rally_ack->opaque_id);
	expect_same_items(rally, got);

	// A count of 0 clears the fence into its other area.
	gcs->count(0, kFence);
	const auto cleared = gcs->next_ack();
	ASSERT_TRUE(cleared);
	EXPECT_EQ(cleared->type, MAV_MISSION_ACCEPTED);
	ASSERT_TRUE(wait_announced([&](const mission_s &m) { return m.geofence_id == 0 && m.fence_dataman_id != fence_area; }));
	ASSERT_TRUE(gcs->download(kFence, id, got));
	EXPECT_TRUE(got.empty());

	// Everything at once: mission, fence and rally points.
	ASSERT_TRUE(gcs->upload(waypoints(2, 12), kMission));
	const mission_s full = announced();
	gcs->clear_all(MAV_MISSION_TYPE_ALL);
	const auto all = gcs->next_ack();
	ASSERT_TRUE(all);
	EXPECT_EQ(all->type, MAV_MISSION_ACCEPTED);
	ASSERT_TRUE(wait_announced([](const mission_s &m) { return m.count == 0 && m.mission_id == 0 && m.safe_points_id == 0; }));
	const mission_s empty = announced();
	EXPECT_NE(empty.mission_dataman_id, full.mission_dataman_id);
	EXPECT_NE(empty.safepoint_dataman_id, full.safepoint_dataman_id);
	EXPECT_EQ(empty.geofence_id, 0u);

	for (uint8_t type : {kMission, kFence, kRally}) {
		ASSERT_TRUE(gcs->download(type, id, got));
		EXPECT_TRUE(got.empty());
		EXPECT_EQ(id, 0u);
	}
}

TEST_F(MissionTest, SetCurrentInsideTheListOnly)
{
	ASSERT_TRUE(gcs->upload(waypoints(4, 13), kMission));
	ASSERT_TRUE(wait_announced([](const mission_s &m) { return m.count == 4; }));
	size_t from = gcs->peer.mark();
	gcs->set_current(2);
	ASSERT_TRUE(wait_announced([](const mission_s &m) { return m.current_seq == 2; }));
	const auto current = gcs->peer.wait_for([](const mavlink_message_t &m) {
		mavlink_mission_current_t c;
		return m.msgid == MAVLINK_MSG_ID_MISSION_CURRENT && (mavlink_msg_mission_current_decode(&m, &c), c.seq == 2);
	}, 3000, &from);
	EXPECT_NE(current, nullptr) << "MISSION_CURRENT names the new item";

	gcs->set_current(4);
	EXPECT_TRUE(logged("WPM: MISSION_SET_CURRENT seq=4 ERROR: not in list"));
	EXPECT_TRUE(logged("WPM: WP CURR CMD: Not in list\t"));
	EXPECT_EQ(announced().current_seq, 2);
}

TEST_F(MissionTest, AResultMadeBeforeTheNavigatorSawANewCurrentItemDoesNotUndoIt)
{
	ASSERT_TRUE(gcs->upload(waypoints(4, 13), kMission));
	ASSERT_TRUE(wait_announced([](const mission_s &m) { return m.count == 4; }));
	const auto names_item = [](uint16_t seq) {
		return [seq](const mavlink_message_t &m) {
			mavlink_mission_current_t c;
			return m.msgid == MAVLINK_MSG_ID_MISSION_CURRENT && (mavlink_msg_mission_current_decode(&m, &c), c.seq == seq);
		};
	};

	// The navigator's check of the new mission: item 0 current.
	vEDO::Publication<mission_result_s> result_pub{ORB_ID(mission_result)};
	mission_result_s result{};
	result.valid = true;
	result.seq_total = 4;
	result.seq_reached = -1;
	result.timestamp = hrt_absolute_time();
	result_pub.publish(result);
	size_t from = gcs->peer.mark();
	ASSERT_NE(gcs->peer.wait_for(names_item(0), 3000, &from), nullptr);

	// Item 2 made current; then a result the navigator made before it read that (item 0 still).
	gcs->set_current(2);
	ASSERT_TRUE(wait_announced([](const mission_s &m) { return m.current_seq == 2; }));
	from = gcs->peer.mark();
	result.timestamp = hrt_absolute_time();
	result_pub.publish(result);

	// The next two reports, a second apart, name item 2.
	for (int i = 0; i < 2; i++) {
		SCOPED_TRACE(i);
		const auto current = gcs->peer.wait_for([](const mavlink_message_t &m) { return m.msgid == MAVLINK_MSG_ID_MISSION_CURRENT; },
							3000, &from);
		ASSERT_NE(current, nullptr);
		mavlink_mission_current_t c;
		mavlink_msg_mission_current_decode(&current->msg, &c);
		EXPECT_EQ(c.seq, 2);
	}

	EXPECT_EQ(announced().current_seq, 2);
}

TEST_F(MissionTest, ProgressReportsAndTransferTimeouts)
{
	// Without a mission MISSION_CURRENT counts 65535 items.
	gcs->clear_all(kMission);
	ASSERT_TRUE(gcs->next_ack());
	size_t cleared_at = gcs->peer.mark();
	const auto no_mission = gcs->peer.wait_for([](const mavlink_message_t &m) {
		mavlink_mission_current_t c;
		return m.msgid == MAVLINK_MSG_ID_MISSION_CURRENT && (mavlink_msg_mission_current_decode(&m, &c), c.total == 65535);
	}, 3000, &cleared_at);
	EXPECT_NE(no_mission, nullptr);

	ASSERT_TRUE(gcs->upload(four_item_mission(), kMission));

	// A second link, where an upload starts and its station goes silent.
	ASSERT_EQ(console.run(std::string("start -d ") + kPort2 + " -m onboard -r 100000"), 0) << console.text();
	Gcs silent(kPort2, 250, 190);
	silent.count(3);
	ASSERT_TRUE(silent.next_request_int());
	const uint64_t count_sent_ms = mavlink_test::now_ms();

	// The navigator flies the mission: item 1 is current, item 0 reached. (The result goes
	// first: the link takes the state from the result when a new vehicle status arrives.)
	vEDO::Publication<mission_result_s> result_pub{ORB_ID(mission_result)};
	mission_result_s result{};
	result.timestamp = hrt_absolute_time();
	result.valid = true;
	result.seq_current = 1;
	result.seq_total = 4;
	result.seq_reached = 0;
	result_pub.publish(result);
	vEDO::Publication<vehicle_status_s> status_pub{ORB_ID(vehicle_status)};
	vehicle_status_s status{};
	status.timestamp = hrt_absolute_time();
	status.nav_state = vehicle_status_s::NAVIGATION_STATE_AUTO_MISSION;
	status_pub.publish(status);
	const size_t progress_from = gcs->peer.mark();

	// Both ports are read all along (a full port would drop messages).
	const auto wait_text = [&](const char *needle, size_t from) {
		return vyr_test::wait_for([&] {
			gcs->peer.pump(1);
			silent.peer.pump(1);
			return console.text().find(needle, from) != std::string::npos;
		}, 8000);
	};

	// The upload without a single item times out 5 s after its count...
	ASSERT_TRUE(wait_text("Operation timeout\t", 0));
	const uint64_t timed_out_ms = mavlink_test::now_ms();
	EXPECT_GE(timed_out_ms - count_sent_ms, 4900u);
	// ...which frees the system's upload: the next one starts, and times out 5 s after its item.
	const size_t text_from = console.text().rfind("Operation timeout\t") + 1;
	const std::vector<mavlink_mission_item_int_t> items = waypoints(3, 14);
	silent.count(3);
	ASSERT_NE(silent.request_for(0), nullptr);
	silent.item(items[0]);
	ASSERT_NE(silent.request_for(1), nullptr);
	const uint64_t item_sent_ms = mavlink_test::now_ms();
	ASSERT_TRUE(wait_text("Operation timeout\t", text_from));
	EXPECT_GE(mavlink_test::now_ms() - item_sent_ms, 4900u);
	silent.count(0, kRally);
	const auto freed = silent.next_ack();
	ASSERT_TRUE(freed);
	EXPECT_EQ(freed->type, MAV_MISSION_ACCEPTED);

	// Meanwhile: MISSION_CURRENT once a second, MISSION_ITEM_REACHED at once and then ten times
	// more, once a second.
	gcs->peer.listen(std::max<int64_t>(0, 12500 - static_cast<int64_t>(mavlink_test::now_ms() - count_sent_ms)));
	const std::vector<Received> reached = gcs->peer.of(MAVLINK_MSG_ID_MISSION_ITEM_REACHED, progress_from);
	EXPECT_EQ(reached.size(), 11u);

	for (const Received &r : reached) {
		mavlink_mission_item_reached_t m;
		mavlink_msg_mission_item_reached_decode(&r.msg, &m);
		EXPECT_EQ(m.seq, 0);
	}

	// The ten repeats are a second apart at least (arrival times jitter; their span does not).
	if (reached.size() >= 11) {
		EXPECT_GE(reached[10].at_ms - reached[1].at_ms, 8500u);
	}

	const std::vector<Received> current = gcs->peer.of(MAVLINK_MSG_ID_MISSION_CURRENT, progress_from);
	EXPECT_GE(current.size(), 11u);
	EXPECT_LE(current.size(), 14u);
	ASSERT_FALSE(current.empty());
	mavlink_mission_current_t last;
	mavlink_msg_mission_current_decode(&current.back().msg, &last);
	EXPECT_EQ(last.seq, 1);
	EXPECT_EQ(last.total, 4);
	EXPECT_EQ(last.mission_state, MISSION_STATE_ACTIVE);
	EXPECT_EQ(last.mission_mode, MISSION_MODE_ACTIVE);
	EXPECT_EQ(last.mission_id, kFourItemId);

	// Finished, vehicle loitering: COMPLETE and SUSPENDED.
	result.timestamp = hrt_absolute_time();
	result.finished = true;
	result_pub.publish(result);
	status.timestamp = hrt_absolute_time();
	status.nav_state = vehicle_status_s::NAVIGATION_STATE_AUTO_LOITER;
	status_pub.publish(status);
	const auto complete = gcs->peer.wait_for([](const mavlink_message_t &m) {
		mavlink_mission_current_t c;
		return m.msgid == MAVLINK_MSG_ID_MISSION_CURRENT && (mavlink_msg_mission_current_decode(&m, &c),
				c.mission_state == MISSION_STATE_COMPLETE && c.mission_mode == MISSION_MODE_SUSPENDED);
	}, 3000);
	EXPECT_NE(complete, nullptr);
}

TEST_F(MissionTest, EveryReachedItemOfResultsPublishedBackToBackIsReported)
{
	// The end of a five-item mission as the navigator publishes it within one round of the link:
	// the last waypoint but one reached, the last one reached (mission finished), and the mode
	// left, which clears the reached item. Only the newest would tell the station nothing.
	vEDO::Publication<mission_result_s> result_pub{ORB_ID(mission_result)};
	mission_result_s result{};
	result.valid = true;
	result.seq_total = 5;
	const auto publish = [&](uint16_t current, int32_t reached, bool finished) {
		result.timestamp = hrt_absolute_time();
		result.seq_current = current;
		result.seq_reached = reached;
		result.finished = finished;
		result_pub.publish(result);
	};

	// First a result the link has surely taken (it names its new current item), nothing reached.
	size_t from = gcs->peer.mark();
	publish(3, -1, false);
	ASSERT_NE(gcs->peer.wait_for([](const mavlink_message_t &m) {
		mavlink_mission_current_t c;
		return m.msgid == MAVLINK_MSG_ID_MISSION_CURRENT && (mavlink_msg_mission_current_decode(&m, &c), c.seq == 3);
	}, 3000, &from), nullptr);

	const size_t burst_from = gcs->peer.mark();
	publish(4, 3, false);
	publish(4, 4, true);
	publish(4, -1, true);
	size_t wait_from = burst_from;
	gcs->peer.wait_for([](const mavlink_message_t &m) {
		mavlink_mission_item_reached_t r;
		return m.msgid == MAVLINK_MSG_ID_MISSION_ITEM_REACHED && (mavlink_msg_mission_item_reached_decode(&m, &r), r.seq == 4);
	}, 3000, &wait_from);
	gcs->peer.listen(300);

	std::vector<uint16_t> reached;

	for (const Received &r : gcs->peer.of(MAVLINK_MSG_ID_MISSION_ITEM_REACHED, burst_from)) {
		mavlink_mission_item_reached_t m;
		mavlink_msg_mission_item_reached_decode(&r.msg, &m);
		reached.push_back(m.seq);
	}

	EXPECT_EQ(reached, (std::vector<uint16_t> {3, 4}));
}

} // namespace
