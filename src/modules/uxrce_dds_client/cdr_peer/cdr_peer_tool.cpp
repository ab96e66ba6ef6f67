// Tests only: the DDS bridge's serialisers on the command line, for the cross-check against an
// independent CDR implementation (cdr_roundtrip.cjs).
//
//   cdr_peer_tool types             every type name
//   cdr_peer_tool fields TYPE       "name type count" per field, definition order (type: a basic
//                                   type or a nested type's name)
//   cdr_peer_tool encode TYPE       the record filled by the value rule, serialised, in hex
//   cdr_peer_tool decode TYPE HEX   deserialises HEX and compares with the rule: "ok" or the
//                                   first field that differs (exit 1)
//   cdr_peer_tool batch             one of the commands above per input line, each answer followed
//                                   by "end STATUS" (one process for every type: each start of a
//                                   test program costs more than all its answers)
//
// The value rule numbers the scalar elements of a record 1, 2, 3 ... in definition order, nested
// records included, and gives element n a value of its type (value_of below; the script has the
// same rule).
#include "uxrce_dds_type_info.hpp"

#include <drivers/drv_hrt.h>
#include <vyr/clock.h>
#include <vyr/tim.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

namespace
{

const UxrceDdsTypeInfo *find_type(const char *name)
{
	size_t count = 0;
	const UxrceDdsTypeInfo *const *types = uxrce_dds_types(&count);

	for (size_t i = 0; i < count; i++) {
		if (strcmp(types[i]->name, name) == 0) {
			return types[i];
		}
	}

	return nullptr;
}

template<typename T>
void put(uint8_t *at, T value) { memcpy(at, &value, sizeof(T)); }

// Writes element n of the given basic type.
void value_of(const char *type, uint64_t n, uint8_t *at)
{
	const int64_t k = static_cast<int64_t>(n);

	if (strcmp(type, "bool") == 0) { put<uint8_t>(at, static_cast<uint8_t>(n % 2)); }

	else if (strcmp(type, "char") == 0) { put<char>(at, static_cast<char>(97 + n % 26)); }

	else if (strcmp(type, "int8") == 0) { put<int8_t>(at, static_cast<int8_t>(k % 200 - 100)); }

	else if (strcmp(type, "uint8") == 0) { put<uint8_t>(at, static_cast<uint8_t>(n % 250)); }

	else if (strcmp(type, "int16") == 0) { put<int16_t>(at, static_cast<int16_t>(k * 37 % 60000 - 30000)); }

	else if (strcmp(type, "uint16") == 0) { put<uint16_t>(at, static_cast<uint16_t>(n * 37 % 65000)); }

	else if (strcmp(type, "int32") == 0) { put<int32_t>(at, static_cast<int32_t>(k * 100003 - 50000000)); }

	else if (strcmp(type, "uint32") == 0) { put<uint32_t>(at, static_cast<uint32_t>(n * 2654435 % 4000000000u)); }

	else if (strcmp(type, "int64") == 0) { put<int64_t>(at, -(k * 1000000000000 + 7)); }

	else if (strcmp(type, "uint64") == 0) { put<uint64_t>(at, n * 1000003); }

	else if (strcmp(type, "float32") == 0) { put<float>(at, static_cast<float>(n) + 0.25f); }

	else if (strcmp(type, "float64") == 0) { put<double>(at, static_cast<double>(n) * 1000.5 + 0.125); }

	else { fprintf(stderr, "unknown type %s\n", type); exit(2); }
}

void fill(const UxrceDdsTypeInfo &type, uint8_t *record, uint64_t &n)
{
	for (size_t i = 0; i < type.field_count; i++) {
		const UxrceDdsFieldInfo &f = type.fields[i];

		for (uint32_t e = 0; e < (f.count > 0 ? f.count : 1); e++) {
			uint8_t *element = record + f.record_offset + e * f.element_size;

			if (f.nested != nullptr) {
				fill(*f.nested, element, n);

			} else {
				value_of(f.type, n++, element);
			}
		}
	}
}

// The first field whose bytes differ, or an empty text.
std::string compare(const UxrceDdsTypeInfo &type, const uint8_t *a, const uint8_t *b)
{
	for (size_t i = 0; i < type.field_count; i++) {
		const UxrceDdsFieldInfo &f = type.fields[i];

		for (uint32_t e = 0; e < (f.count > 0 ? f.count : 1); e++) {
			const uint32_t at = f.record_offset + e * f.element_size;

			if (f.nested != nullptr) {
				const std::string inner = compare(*f.nested, a + at, b + at);

				if (!inner.empty()) {
					return std::string(f.name) + "." + inner;
				}

			} else if (memcmp(a + at, b + at, f.element_size) != 0) {
				return std::string(f.name) + "[" + std::to_string(e) + "]";
			}
		}
	}

	return "";
}

// One command: argv[1] is its verb, as on the command line. Returns the exit status.
int command(int argc, const char *const *argv)
{
	if (argc == 2 && strcmp(argv[1], "types") == 0) {
		size_t count = 0;
		const UxrceDdsTypeInfo *const *types = uxrce_dds_types(&count);

		for (size_t i = 0; i < count; i++) {
			printf("%s\n", types[i]->name);
		}

		return 0;
	}

	const UxrceDdsTypeInfo *type = argc >= 3 ? find_type(argv[2]) : nullptr;

	if (type == nullptr) {
		fprintf(stderr, "usage: cdr_peer_tool types | fields TYPE | encode TYPE | decode TYPE HEX\n");
		return 2;
	}

	if (strcmp(argv[1], "fields") == 0) {
		for (size_t i = 0; i < type->field_count; i++) {
			printf("%s %s %u\n", type->fields[i].name, type->fields[i].type, type->fields[i].count);
		}

		return 0;
	}

	std::vector<uint8_t> record(type->record_size, 0);
	uint64_t n = 1;
	fill(*type, record.data(), n);

	if (strcmp(argv[1], "encode") == 0) {
		std::vector<uint8_t> wire(type->wire_size, 0);
		xrce::CdrBuffer out(wire.data(), wire.size());

		if (!type->serialize(record.data(), out, 0)) {
			return 1;
		}

		for (uint8_t b : wire) {
			printf("%02x", b);
		}

		printf("\n");
		return 0;
	}

	if (strcmp(argv[1], "decode") == 0 && argc == 4) {
		std::vector<uint8_t> wire;

		for (const char *p = argv[3]; p[0] != '\0' && p[1] != '\0'; p += 2) {
			const char byte[3] = {p[0], p[1], '\0'};
			wire.push_back(static_cast<uint8_t>(strtoul(byte, nullptr, 16)));
		}

		std::vector<uint8_t> back(type->record_size, 0);
		xrce::CdrBuffer in(wire.data(), wire.size());

		if (!type->deserialize(in, back.data(), 0)) {
			printf("short\n");
			return 1;
		}

		const std::string differs = compare(*type, record.data(), back.data());
		printf("%s\n", differs.empty() ? "ok" : ("differs at " + differs).c_str());
		return differs.empty() && in.offset() == type->wire_size ? 0 : 1;
	}

	return 2;
}

} // namespace

int main(int argc, char **argv)
{
	// The rule's times lie before "now" (1000 s on), so incoming times pass unchanged. The timer
	// is moved on in steps its counter can follow.
	vyr_tim2_reset();
	vyr_test_clock_enable(0);
	hrt_init();

	for (int i = 0; i < 1000; i++) {
		vyr_test_clock_advance(1'000'000);
		hrt_absolute_time();
	}

	if (argc != 2 || strcmp(argv[1], "batch") != 0) {
		return command(argc, argv);
	}

	std::string line;

	for (int c = getchar(); c != EOF; c = getchar()) {
		if (c != '\n') {
			line.push_back(static_cast<char>(c));
			continue;
		}

		std::vector<std::string> words{"cdr_peer_tool"};
		size_t start = 0;

		while (start < line.size()) {
			const size_t space = line.find(' ', start);
			const size_t end = space == std::string::npos ? line.size() : space;

			if (end > start) {
				words.push_back(line.substr(start, end - start));
			}

			start = end + 1;
		}

		std::vector<const char *> args;

		for (const std::string &word : words) {
			args.push_back(word.c_str());
		}

		const int status = command(static_cast<int>(args.size()), args.data());
		printf("end %d\n", status);
		line.clear();
	}

	return 0;
}
