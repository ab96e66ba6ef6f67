/*
 * Tests only: the library's side of the round trip against an independent MAVLink implementation
 * (peer_roundtrip.cjs drives it).
 *
 *   mavlink_peer_tool table    prints the message table with every message's fields (JSON)
 *   mavlink_peer_tool decode   reads a hex byte stream on stdin, parses it on a channel and prints
 *                              every message with its header and decoded fields (JSON)
 *   mavlink_peer_tool encode   reads requests on stdin, one a line:
 *                                <v1|v2> <sysid> <compid> <msgid> <field>=<value> ...
 *                              (arrays comma-separated, char arrays as hex bytes), sends each through
 *                              the library's send path and prints the frames as hex (JSON)
 */

#include <lib/mavlink/mavlink.h>
#include <lib/mavlink/test_support/mavlink_test_link.h>
#include <lib/mavlink/test_support/message_reflection.h>

#include <inttypes.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

using mavlink_reflection::FieldInfo;
using mavlink_reflection::FieldType;
using mavlink_reflection::MessageInfo;
using mavlink_reflection::element_size;

namespace
{

// The names are the C type names that go into the JSON of print_table. The switch has no default,
// so a compiler that checks enum switches can point out a FieldType added later without a name
// here; the "?" after it covers a value outside the enum.
const char *type_name(FieldType type)
{
	switch (type) {
	case FieldType::Char: return "char";

	case FieldType::Int8: return "int8_t";

	case FieldType::UInt8: return "uint8_t";

	case FieldType::Int16: return "int16_t";

	case FieldType::UInt16: return "uint16_t";

	case FieldType::Int32: return "int32_t";

	case FieldType::UInt32: return "uint32_t";

	case FieldType::Int64: return "int64_t";

	case FieldType::UInt64: return "uint64_t";

	case FieldType::Float: return "float";

	case FieldType::Double: return "double";
	}

	return "?";
}


// A linear scan by message id, which is enough for a test tool. It returns nullptr for an id that
// is not in the reflection list; encode turns that into an error for the request.
const MessageInfo *find(uint32_t id)
{
	size_t count = 0;
	const MessageInfo *infos = mavlink_reflection::messages(&count);

	for (size_t i = 0; i < count; i++) {
		if (infos[i].id == id) {
			return &infos[i];
		}
	}

	return nullptr;
}

// One element as JSON: numbers, 64-bit integers as strings (JSON numbers lose them), non-finite
// floats as strings.
std::string element_json(FieldType type, const uint8_t *p)
{
	// The longest texts are 64-bit integers with their quotes and doubles with 17 significant
	// digits, both well below 64 characters.
	char buf[64];

	switch (type) {
	// A char prints as its byte value, not as a character, so text fields need no JSON escaping
	// and bytes above 127 survive.
	case FieldType::Char:
	case FieldType::UInt8: snprintf(buf, sizeof(buf), "%u", *p); break;

	case FieldType::Int8: snprintf(buf, sizeof(buf), "%d", *reinterpret_cast<const int8_t *>(p)); break;

	// From here on the value is copied out with memcpy, because p is a plain byte pointer with no
	// promise of alignment.
	case FieldType::Int16: { int16_t v; memcpy(&v, p, 2); snprintf(buf, sizeof(buf), "%d", v); break; }

	case FieldType::UInt16: { uint16_t v; memcpy(&v, p, 2); snprintf(buf, sizeof(buf), "%u", v); break; }

	case FieldType::Int32: { int32_t v; memcpy(&v, p, 4); snprintf(buf, sizeof(buf), "%" PRId32, v); break; }

	case FieldType::UInt32: { uint32_t v; memcpy(&v, p, 4); snprintf(buf, sizeof(buf), "%" PRIu32, v); break; }

	case FieldType::Int64: { int64_t v; memcpy(&v, p, 8); snprintf(buf, sizeof(buf), "\"%" PRId64 "\"", v); break; }

	case FieldType::UInt64: { uint64_t v; memcpy(&v, p, 8); snprintf(buf, sizeof(buf), "\"%" PRIu64 "\"", v); break; }

	case FieldType::Float: {
			float v;
			memcpy(&v, p, 4);
			// Nine significant digits are enough to get the same float back from the text. NaN and
			// infinity have no JSON number form, so they go out quoted, such as "nan" or "-inf".
			snprintf(buf, sizeof(buf), isfinite(v) ? "%.9g" : "\"%g\"", static_cast<double>(v));
			break;
		}

	case FieldType::Double: {
			double v;
			memcpy(&v, p, 8);
			// A double needs 17 significant digits for the same exact round trip.
			snprintf(buf, sizeof(buf), isfinite(v) ? "%.17g" : "\"%g\"", v);
			break;
		}
	}

	return buf;
}

// Reads from the unpacked struct, hence struct_offset and not wire_offset. A count of 0 marks a
// single value and prints bare; an array of one still prints in brackets, as [5].
std::string field_json(const FieldInfo &f, const uint8_t *record)
{
	const uint8_t *p = record + f.struct_offset;
	const size_t n = element_size(f.type);

	if (f.count == 0) {
		return element_json(f.type, p);
	}

	std::string out = "[";

	for (unsigned i = 0; i < f.count; i++) {
		out += (i ? "," : "") + element_json(f.type, p + i * n);
	}

	return out + "]";
}

int print_table()
{
	size_t count = 0;
	const MessageInfo *infos = mavlink_reflection::messages(&count);
	printf("[\n");

	for (size_t i = 0; i < count; i++) {
		const MessageInfo &m = infos[i];
		const mavlink_msg_entry_t *e = mavlink_get_msg_entry(m.id);
		// An absent target offset is stored as 255 and printed as -1, so that the reader of the
		// JSON cannot take it for a payload position. The field offset printed below is the one on
		// the wire, and a count of 0 again means a single value.
		printf("{\"id\":%" PRIu32 ",\"name\":\"%s\",\"crc_extra\":%u,\"min_len\":%u,\"max_len\":%u,"
		       "\"target_system_ofs\":%d,\"target_component_ofs\":%d,\"fields\":[",
		       m.id, m.name, e->crc_extra, e->min_len, e->max_len,
		       e->target_system_ofs == MAVLINK_MSG_ENTRY_NO_TARGET ? -1 : e->target_system_ofs,
		       e->target_component_ofs == MAVLINK_MSG_ENTRY_NO_TARGET ? -1 : e->target_component_ofs);

		for (unsigned f = 0; f < m.field_count; f++) {
			const FieldInfo &fi = m.fields[f];
			printf("%s{\"name\":\"%s\",\"type\":\"%s\",\"count\":%u,\"offset\":%u,\"extension\":%s}", f ? "," : "",
			       fi.name, type_name(fi.type), fi.count, fi.wire_offset, fi.extension ? "true" : "false");
		}

		printf("]}%s\n", i + 1 < count ? "," : "");
	}

	printf("]\n");
	return 0;
}

// Characters that are not hex digits are skipped, so spaces and line breaks may separate bytes.
// Digits are paired across such gaps: "f d 09" gives FD 09. A last digit without a partner is
// dropped, and text without digits gives an empty vector.
std::vector<uint8_t> read_hex(const std::string &text)
{
	std::vector<uint8_t> bytes;
	std::string digits;

	for (char c : text) {
		if (isxdigit(static_cast<unsigned char>(c))) {
			digits += c;
		}
	}

	for (size_t i = 0; i + 1 < digits.size(); i += 2) {
		bytes.push_back(static_cast<uint8_t>(strtoul(digits.substr(i, 2).c_str(), nullptr, 16)));
	}

	return bytes;
}

// Decodes into a zeroed struct of the message's own size and prints from there. The message must
// have an id that find knows, since the result is used unchecked; the parser drops frames with
// unknown ids. The len printed is the payload length on the wire, which for MAVLink 2 may be
// shorter than the full message.
void print_message(const mavlink_message_t &msg, bool first)
{
	const MessageInfo *info = find(msg.msgid);
	std::vector<uint8_t> record(info->struct_size, 0);
	info->decode(&msg, record.data());
	printf("%s{\"msgid\":%" PRIu32 ",\"name\":\"%s\",\"v2\":%s,\"len\":%u,\"incompat_flags\":%u,\"seq\":%u,\"sysid\":%u,"
	       "\"compid\":%u,\"fields\":{", first ? "" : ",\n", msg.msgid, info->name, msg.magic == MAVLINK_STX_V2 ? "true" : "false",
	       msg.len, msg.incompat_flags, msg.seq, msg.sysid, msg.compid);

	for (unsigned f = 0; f < info->field_count; f++) {
		printf("%s\"%s\":%s", f ? "," : "", info->fields[f].name, field_json(info->fields[f], record.data()).c_str());
	}

	printf("}}");
}

int decode()
{
	const std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
	const std::vector<uint8_t> bytes = read_hex(text);
	// The parser keeps its state per channel, so it starts from a clean one before the first byte.
	mavlink_reset_channel(MAVLINK_COMM_0);
	mavlink_message_t msg{};
	mavlink_status_t status{};
	bool first = true;
	printf("{\"messages\":[\n");

	for (uint8_t c : bytes) {
		if (mavlink_parse_char(MAVLINK_COMM_0, c, &msg, &status)) {
			// One byte can make more than one message available, so the pending ones are taken out
			// before the next byte is fed. They reuse msg, which is why each is printed before the
			// next call.
			do {
				print_message(msg, first);
				first = false;
			} while (mavlink_parse_pending(MAVLINK_COMM_0, &msg, &status));
		}
	}

	// With empty input no parse call touches status, and the counters print as the zeros it was
	// initialised with.
	printf("\n],\"parse_error\":%u,\"drop_count\":%u,\"buffer_overrun\":%u}\n", status.parse_error,
	       status.packet_rx_drop_count, status.buffer_overrun);
	return 0;
}

// Parses one element from text into p; false when the text is not a value of the type.
bool parse_element(FieldType type, const std::string &text, uint8_t *p)
{
	char *end = nullptr;
	const char *s = text.c_str();

	switch (type) {
	case FieldType::Float: { const float v = strtof(s, &end); memcpy(p, &v, 4); break; }

	case FieldType::Double: { const double v = strtod(s, &end); memcpy(p, &v, 8); break; }

	// The 64-bit types have their own cases: strtoull reaches the upper half of the unsigned
	// range, which strtoll would cut off at its maximum.
	case FieldType::Int64: { const int64_t v = strtoll(s, &end, 10); memcpy(p, &v, 8); break; }

	case FieldType::UInt64: { const uint64_t v = strtoull(s, &end, 10); memcpy(p, &v, 8); break; }

	default: {
			const long long v = strtoll(s, &end, 10);
			const size_t n = element_size(type);
			// Two's complement, little-endian: the low n bytes are the value of either signedness.
			const uint64_t u = static_cast<uint64_t>(v);
			// For example, -2 as an int16_t becomes FF..FE in 64 bits, and the copy takes its two
			// low bytes FE FF.
			memcpy(p, &u, n);
			break;
		}
	}

	// The text must hold a number and nothing after it: an empty string leaves end at s, and "12x"
	// leaves end at the x, so both are refused.
	return end != s && *end == '\0';
}

// Writes into a struct that the caller has zeroed, so whatever the value does not cover stays
// zero: "1,2" for an array of four gives 1, 2, 0, 0. Too many items, or an empty one as in "1,,2",
// make it return false, possibly after earlier elements were written.
bool parse_field(const FieldInfo &f, const std::string &value, uint8_t *record)
{
	uint8_t *p = record + f.struct_offset;

	// Only char arrays are given in hex: 4142 sets the first two characters to "AB". A single char
	// goes through parse_element as a decimal number.
	if (f.type == FieldType::Char && f.count) {
		const std::vector<uint8_t> bytes = read_hex(value);

		if (bytes.size() > f.count) {
			return false;
		}

		// data() of an empty vector may be null, which memcpy must not be given even for zero
		// bytes.
		if (!bytes.empty()) {
			memcpy(p, bytes.data(), bytes.size());
		}

		return true;
	}

	if (f.count == 0) {
		return parse_element(f.type, value, p);
	}

	std::stringstream list(value);
	std::string item;
	unsigned i = 0;

	while (std::getline(list, item, ',')) {
		if (i >= f.count || !parse_element(f.type, item, p + i * element_size(f.type))) {
			return false;
		}

		i++;
	}

	return true;
}

// Frames are collected by the test link and printed only after the last request, so a failing run
// writes its reason to stderr and leaves stdout empty.
int encode()
{
	mavlink_test_link::reset();
	// Each request overwrites the global sender identity, so the present one is kept to be put
	// back after the loop.
	const mavlink_system_t saved = mavlink_system;
	std::string line;
	int requests = 0;

	while (std::getline(std::cin, line)) {
		std::stringstream words(line);
		std::string version;
		unsigned sysid = 0, compid = 0;
		uint32_t msgid = 0;

		// A line without the four leading values, such as a blank one, is skipped and does not
		// count as a request.
		if (!(words >> version >> sysid >> compid >> msgid)) {
			continue;
		}

		const MessageInfo *info = find(msgid);

		if (info == nullptr) {
			fprintf(stderr, "unknown message id %" PRIu32 "\n", msgid);
			return 1;
		}

		std::vector<uint8_t> record(info->struct_size, 0);
		std::string assignment;

		// Words are split at white space, so a value cannot contain any. Fields not named keep the
		// zero of the fresh record.
		while (words >> assignment) {
			const size_t eq = assignment.find('=');
			const std::string name = assignment.substr(0, eq);
			const FieldInfo *field = nullptr;

			for (unsigned f = 0; f < info->field_count; f++) {
				if (name == info->fields[f].name) {
					field = &info->fields[f];
				}
			}

			if (eq == std::string::npos || field == nullptr || !parse_field(*field, assignment.substr(eq + 1), record.data())) {
				fprintf(stderr, "%s: cannot set \"%s\"\n", info->name, assignment.c_str());
				return 1;
			}
		}

		// Identity and protocol version must be set before send, which builds the frame from them.
		// Any version word other than "v1" selects MAVLink 2.
		mavlink_system = {static_cast<uint8_t>(sysid), static_cast<uint8_t>(compid)};
		mavlink_set_channel_mavlink1_output(MAVLINK_COMM_0, version == "v1");

		if (info->send(MAVLINK_COMM_0, record.data()) != 0) {
			fprintf(stderr, "%s: not sent\n", info->name);
			return 1;
		}

		requests++;
	}

	mavlink_system = saved;
	const std::vector<mavlink_test_link::Bytes> frames = mavlink_test_link::frames(MAVLINK_COMM_0);

	// Each request must have produced exactly one frame; otherwise the printed list could not be
	// matched to the requests by position.
	if (static_cast<int>(frames.size()) != requests || mavlink_test_link::length_mismatches() != 0) {
		fprintf(stderr, "%zu frames for %d requests\n", frames.size(), requests);
		return 1;
	}

	printf("[\n");

	for (size_t i = 0; i < frames.size(); i++) {
		printf("\"");

		for (uint8_t b : frames[i]) {
			printf("%02x", b);
		}

		printf("\"%s\n", i + 1 < frames.size() ? "," : "");
	}

	printf("]\n");
	return 0;
}

} // namespace

int main(int argc, char **argv)
{
	// A missing argument becomes an empty command, which matches none of the modes and ends at the
	// usage text. Exit status 2 means wrong usage, 1 a failed encode.
	const std::string command = argc > 1 ? argv[1] : "";

	if (command == "table") {
		return print_table();
	}

	if (command == "decode") {
		return decode();
	}

	if (command == "encode") {
		return encode();
	}

	fprintf(stderr, "usage: mavlink_peer_tool table|decode|encode\n");
	return 2;
}
