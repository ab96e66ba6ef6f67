// Prints what the test reader sees in a VOri log, for tests written in other languages:
//
//   vori_dump <file>
//
// "header_ok 0|1", "trailing <bytes after the last whole message>", one line per header message
// up to the first subscription ("<letter> <name>": of the I, M, P and Q keys, the F topics; a
// continued M is not repeated; a P line ends with its 4 value bytes in hexadecimal, as two
// headers written at different times differ where a parameter changed between them), then
// "A <count>", "D <count>" of the rest and "M <name>" for each M key in it, in the order they
// first come. Exits 1 when the file cannot be read as a log.
#include "vori_reader.h"

#include <stdio.h>

#include <set>
#include <string>
#include <vector>

namespace
{

// The key of an I, M, P or Q message, the topic name of an F, "" for the others.
std::string key_of(const vori_test::Message &m)
{
	const std::vector<uint8_t> &b = m.body;
	size_t at = 0;

	switch (m.type) {
	case 'I':
	case 'P': at = 0; break;

	case 'M':
	case 'Q': at = 1; break;

	case 'F': {
			const std::string text(b.begin(), b.end());
			return text.substr(0, text.find(':'));
		}

	default: return "";
	}

	if (b.size() <= at || b.size() < at + 1 + b[at]) {
		return "?";
	}

	// "type name": the name alone (a text's type carries its length).
	const std::string key(b.begin() + static_cast<long>(at) + 1, b.begin() + static_cast<long>(at) + 1 + b[at]);
	return key.substr(key.find(' ') + 1);
}

} // namespace

int main(int argc, char *argv[])
{
	if (argc != 2) {
		fprintf(stderr, "usage: vori_dump <file>\n");
		return 2;
	}

	const vori_test::Log log = vori_test::parse_file(argv[1]);
	printf("header_ok %d\ntrailing %zu\n", log.header_ok ? 1 : 0, log.trailing_bytes);

	if (!log.header_ok) {
		return 1;
	}

	size_t i = 0;
	std::string last_m;

	for (; i < log.messages.size() && log.messages[i].type != 'A'; i++) {
		const vori_test::Message &m = log.messages[i];
		const std::string key = key_of(m);

		if (m.type == 'M' && m.body[0] != 0 && key == last_m) {
			continue; // a continued M
		}

		last_m = m.type == 'M' ? key : "";

		if (m.type == 'P' && m.body.size() >= 4) {
			const uint8_t *v = m.body.data() + m.body.size() - 4;
			printf("P %s %02x%02x%02x%02x\n", key.c_str(), v[0], v[1], v[2], v[3]);
			continue;
		}

		printf("%c %s\n", m.type, key.c_str());
	}

	size_t a = 0, d = 0;
	std::set<std::string> seen;
	std::vector<std::string> m_after;

	for (; i < log.messages.size(); i++) {
		const vori_test::Message &m = log.messages[i];
		a += m.type == 'A';
		d += m.type == 'D';

		if (m.type == 'M' && seen.insert(key_of(m)).second) {
			m_after.push_back(key_of(m));
		}
	}

	printf("A %zu\nD %zu\n", a, d);

	for (const std::string &key : m_after) {
		printf("M %s\n", key.c_str());
	}

	return 0;
}
