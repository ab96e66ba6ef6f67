// Message table: known rows, lookup, and the generated constants and functions of every message.

#include <lib/mavlink/mavlink.h>
#include <lib/mavlink/test_support/message_reflection.h>

#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <random>
#include <vector>

namespace
{

using mavlink_reflection::FieldInfo;
using mavlink_reflection::FieldType;
using mavlink_reflection::MessageInfo;
using mavlink_reflection::element_size;
using mavlink_reflection::field_size;

constexpr uint8_t NONE = MAVLINK_MSG_ENTRY_NO_TARGET;

TEST(MavlinkTable, KnownRowsHaveTheirCrcLengthsAndTargets)
{
	struct Row {
		const char *name;
		uint32_t id;
		uint8_t crc_extra, min_len, max_len, target_system_ofs, target_component_ofs;
	};
	const Row rows[] = {
		{"HEARTBEAT", 0, 50, 9, 9, NONE, NONE},
		{"COMMAND_LONG", 76, 152, 33, 33, 30, 31},
		{"COMMAND_ACK", 77, 143, 3, 10, 8, 9},
		{"HIL_SENSOR", 107, 108, 64, 65, NONE, NONE},
		{"HIL_STATE_QUATERNION", 115, 4, 64, 64, NONE, NONE},
		{"PROTOCOL_VERSION", 300, 217, 22, 22, NONE, NONE},
		{"COMPONENT_INFORMATION", 395, 0, 212, 212, NONE, NONE},
	};

	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		const mavlink_msg_entry_t *entry = mavlink_get_msg_entry(row.id);
		ASSERT_NE(entry, nullptr);
		EXPECT_EQ(entry->msgid, row.id);
		EXPECT_EQ(entry->crc_extra, row.crc_extra);
		EXPECT_EQ(entry->min_len, row.min_len);
		EXPECT_EQ(entry->max_len, row.max_len);
		EXPECT_EQ(entry->target_system_ofs, row.target_system_ofs);
		EXPECT_EQ(entry->target_component_ofs, row.target_component_ofs);
	}

	// The generated constants say the same.
	EXPECT_EQ(MAVLINK_MSG_ID_COMMAND_ACK, 77u);
	EXPECT_EQ(MAVLINK_MSG_ID_COMMAND_ACK_CRC, 143);
	EXPECT_EQ(MAVLINK_MSG_ID_COMMAND_ACK_MIN_LEN, 3);
	EXPECT_EQ(MAVLINK_MSG_ID_COMMAND_ACK_LEN, 10);
}

TEST(MavlinkTable, HoldsEveryMessageSortedAndFindsEachById)
{
	size_t count = 0;
	const mavlink_msg_entry_t *table = mavlink_msg_table(&count);
	ASSERT_EQ(count, 242u);

	for (size_t i = 0; i < count; i++) {
		if (i > 0) {
			EXPECT_LT(table[i - 1].msgid, table[i].msgid);
		}

		EXPECT_EQ(mavlink_get_msg_entry(table[i].msgid), &table[i]);
		EXPECT_LE(table[i].min_len, table[i].max_len);
	}

	// Ids around and between known ones are not found.
	for (uint32_t id : {1u << 23, 0xFFFFFFu, 298u, 65535u, 999u}) {
		EXPECT_EQ(mavlink_get_msg_entry(id), nullptr) << id;
	}

	// The ends of the table, where a binary search goes wrong first.
	EXPECT_EQ(mavlink_get_msg_entry(table[0].msgid)->msgid, 0u);
	EXPECT_EQ(mavlink_get_msg_entry(table[count - 1].msgid), &table[count - 1]);
}

TEST(MavlinkTable, EnumerationsTheLinkUsesHaveTheirValues)
{
	EXPECT_EQ(MAV_AUTOPILOT_VYR, 12u);
	EXPECT_EQ(MAV_TYPE_GCS, 6u);
	EXPECT_EQ(MAV_TYPE_ODID, 34u);
	EXPECT_EQ(MAV_STATE_ACTIVE, 4u);
	EXPECT_EQ(MAV_MODE_FLAG_SAFETY_ARMED, 128u);
	EXPECT_EQ(MAV_COMP_ID_UART_BRIDGE, 241u);
	EXPECT_EQ(MAV_CMD_REQUEST_MESSAGE, 512u);
	EXPECT_EQ(MAV_RESULT_ACCEPTED, 0u);
	EXPECT_EQ(MAV_PROTOCOL_CAPABILITY_MAVLINK2, 8192u);
	EXPECT_EQ(MAV_VTOL_STATE_FW, 4u);
	EXPECT_EQ(MAV_LANDED_STATE_ON_GROUND, 1u);
	EXPECT_EQ(MAVLINK_VERSION, 3);
}



// Every message: the table row agrees with its constants; pack writes each field little-endian at
// its wire offset; unpack gives every field back bit for bit; a payload cut to the minimum length
// reads its extension fields as zero.
TEST(MavlinkTable, EveryMessagePacksAndUnpacksEachFieldAtItsWireOffset)
{
	size_t count = 0;
	const MessageInfo *infos = mavlink_reflection::messages(&count);
	ASSERT_EQ(count, 242u);
	std::mt19937 random(7);

	for (size_t m = 0; m < count; m++) {
		const MessageInfo &info = infos[m];
		SCOPED_TRACE(info.name);
		const mavlink_msg_entry_t *entry = mavlink_get_msg_entry(info.id);
		ASSERT_NE(entry, nullptr);
		EXPECT_EQ(entry->crc_extra, info.crc_extra);
		EXPECT_EQ(entry->min_len, info.min_len);
		EXPECT_EQ(entry->max_len, info.max_len);

		std::vector<uint8_t> in(info.struct_size);

		for (uint8_t &b : in) {
			b = static_cast<uint8_t>(random());
		}

		uint8_t payload[MAVLINK_MAX_PAYLOAD_LEN];
		memset(payload, 0xA5, sizeof(payload));
		info.pack(in.data(), payload);

		size_t wire_end = 0;

		for (unsigned i = 0; i < info.field_count; i++) {
			const FieldInfo &f = info.fields[i];
			SCOPED_TRACE(f.name);
			EXPECT_EQ(f.wire_offset, wire_end) << "fields are packed back to back in wire order";
			wire_end = f.wire_offset + field_size(f);

			if (f.protocol_version) {
				EXPECT_EQ(payload[f.wire_offset], MAVLINK_VERSION);
				in[f.struct_offset] = MAVLINK_VERSION;
				continue;
			}

			const size_t n = element_size(f.type);

			for (size_t e = 0; e < (f.count ? f.count : 1u); e++) {
				for (size_t b = 0; b < n; b++) {
					// The host is little-endian: the struct's bytes in memory order are the wire's.
					ASSERT_EQ(payload[f.wire_offset + e * n + b], in[f.struct_offset + e * n + b]);
				}
			}
		}

		EXPECT_EQ(wire_end, info.max_len);

		std::vector<uint8_t> out(info.struct_size, 0x5A);
		info.unpack(payload, info.max_len, out.data());

		for (unsigned i = 0; i < info.field_count; i++) {
			const FieldInfo &f = info.fields[i];
			EXPECT_EQ(memcmp(&out[f.struct_offset], &in[f.struct_offset], field_size(f)), 0) << f.name;
		}

		// MAVLink 1 carries the minimum length: extension fields read as zero, the rest as sent.
		std::vector<uint8_t> shorter(info.struct_size, 0x5A);
		info.unpack(payload, info.min_len, shorter.data());

		for (unsigned i = 0; i < info.field_count; i++) {
			const FieldInfo &f = info.fields[i];
			const std::vector<uint8_t> zero(field_size(f), 0);
			const uint8_t *expected = f.extension ? zero.data() : &in[f.struct_offset];
			EXPECT_EQ(memcmp(&shorter[f.struct_offset], expected, field_size(f)), 0) << f.name;
		}
	}
}

} // namespace
