// A reader of VOri logs for tests, written from the file format alone (it shares no code with the
// logger): the 16-byte file header, then messages of a 3-byte header (u16 size, letter) and body.
#pragma once

#include <math.h>
#include <stdint.h>
#include <string.h>

#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace vori_test
{

struct Message {
	char type;
	std::vector<uint8_t> body; // the bytes after the 3-byte header
	size_t offset;             // of the message header in the file
};

inline uint16_t u16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint64_t u64(const uint8_t *p)
{
	uint64_t v = 0;

	for (int i = 7; i >= 0; i--) { v = (v << 8) | p[i]; }

	return v;
}

struct Log {
	bool header_ok{false};
	uint8_t header[16] {};
	uint64_t start_time{0};
	std::vector<Message> messages;
	size_t trailing_bytes{0}; // bytes after the last whole message (of the log's own part)
	uint64_t appended_offset{0}; // where appended data begins (0: none)
	std::vector<Message> appended; // messages of the appended part

	// I keys: "type name" -> value bytes (first occurrence).
	std::map<std::string, std::vector<uint8_t>> info() const
	{
		std::map<std::string, std::vector<uint8_t>> out;

		for (const Message &m : messages) {
			if (m.type == 'I' && !m.body.empty()) {
				const size_t key_len = m.body[0];
				std::string key(m.body.begin() + 1, m.body.begin() + 1 + key_len);
				out.emplace(key, std::vector<uint8_t>(m.body.begin() + 1 + key_len, m.body.end()));
			}
		}

		return out;
	}

	// The I keys in file order.
	std::vector<std::string> info_keys() const
	{
		std::vector<std::string> out;

		for (const Message &m : messages) {
			if (m.type == 'I') {
				out.emplace_back(m.body.begin() + 1, m.body.begin() + 1 + m.body[0]);
			}
		}

		return out;
	}

	// The text of an I key "char[n] name", or "" when absent.
	std::string info_string(const std::string &name) const
	{
		for (const auto &kv : info()) {
			const size_t space = kv.first.find(' ');

			if (space != std::string::npos && kv.first.substr(space + 1) == name && kv.first.rfind("char[", 0) == 0) {
				return std::string(kv.second.begin(), kv.second.end());
			}
		}

		return "";
	}

	// The M parts of a name, joined ("" when absent).
	std::string info_multiple(const std::string &name) const
	{
		std::string out;

		for (const Message &m : messages) {
			if (m.type == 'M' && m.body.size() >= 2) {
				const size_t key_len = m.body[1];
				const std::string key(m.body.begin() + 2, m.body.begin() + 2 + key_len);

				if (key.substr(key.find(' ') + 1) == name) {
					out.append(m.body.begin() + 2 + key_len, m.body.end());
				}
			}
		}

		return out;
	}

	// F texts by topic name.
	std::map<std::string, std::string> formats() const
	{
		std::map<std::string, std::string> out;

		for (const Message &m : messages) {
			if (m.type == 'F') {
				const std::string text(m.body.begin(), m.body.end());
				out[text.substr(0, text.find(':'))] = text;
			}
		}

		return out;
	}

	// msg_id -> (topic name, instance) from the A messages.
	std::map<uint16_t, std::pair<std::string, uint8_t>> subscriptions() const
	{
		std::map<uint16_t, std::pair<std::string, uint8_t>> out;

		for (const Message &m : messages) {
			if (m.type == 'A' && m.body.size() >= 3) {
				out[u16(&m.body[1])] = {std::string(m.body.begin() + 3, m.body.end()), m.body[0]};
			}
		}

		return out;
	}

	// The D messages of one instance of a topic, in file order.
	std::vector<const Message *> data(const std::string &topic, uint8_t instance = 0) const
	{
		std::vector<const Message *> out;
		const auto subs = subscriptions();

		for (const Message &m : messages) {
			if (m.type == 'D' && m.body.size() >= 2) {
				const auto it = subs.find(u16(&m.body[0]));

				if (it != subs.end() && it->second.first == topic && it->second.second == instance) {
					out.push_back(&m);
				}
			}
		}

		return out;
	}

	// Indexes of the messages of a type.
	std::vector<size_t> indexes(char type) const
	{
		std::vector<size_t> out;

		for (size_t i = 0; i < messages.size(); i++) {
			if (messages[i].type == type) { out.push_back(i); }
		}

		return out;
	}
};

// ---- record layouts from the F messages ----

// Size of a basic type, 0 for a record type.
inline size_t basic_size(const std::string &type)
{
	static const std::map<std::string, size_t> sizes = {
		{"int8_t", 1}, {"uint8_t", 1}, {"bool", 1}, {"char", 1}, {"int16_t", 2}, {"uint16_t", 2}, {"int32_t", 4},
		{"uint32_t", 4}, {"float", 4}, {"int64_t", 8}, {"uint64_t", 8}, {"double", 8},
	};
	const auto it = sizes.find(type);
	return it == sizes.end() ? 0 : it->second;
}

struct Field {
	std::string type;
	size_t count;
	std::string name;
};

// The fields of an F text ("name:type name;type[n] name;...").
inline std::vector<Field> fields_of(const std::string &format_text)
{
	std::vector<Field> out;
	std::string list = format_text.substr(format_text.find(':') + 1);
	size_t pos = 0;

	while (pos < list.size()) {
		const size_t semi = list.find(';', pos);
		const std::string field = list.substr(pos, semi - pos);
		pos = semi == std::string::npos ? list.size() : semi + 1;
		const size_t space = field.find(' ');
		std::string type = field.substr(0, space);
		size_t count = 1;
		const size_t bracket = type.find('[');

		if (bracket != std::string::npos) {
			count = std::stoul(type.substr(bracket + 1));
			type = type.substr(0, bracket);
		}

		out.push_back({type, count, field.substr(space + 1)});
	}

	return out;
}

// Size of a record type by its F text: full (with fill) or without the trailing _padding0; a
// type without an F counts 0.
inline size_t record_size(const std::map<std::string, std::string> &formats, const std::string &name, bool with_padding)
{
	const auto it = formats.find(name);

	if (it == formats.end()) {
		return 0;
	}

	const std::vector<Field> fields = fields_of(it->second);
	size_t size = 0;

	for (size_t i = 0; i < fields.size(); i++) {
		const Field &f = fields[i];

		if (!with_padding && i + 1 == fields.size() && f.name == "_padding0") {
			break;
		}

		const size_t element = basic_size(f.type);
		size += f.count * (element != 0 ? element : record_size(formats, f.type, true));
	}

	return size;
}

// Where a top-level field of a record lies in a D message's body (after its 2-byte id), and its
// basic type ("" when the record has no such basic field).
struct FieldPlace {
	size_t offset{0};
	std::string type;
};

inline FieldPlace field_place(const std::map<std::string, std::string> &formats, const std::string &record,
			      const std::string &name)
{
	const auto it = formats.find(record);

	if (it == formats.end()) {
		return {};
	}

	size_t offset = 2;

	for (const Field &f : fields_of(it->second)) {
		const size_t element = basic_size(f.type);

		if (f.name == name) {
			return element != 0 ? FieldPlace{offset, f.type} : FieldPlace{};
		}

		offset += f.count * (element != 0 ? element : record_size(formats, f.type, true));
	}

	return {};
}

// The value of a basic field in a D message's body (NAN when it does not fit the body).
inline double field_number(const std::vector<uint8_t> &body, const FieldPlace &place)
{
	const size_t size = basic_size(place.type);

	if (size == 0 || place.offset + size > body.size()) {
		return NAN;
	}

	const uint8_t *p = &body[place.offset];
	uint64_t raw = 0;

	for (size_t i = size; i > 0; i--) { raw = (raw << 8) | p[i - 1]; }

	const std::string &t = place.type;

	if (t == "float") {
		float f;
		const uint32_t bits = static_cast<uint32_t>(raw);
		memcpy(&f, &bits, 4);
		return f;
	}

	if (t == "double") {
		double d;
		memcpy(&d, &raw, 8);
		return d;
	}

	if (t[0] == 'i') { // a signed integer: extend its sign
		const unsigned shift = static_cast<unsigned>(64 - 8 * size);
		return static_cast<double>(static_cast<int64_t>(raw << shift) >> shift);
	}

	return static_cast<double>(raw);
}

// Messages from pos up to end; returns where parsing stopped.
inline size_t parse_messages(const std::vector<uint8_t> &bytes, size_t pos, size_t end, std::vector<Message> &out)
{
	while (pos + 3 <= end) {
		const size_t size = u16(&bytes[pos]);

		if (pos + 3 + size > end) {
			break;
		}

		Message m;
		m.type = static_cast<char>(bytes[pos + 2]);
		m.body.assign(bytes.begin() + static_cast<long>(pos) + 3, bytes.begin() + static_cast<long>(pos + 3 + size));
		m.offset = pos;
		out.push_back(std::move(m));
		pos += 3 + size;
	}

	return pos;
}

// The log's messages; when the flag-bits message says data was appended (a crash record), the
// log's own part ends at the first appended offset (a cut message before it is left out) and
// the appended messages are read from there.
inline Log parse(const std::vector<uint8_t> &bytes)
{
	Log log;

	if (bytes.size() < 16) {
		return log;
	}

	memcpy(log.header, bytes.data(), 16);
	static const uint8_t magic[7] = {'V', 'O', 'r', 'i', 0x01, 0x12, 0x35};
	log.header_ok = memcmp(bytes.data(), magic, 7) == 0 && bytes[7] == 1;
	log.start_time = u64(&bytes[8]);
	size_t end = bytes.size();

	// B right after the header: incompat flag bit 0 and three appended offsets.
	if (bytes.size() >= 16 + 43 && bytes[18] == 'B' && (bytes[27] & 1) != 0) {
		log.appended_offset = u64(&bytes[35]);

		if (log.appended_offset > 0 && log.appended_offset <= bytes.size()) {
			end = log.appended_offset;
			parse_messages(bytes, end, bytes.size(), log.appended);
		}
	}

	const size_t pos = parse_messages(bytes, 16, end, log.messages);
	log.trailing_bytes = end - pos;
	return log;
}

inline std::vector<uint8_t> read_file(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline Log parse_file(const std::string &path) { return parse(read_file(path)); }

} // namespace vori_test
