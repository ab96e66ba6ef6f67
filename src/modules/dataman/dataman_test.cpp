/*
 * The mission record store through its shell command and its topics: the store file's layout,
 * keeping and resetting it, the request/response protocol on both back ends, client ids, and the
 * shell verbs.
 */
#include "dataman_backend.h"
#include <support/dataman_test_support.h>

#include <support/platform_environment.h>

#include <vyr_common/log.h>

#include <vEDO/topics/dataman_status.h>

#include <filesystem>
#include <unistd.h>

VYR_TEST_PLATFORM_ENVIRONMENT(1'000'000);

// The store's record check, named before the shell command's helper hides the namespace.
namespace record_check
{
using ::dataman::crc24;
using ::dataman::dm_record_check;
} // namespace record_check

namespace
{

using dataman_test::dataman;
using dataman_test::RawRequester;
using dataman_test::StoreRoot;
using dataman_test::stop_store;
using record_check::crc24;
using record_check::dm_record_check;

constexpr uint8_t kSuccess = dataman_response_s::STATUS_SUCCESS;
constexpr uint8_t kNoData = dataman_response_s::STATUS_FAILURE_NO_DATA;
constexpr uint8_t kReadFailed = dataman_response_s::STATUS_FAILURE_READ_FAILED;
constexpr uint8_t kWriteFailed = dataman_response_s::STATUS_FAILURE_WRITE_FAILED;
constexpr uint8_t kClearFailed = dataman_response_s::STATUS_FAILURE_CLEAR_FAILED;

bool all_zero(const uint8_t *data, size_t length)
{
	for (size_t i = 0; i < length; i++) {
		if (data[i] != 0) { return false; }
	}

	return true;
}

uint32_t u32_at(const std::vector<uint8_t> &bytes, size_t offset)
{
	uint32_t v;
	memcpy(&v, &bytes[offset], sizeof(v));
	return v;
}

mission_item_s waypoint(double lat, double lon, float alt)
{
	mission_item_s item{};
	item.lat = lat;
	item.lon = lon;
	item.altitude = alt;
	item.nav_cmd = 16;
	item.autocontinue = 1;
	return item;
}

class DatamanTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		vyr_log_initialize();
		vyr_test_clock_advance(1000); // time stamps of this test are not 0
	}

	void TearDown() override
	{
		if (dataman_test::store_running()) {
			stop_store();
		}
	}

	StoreRoot _root;
};

TEST_F(DatamanTest, FreshStoreFileHasTheLayoutAndFreshStateRecords)
{
	const vyr_test::CommandResult started = dataman("start");
	ASSERT_EQ(started.status, 0) << started.out;
	EXPECT_NE(started.out.find("data manager file '/fs/microsd/dataman' size is 68528 bytes"), std::string::npos)
			<< started.out;

	{
		// Every record but the three state records and the key reads as success with zero data.
		RawRequester requester;

		for (uint8_t item = DM_KEY_SAFE_POINTS_0; item <= DM_KEY_WAYPOINTS_OFFBOARD_1; item++) {
			for (uint32_t index = 0; index < g_per_item_max_index[item]; index++) {
				if (item == DM_KEY_SAFE_POINTS_STATE || item == DM_KEY_FENCE_POINTS_STATE) {
					continue;
				}

				const dataman_response_s r = requester.read(item, index, g_per_item_size[item]);
				ASSERT_EQ(r.status, kSuccess) << "item " << unsigned(item) << " index " << index;
				ASSERT_TRUE(all_zero(r.data, sizeof(r.data))) << "item " << unsigned(item) << " index " << index;
			}
		}

		const dataman_response_s mission = requester.read(DM_KEY_MISSION_STATE, 0, sizeof(mission_s));
		ASSERT_EQ(mission.status, kSuccess);
		mission_s state;
		memcpy(&state, mission.data, sizeof(state));
		EXPECT_EQ(state.mission_dataman_id, DM_KEY_WAYPOINTS_OFFBOARD_0);
		EXPECT_EQ(state.count, 0);
		EXPECT_GT(state.timestamp, 0u);
	}

	stop_store();

	const std::vector<uint8_t> file = _root.read_file(_root.store_file());
	ASSERT_EQ(file.size(), 68528u);

	const std::vector<uint8_t> key(file.begin() + 68520, file.end());
	EXPECT_EQ(key, (std::vector<uint8_t> {0x88, 0xA3, 0x28, 0x38, 0x05, 0x00, 0x00, 0x00}));

	// The mission state slot: length 40 and the record's check, then a mission_s with
	// mission_dataman_id 6.
	EXPECT_EQ(u32_at(file, 68472), 40u | dm_record_check(&file[68472], 40) << 8);
	EXPECT_EQ(file[68472 + 4 + offsetof(mission_s, mission_dataman_id)], 6);

	// Both statistics slots: length 8, its check, zeros.
	for (const size_t slot : {size_t{8460}, size_t{3840}}) {
		EXPECT_EQ(u32_at(file, slot), 8u | dm_record_check(&file[slot], 8) << 8) << slot;
		EXPECT_TRUE(all_zero(&file[slot + 4], 8)) << slot;
	}

	// The key's slot: length 8 and its check.
	EXPECT_EQ(u32_at(file, 68516), 8u | dm_record_check(&file[68516], 8) << 8);

	// No other slot holds data: every length byte of the other types is 0.
	for (unsigned item = 0; item < DM_KEY_MISSION_STATE; item++) {
		if (item == DM_KEY_SAFE_POINTS_STATE || item == DM_KEY_FENCE_POINTS_STATE) {
			continue;
		}

		for (unsigned index = 0; index < g_per_item_max_index[item]; index++) {
			ASSERT_EQ(u32_at(file, dm_key_offset(item) + index * g_per_item_size_with_hdr[item]), 0u)
					<< "item " << item << " index " << index;
		}
	}
}

TEST_F(DatamanTest, FileWithTheRightKeyIsUsedUntouchedAndAWrongKeyResetsIt)
{
	ASSERT_EQ(dataman("start").status, 0);
	const mission_item_s item = waypoint(47.1, 8.2, 500.f);
	mission_fence_point_s vertex{};
	vertex.lat = 46.5;
	vertex.lon = 6.6;
	vertex.vertex_count = 4;
	vertex.nav_cmd = 5001;
	mission_s mission{};
	mission.count = 12;
	mission.mission_dataman_id = DM_KEY_WAYPOINTS_OFFBOARD_1;

	{
		RawRequester requester;
		ASSERT_EQ(requester.write(DM_KEY_WAYPOINTS_OFFBOARD_1, 499, &item, sizeof(item)).status, kSuccess);
		ASSERT_EQ(requester.write(DM_KEY_FENCE_POINTS_1, 63, &vertex, sizeof(vertex)).status, kSuccess);
		ASSERT_EQ(requester.write(DM_KEY_SAFE_POINTS_0, 0, &item, sizeof(item)).status, kSuccess);
		ASSERT_EQ(requester.write(DM_KEY_MISSION_STATE, 0, &mission, sizeof(mission)).status, kSuccess);
	}

	stop_store();
	const std::vector<uint8_t> before = _root.read_file(_root.store_file());

	// A restart keeps everything, byte for byte.
	ASSERT_EQ(dataman("start").status, 0);
	{
		RawRequester requester;
		dataman_response_s r = requester.read(DM_KEY_WAYPOINTS_OFFBOARD_1, 499, sizeof(mission_item_s));
		ASSERT_EQ(r.status, kSuccess);
		EXPECT_EQ(memcmp(r.data, &item, sizeof(item)), 0);
		r = requester.read(DM_KEY_FENCE_POINTS_1, 63, sizeof(mission_fence_point_s));
		ASSERT_EQ(r.status, kSuccess);
		EXPECT_EQ(memcmp(r.data, &vertex, sizeof(vertex)), 0);
		r = requester.read(DM_KEY_SAFE_POINTS_0, 0, sizeof(mission_item_s));
		EXPECT_EQ(memcmp(r.data, &item, sizeof(item)), 0);
		r = requester.read(DM_KEY_MISSION_STATE, 0, sizeof(mission_s));
		EXPECT_EQ(memcmp(r.data, &mission, sizeof(mission)), 0);
	}
	stop_store();
	EXPECT_EQ(_root.read_file(_root.store_file()), before);

	// One changed byte of the key: the next start resets the store.
	std::vector<uint8_t> damaged = before;
	damaged[68520] ^= 0x01;
	_root.write_file(_root.store_file(), damaged);

	ASSERT_EQ(dataman("start").status, 0);
	{
		RawRequester requester;
		dataman_response_s r = requester.read(DM_KEY_WAYPOINTS_OFFBOARD_1, 499, sizeof(mission_item_s));
		ASSERT_EQ(r.status, kSuccess);
		EXPECT_TRUE(all_zero(r.data, sizeof(r.data)));
		r = requester.read(DM_KEY_FENCE_POINTS_1, 63, sizeof(mission_fence_point_s));
		EXPECT_TRUE(all_zero(r.data, sizeof(r.data)));
		r = requester.read(DM_KEY_MISSION_STATE, 0, sizeof(mission_s));
		mission_s fresh;
		memcpy(&fresh, r.data, sizeof(fresh));
		EXPECT_EQ(fresh.count, 0);
		EXPECT_EQ(fresh.mission_dataman_id, DM_KEY_WAYPOINTS_OFFBOARD_0);
	}
	stop_store();

	const std::vector<uint8_t> reset = _root.read_file(_root.store_file());
	ASSERT_EQ(reset.size(), 68528u);
	EXPECT_TRUE(std::equal(reset.begin() + 68516, reset.end(), before.begin() + 68516)) << "key written again";
}

TEST_F(DatamanTest, FileShorterThanTheLayoutReadsItsMissingTailAsEmptySlotsAndRefusesACutSlot)
{
	ASSERT_EQ(dataman("start").status, 0);
	RawRequester requester;
	const mission_item_s first = waypoint(1., 2., 3.f);
	const mission_item_s late = waypoint(4., 5., 6.f);
	ASSERT_EQ(requester.write(DM_KEY_SAFE_POINTS_0, 1, &first, sizeof(first)).status, kSuccess);
	ASSERT_EQ(requester.write(DM_KEY_WAYPOINTS_OFFBOARD_0, 300, &late, sizeof(late)).status, kSuccess);

	// The card's file loses its tail under the running store (offset 8,472 + 300 x 60 and on),
	// and a slot is cut in the middle of its data.
	const off_t cut = dm_key_offset(DM_KEY_WAYPOINTS_OFFBOARD_0) + 300 * 60 + 10;
	ASSERT_EQ(truncate(_root.store_file().c_str(), cut), 0);

	dataman_response_s r = requester.read(DM_KEY_SAFE_POINTS_0, 1, sizeof(mission_item_s));
	ASSERT_EQ(r.status, kSuccess);
	EXPECT_EQ(memcmp(r.data, &first, sizeof(first)), 0);

	// What is left of the cut slot is not the record that was written: refused.
	r = requester.read(DM_KEY_WAYPOINTS_OFFBOARD_0, 300, sizeof(mission_item_s));
	EXPECT_EQ(r.status, kReadFailed);

	for (const auto &[item, index] : std::vector<std::pair<uint8_t, uint32_t>> {{DM_KEY_WAYPOINTS_OFFBOARD_0, 301},
		{DM_KEY_WAYPOINTS_OFFBOARD_1, 0}, {DM_KEY_MISSION_STATE, 0}, {DM_KEY_COMPAT, 0}
	}) {
		r = requester.read(item, index, g_per_item_size[item]);
		EXPECT_EQ(r.status, kSuccess) << unsigned(item);
		EXPECT_TRUE(all_zero(r.data, sizeof(r.data))) << unsigned(item);
	}

	// Clearing a type past the end stops at the end; writing there grows the file again.
	EXPECT_EQ(requester.clear(DM_KEY_WAYPOINTS_OFFBOARD_1).status, kSuccess);
	EXPECT_EQ(static_cast<off_t>(_root.read_file(_root.store_file()).size()), cut);
	ASSERT_EQ(requester.write(DM_KEY_WAYPOINTS_OFFBOARD_1, 2, &first, sizeof(first)).status, kSuccess);
	r = requester.read(DM_KEY_WAYPOINTS_OFFBOARD_1, 2, sizeof(mission_item_s));
	EXPECT_EQ(memcmp(r.data, &first, sizeof(first)), 0);
}

TEST_F(DatamanTest, TheRecordCheckIsACrc24)
{
	const uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
	EXPECT_EQ(crc24(digits, sizeof(digits)), 0x21CF02u);
	// Over the length byte and the data: the check of an empty record is that of one 0 byte.
	const uint8_t empty_slot[DM_SLOT_HEADER_SIZE] {};
	const uint8_t zero = 0;
	EXPECT_EQ(dm_record_check(empty_slot, 0), crc24(&zero, 1));
}

// A record damaged on the card is refused, whatever byte of its slot was hit; the records around
// it still read, the store counts the refusals on dataman_status and names the record.
TEST_F(DatamanTest, ADamagedRecordIsRefusedAndCounted)
{
	ASSERT_EQ(dataman("start").status, 0);
	const mission_item_s before = waypoint(46.4, 6.6, 10.f);
	const mission_item_s item = waypoint(46.501, 6.6, 10.f);
	const mission_item_s after = waypoint(46.6, 6.6, 10.f);
	{
		RawRequester requester;
		ASSERT_EQ(requester.write(DM_KEY_WAYPOINTS_OFFBOARD_1, 0, &before, sizeof(before)).status, kSuccess);
		ASSERT_EQ(requester.write(DM_KEY_WAYPOINTS_OFFBOARD_1, 1, &item, sizeof(item)).status, kSuccess);
		ASSERT_EQ(requester.write(DM_KEY_WAYPOINTS_OFFBOARD_1, 2, &after, sizeof(after)).status, kSuccess);
	}
	stop_store();
	const std::vector<uint8_t> intact = _root.read_file(_root.store_file());
	const size_t slot = dm_key_offset(DM_KEY_WAYPOINTS_OFFBOARD_1) + 1 * g_per_item_size_with_hdr[DM_KEY_WAYPOINTS_OFFBOARD_1];

	const struct {
		const char *name;
		size_t byte;
		uint8_t flip;
	} cases[] = {
		{"a bit of the latitude", slot + 4 + 5, 0x04},
		{"the length byte turned to 0", slot, 56},
		{"the length byte shortened", slot, 0x08},
		{"a byte of the check", slot + 2, 0x80},
		{"a bit of the flags", slot + 4 + 52, 0x01},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		std::vector<uint8_t> damaged = intact;
		damaged[c.byte] ^= c.flip;
		_root.write_file(_root.store_file(), damaged);
		dataman_test::LogLines log;
		vEDO::Subscription status_sub{ORB_ID(dataman_status)};
		ASSERT_EQ(dataman("start").status, 0);
		{
			RawRequester requester;
			EXPECT_EQ(requester.read(DM_KEY_WAYPOINTS_OFFBOARD_1, 1, sizeof(mission_item_s)).status, kReadFailed);
			dataman_response_s r = requester.read(DM_KEY_WAYPOINTS_OFFBOARD_1, 0, sizeof(mission_item_s));
			EXPECT_EQ(r.status, kSuccess);
			EXPECT_EQ(memcmp(r.data, &before, sizeof(before)), 0);
			r = requester.read(DM_KEY_WAYPOINTS_OFFBOARD_1, 2, sizeof(mission_item_s));
			EXPECT_EQ(memcmp(r.data, &after, sizeof(after)), 0);
		}
		EXPECT_TRUE(log.wait_for_line("record 1 of item 7 failed its check: not used"));
		dataman_status_s status{};
		EXPECT_TRUE(vyr_test::wait_for([&] { return status_sub.update(&status) && status.corrupt_records == 1; }))
				<< status.corrupt_records;
		EXPECT_FALSE(status.stored_data_lost) << "the rest of the store is kept";
		EXPECT_FALSE(status.storage_failed);
		stop_store();
	}

	// Written anew, the record reads again.
	_root.write_file(_root.store_file(), intact);
	ASSERT_EQ(dataman("start").status, 0);
	RawRequester requester;
	EXPECT_EQ(requester.read(DM_KEY_WAYPOINTS_OFFBOARD_1, 1, sizeof(mission_item_s)).status, kSuccess);
	EXPECT_EQ(requester.clear(DM_KEY_WAYPOINTS_OFFBOARD_1).status, kSuccess);
	EXPECT_EQ(requester.read(DM_KEY_WAYPOINTS_OFFBOARD_1, 1, sizeof(mission_item_s)).status, kSuccess) << "emptied";
}

// A store file cut short or emptied while the board was off: the next start says so, resets
// it, and tells the checks (dataman_status) until a mission state is written anew.
TEST_F(DatamanTest, AStoreFileCutShortIsReportedAsLostAndReset)
{
	ASSERT_EQ(dataman("start").status, 0);
	{
		RawRequester requester;
		const mission_item_s item = waypoint(46.5, 6.6, 10.f);

		for (uint32_t i = 0; i < 5; i++) {
			ASSERT_EQ(requester.write(DM_KEY_WAYPOINTS_OFFBOARD_1, i, &item, sizeof(item)).status, kSuccess);
		}
	}
	stop_store();
	const std::vector<uint8_t> intact = _root.read_file(_root.store_file());
	const size_t middle = dm_key_offset(DM_KEY_WAYPOINTS_OFFBOARD_1) + 2 * 60 + 20;

	for (const size_t length : {size_t{0}, size_t{1000}, middle}) {
		SCOPED_TRACE(length);
		_root.write_file(_root.store_file(), std::vector<uint8_t>(intact.begin(), intact.begin() + length));
		vEDO::Subscription status_sub{ORB_ID(dataman_status)};
		const vyr_test::CommandResult r = dataman("start");
		ASSERT_EQ(r.status, 0);
		EXPECT_NE(r.out.find("WARN  [dataman] /fs/microsd/dataman holds no readable store: reset, the stored missions, "
				     "fences and safe points are lost"), std::string::npos) << r.out;
		dataman_status_s status{};
		ASSERT_TRUE(vyr_test::wait_for([&] { return status_sub.update(&status); }));
		EXPECT_TRUE(status.stored_data_lost);
		EXPECT_EQ(status.backend, dataman_status_s::BACKEND_FILE);

		RawRequester requester;
		EXPECT_EQ(requester.read(DM_KEY_WAYPOINTS_OFFBOARD_1, 0, sizeof(mission_item_s)).status, kSuccess);
		mission_s mission{};
		mission.mission_dataman_id = DM_KEY_WAYPOINTS_OFFBOARD_0;
		ASSERT_EQ(requester.write(DM_KEY_MISSION_STATE, 0, &mission, sizeof(mission)).status, kSuccess);
		EXPECT_TRUE(vyr_test::wait_for([&] { return status_sub.update(&status) && !status.stored_data_lost; }))
				<< "a new mission state ends the report";
		stop_store();
	}

	// The reset file starts without a word.
	vEDO::Subscription status_sub{ORB_ID(dataman_status)};
	const vyr_test::CommandResult r = dataman("start");
	EXPECT_EQ(r.out.find("holds no readable store"), std::string::npos) << r.out;
	dataman_status_s status{};
	ASSERT_TRUE(vyr_test::wait_for([&] { return status_sub.update(&status); }));
	EXPECT_FALSE(status.stored_data_lost);
}

// One row: a request and the answer it must get. Echoed fields are checked on every row.
struct ProtocolCase {
	const char *name;
	uint8_t request_type;
	uint8_t item;
	uint32_t index;
	uint32_t data_length;
	std::vector<uint8_t> data; // written (write) or expected in the answer (read, then zeros)
	uint8_t status;
};

void run_protocol_table(const char *backend)
{
	const std::vector<uint8_t> ten{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
	const std::vector<ProtocolCase> cases{
		{"write past the last mission item", DM_WRITE, DM_KEY_WAYPOINTS_OFFBOARD_0, 500, 56, ten, kWriteFailed},
		{"read past the last mission item", DM_READ, DM_KEY_WAYPOINTS_OFFBOARD_0, 500, 56, {}, kReadFailed},
		{"read of the last mission item", DM_READ, DM_KEY_WAYPOINTS_OFFBOARD_0, 499, 56, {}, kSuccess},
		{"read of type 10", DM_READ, DM_KEY_NUM_KEYS, 0, 8, {}, kReadFailed},
		{"write of type 10", DM_WRITE, DM_KEY_NUM_KEYS, 0, 8, ten, kWriteFailed},
		{"read of type 255", DM_READ, 255, 0, 8, {}, kReadFailed},
		{"clear of type 10", DM_CLEAR, DM_KEY_NUM_KEYS, 0, 0, {}, kClearFailed},
		{"read of 57 bytes", DM_READ, DM_KEY_SAFE_POINTS_0, 0, 57, {}, kReadFailed},
		{"write of 57 bytes", DM_WRITE, DM_KEY_SAFE_POINTS_0, 0, 57, ten, kWriteFailed},
		{"write of 9 bytes to an 8-byte record", DM_WRITE, DM_KEY_FENCE_POINTS_STATE, 0, 9, ten, kWriteFailed},
		{"write of 10 bytes", DM_WRITE, DM_KEY_SAFE_POINTS_1, 7, 10, ten, kSuccess},
		{"read shorter than stored", DM_READ, DM_KEY_SAFE_POINTS_1, 7, 9, {}, kReadFailed},
		{"read of the stored length", DM_READ, DM_KEY_SAFE_POINTS_1, 7, 10, ten, kSuccess},
		{"read longer than stored", DM_READ, DM_KEY_SAFE_POINTS_1, 7, 56, ten, kSuccess},
		{"write of length 0", DM_WRITE, DM_KEY_SAFE_POINTS_1, 7, 0, {}, kWriteFailed},
		{"read of the emptied slot", DM_READ, DM_KEY_SAFE_POINTS_1, 7, 56, {}, kSuccess},
		{"write before a clear", DM_WRITE, DM_KEY_FENCE_POINTS_0, 63, 32, ten, kSuccess},
		{"clear of the type", DM_CLEAR, DM_KEY_FENCE_POINTS_0, 0, 0, {}, kSuccess},
		{"read after the clear", DM_READ, DM_KEY_FENCE_POINTS_0, 63, 32, {}, kSuccess},
		{"unknown request type", 7, DM_KEY_FENCE_POINTS_0, 3, 0, {}, kNoData},
	};

	RawRequester requester;

	for (const ProtocolCase &c : cases) {
		SCOPED_TRACE(std::string(backend) + ": " + c.name);
		dataman_request_s request{};
		request.request_type = c.request_type;
		request.item = c.item;
		request.index = c.index;
		request.data_length = c.data_length;
		request.client_id = 42;

		std::copy(c.data.begin(), c.data.end(), request.data);

		const dataman_response_s r = requester.send(request);
		EXPECT_EQ(r.status, c.status);
		EXPECT_EQ(r.client_id, 42);
		EXPECT_EQ(r.request_type, c.request_type);
		EXPECT_EQ(r.item, c.item);
		EXPECT_EQ(r.index, c.index);
		EXPECT_GT(r.timestamp, 0u);

		if (c.request_type == DM_READ && c.status == kSuccess) {
			std::vector<uint8_t> expected(sizeof(r.data), 0);
			std::copy(c.data.begin(), c.data.end(), expected.begin());
			EXPECT_EQ(std::vector<uint8_t>(r.data, r.data + sizeof(r.data)), expected);
		}
	}
}

TEST_F(DatamanTest, RequestsAndAnswersOnBothBackEnds)
{
	ASSERT_EQ(dataman("start -r").status, 0);
	run_protocol_table("RAM");
	stop_store();

	ASSERT_EQ(dataman("start -f /fs/microsd/other_store").status, 0);
	run_protocol_table("file");
	stop_store();
	EXPECT_EQ(_root.read_file(_root.host("/fs/microsd/other_store")).size(), 68528u);
}

TEST_F(DatamanTest, RamBackEndStartsEmptyAtEveryStart)
{
	// A running store is seen by its answer topic before anything was asked of it.
	EXPECT_NE(orb_exists(ORB_ID(dataman_response), 0), 0);
	ASSERT_EQ(dataman("start -r").status, 0);
	EXPECT_EQ(orb_exists(ORB_ID(dataman_response), 0), 0);
	const mission_item_s item = waypoint(10., 20., 30.f);
	{
		RawRequester requester;

		// No key and no fresh mission state: every record is empty.
		for (const uint8_t type : {DM_KEY_MISSION_STATE, DM_KEY_COMPAT, DM_KEY_FENCE_POINTS_STATE}) {
			const dataman_response_s r = requester.read(type, 0, g_per_item_size[type]);
			EXPECT_EQ(r.status, kSuccess);
			EXPECT_TRUE(all_zero(r.data, sizeof(r.data))) << unsigned(type);
		}

		ASSERT_EQ(requester.write(DM_KEY_WAYPOINTS_OFFBOARD_0, 5, &item, sizeof(item)).status, kSuccess);
		const dataman_response_s r = requester.read(DM_KEY_WAYPOINTS_OFFBOARD_0, 5, sizeof(item));
		EXPECT_EQ(memcmp(r.data, &item, sizeof(item)), 0);
	}
	stop_store();
	EXPECT_NE(orb_exists(ORB_ID(dataman_response), 0), 0) << "a stopped store is not seen";

	ASSERT_EQ(dataman("start -r").status, 0);
	RawRequester requester;
	const dataman_response_s r = requester.read(DM_KEY_WAYPOINTS_OFFBOARD_0, 5, sizeof(item));
	EXPECT_EQ(r.status, kSuccess);
	EXPECT_TRUE(all_zero(r.data, sizeof(r.data)));
	EXPECT_FALSE(std::filesystem::exists(_root.store_file()));
}

TEST_F(DatamanTest, ClientIdsCountUpTo254ThenTheStoreAnswersWithId0)
{
	ASSERT_EQ(dataman("start -r").status, 0);
	RawRequester requester;
	dataman_test::LogLines log;

	for (unsigned n = 1; n <= 256; n++) {
		SCOPED_TRACE(n);
		dataman_request_s request{};
		request.request_type = DM_GET_ID;
		request.item = 3;
		request.index = 9;
		vyr_test_clock_advance(1); // a time stamp of its own for every request
		const hrt_abstime sent = hrt_absolute_time();
		const dataman_response_s r = requester.send(request);
		EXPECT_EQ(r.request_type, DM_GET_ID);
		EXPECT_EQ(r.item, 3);
		EXPECT_EQ(r.index, 9u);
		EXPECT_EQ(r.status, kNoData);

		if (n <= 254) {
			ASSERT_EQ(r.client_id, n);
			hrt_abstime echoed;
			memcpy(&echoed, r.data, sizeof(echoed));
			EXPECT_EQ(echoed, sent);

		} else {
			EXPECT_EQ(r.client_id, 0);
			EXPECT_TRUE(all_zero(r.data, sizeof(r.data)));
		}
	}

	EXPECT_TRUE(log.wait_for_line("[dataman] Max Dataman clients reached!"));
}

// A client with no answer within its poll step sends the same request again (same bytes, same time
// stamp), also when the store is only slow. The store answers every copy but does a write or a
// clear once: a write done twice writes the card twice (a power cut then finds the card at
// another point of the sequence).
TEST_F(DatamanTest, ARequestSentAgainIsAnsweredAgainButDoneOnce)
{
	ASSERT_EQ(dataman("start").status, 0);
	RawRequester requester;
	const uint8_t one = 1;
	const uint8_t two = 2;

	struct Sent {
		const char *name;
		uint8_t request_type;
		uint8_t item;
		uint32_t index;
		const uint8_t *data;
		bool again_later; // sent once more with a new time stamp: a new request, done
	};

	const std::vector<Sent> sent{
		{"write", DM_WRITE, DM_KEY_SAFE_POINTS_0, 4, &one, true},
		{"write of other data", DM_WRITE, DM_KEY_SAFE_POINTS_0, 4, &two, false},
		{"clear", DM_CLEAR, DM_KEY_FENCE_POINTS_0, 0, nullptr, false},
		{"read", DM_READ, DM_KEY_SAFE_POINTS_0, 4, nullptr, false},
	};

	for (const Sent &c : sent) {
		SCOPED_TRACE(c.name);
		dataman_request_s request{};
		request.request_type = c.request_type;
		request.item = c.item;
		request.index = c.index;
		request.client_id = 7;

		request.data_length = c.request_type == DM_CLEAR ? 0 : 1;

		if (c.data != nullptr) {
			request.data[0] = *c.data;
		}

		vyr_test_clock_advance(1); // a time stamp of its own, kept by the copy sent again
		const dataman_response_s first = requester.send(request);
		const dataman_response_s again = requester.send(request);
		EXPECT_EQ(first.status, kSuccess);
		EXPECT_EQ(again.status, first.status);
		EXPECT_EQ(again.request_type, c.request_type);
		EXPECT_EQ(again.index, c.index);
		EXPECT_EQ(memcmp(again.data, first.data, sizeof(first.data)), 0);

		if (c.again_later) {
			vyr_test_clock_advance(1);
			EXPECT_EQ(requester.send(request).status, kSuccess);
		}
	}

	// The later copy of the first write and the write of other data are new requests; the read
	// changes nothing and is served at every copy.
	const vyr_test::CommandResult r = dataman("status");
	EXPECT_NE(r.out.find("INFO  [dataman] Writes   3\n"
			     "INFO  [dataman] Reads    2\n"
			     "INFO  [dataman] Clears   1\n"), std::string::npos) << r.out;
	EXPECT_EQ(requester.read(DM_KEY_SAFE_POINTS_0, 4, 1).data[0], two);
	stop_store();
}

TEST_F(DatamanTest, ShellVerbs)
{
	vyr_test::CommandResult r = dataman("start -f /fs/microsd/a -r");
	EXPECT_EQ(r.status, -1);
	EXPECT_NE(r.out.find("WARN  [dataman] -f and -r are mutually exclusive"), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("Usage: dataman"), std::string::npos) << r.out;

	r = dataman("start -x");
	EXPECT_EQ(r.status, -1);
	EXPECT_NE(r.out.find("Usage: dataman"), std::string::npos) << r.out;

	r = dataman("status");
	EXPECT_EQ(r.status, -1);
	EXPECT_NE(r.out.find("dataman worker thread not running"), std::string::npos) << r.out;

	r = dataman("start -f /fs/microsd/my_store");
	ASSERT_EQ(r.status, 0);
	EXPECT_NE(r.out.find("INFO  [dataman] dataman file set to: /fs/microsd/my_store"), std::string::npos) << r.out;
	EXPECT_TRUE(std::filesystem::exists(_root.host("/fs/microsd/my_store")));

	r = dataman("start -r");
	EXPECT_EQ(r.status, -1);
	EXPECT_NE(r.out.find("WARN  [dataman] dataman already running"), std::string::npos) << r.out;

	{
		RawRequester requester;
		const uint8_t one = 1;
		requester.write(DM_KEY_SAFE_POINTS_0, 0, &one, 1);
		requester.read(DM_KEY_SAFE_POINTS_0, 0, 1);
		requester.read(DM_KEY_SAFE_POINTS_0, 0, 1);
		requester.clear(DM_KEY_SAFE_POINTS_1);
	}

	r = dataman("status");
	EXPECT_EQ(r.status, 0);
	EXPECT_NE(r.out.find("INFO  [dataman] Writes   1\n"
			     "INFO  [dataman] Reads    2\n"
			     "INFO  [dataman] Clears   1\n"), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("dataman: read: 2 events"), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("dataman: write: 1 events"), std::string::npos) << r.out;

	r = dataman("bogus");
	EXPECT_EQ(r.status, -1);
	EXPECT_NE(r.out.find("Usage: dataman"), std::string::npos) << r.out;

	r = dataman("stop");
	EXPECT_EQ(r.status, 0);
	ASSERT_TRUE(vyr_test::wait_for([] {
		vyr_test_clock_advance(100000);
		return !dataman_test::store_running();
	}));

	r = dataman("status");
	EXPECT_EQ(r.status, -1);
	EXPECT_NE(r.out.find("dataman worker thread not running"), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("Usage: dataman"), std::string::npos) << r.out;
}

// A file that cannot be opened (a folder in its place): the store runs in RAM, says so and tells
// the checks; its clients are served.
TEST_F(DatamanTest, AFileThatCannotBeOpenedLeavesTheStoreRunningInRam)
{
	std::filesystem::create_directories(_root.store_file());
	vEDO::Subscription status_sub{ORB_ID(dataman_status)};
	const vyr_test::CommandResult r = dataman("start");
	EXPECT_EQ(r.status, 0) << r.out;
	EXPECT_NE(r.out.find("WARN  [dataman] Could not open data manager file /fs/microsd/dataman"), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("ERROR [dataman] mission storage /fs/microsd/dataman unusable: records are kept in RAM only"),
		  std::string::npos) << r.out;
	EXPECT_NE(r.out.find("INFO  [dataman] data manager RAM size is 68528 bytes"), std::string::npos) << r.out;
	EXPECT_TRUE(dataman_test::store_running());

	dataman_status_s status{};
	ASSERT_TRUE(vyr_test::wait_for([&] { return status_sub.update(&status); }));
	EXPECT_TRUE(status.storage_failed);
	EXPECT_EQ(status.backend, dataman_status_s::BACKEND_RAM);

	RawRequester requester;
	const mission_item_s item = waypoint(46.5, 6.6, 10.f);
	ASSERT_EQ(requester.write(DM_KEY_WAYPOINTS_OFFBOARD_0, 3, &item, sizeof(item)).status, kSuccess);
	const dataman_response_s read = requester.read(DM_KEY_WAYPOINTS_OFFBOARD_0, 3, sizeof(item));
	EXPECT_EQ(read.status, kSuccess);
	EXPECT_EQ(memcmp(read.data, &item, sizeof(item)), 0);
	stop_store();

	// Stopped and started on a usable file, it is the file store again.
	const vyr_test::CommandResult again = dataman("start -f /fs/microsd/dataman2");
	ASSERT_EQ(again.status, 0) << again.out;
	ASSERT_TRUE(vyr_test::wait_for([&] { return status_sub.update(&status) && !status.storage_failed; }));
	EXPECT_EQ(status.backend, dataman_status_s::BACKEND_FILE);
}

} // namespace
