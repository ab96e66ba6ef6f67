#include "slcan_fuzz.h"
#include "host_stand_ins.h"

#include "../can_bus.hpp"
#include "../slcan_endpoint.hpp"

#include <lib/fuzz/stand_ins.h>

#include <string.h>

#include <string>

namespace slcan_fuzz
{
namespace
{

constexpr char kTyped[] = "/dev/fuzz_slcan_typed";
constexpr char kListener[] = "/dev/fuzz_slcan_listener";

struct Frame {
	bool extended;
	uint32_t id;
	std::string data; // the data bytes' hex digits, upper case
	bool operator==(const Frame &o) const { return extended == o.extended && id == o.id && data == o.data; }
};

bool hex(const std::string &text, size_t at, size_t digits, uint32_t &out)
{
	out = 0;

	if (at + digits > text.size()) {
		return false;
	}

	for (size_t i = at; i < at + digits; i++) {
		const char c = text[i];
		const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;

		if (d < 0) {
			return false;
		}

		out = out << 4 | uint32_t(d);
	}

	return true;
}

// A frame line "tiiildd.." or "Tiiiiiiiildd.."; false when it is not one.
bool parse_frame(const std::string &line, Frame &out)
{
	if (line.empty() || (line[0] != 't' && line[0] != 'T')) {
		return false;
	}

	out.extended = line[0] == 'T';
	const size_t id_digits = out.extended ? 8 : 3;
	uint32_t dlc = 0;

	if (!hex(line, 1, id_digits, out.id) || !hex(line, 1 + id_digits, 1, dlc) || dlc > 8
	    || line.size() != 2 + id_digits + 2 * dlc || out.id > (out.extended ? 0x1fffffffu : 0x7ffu)) {
		return false;
	}

	out.data.clear();

	for (size_t i = 2 + id_digits; i < line.size(); i++) {
		out.data += static_cast<char>(line[i] >= 'a' ? line[i] - 'a' + 'A' : line[i]);
	}

	return true;
}

// Splits text at CR; what follows the last CR is dropped.
std::vector<std::string> lines_of(const std::string &text)
{
	std::vector<std::string> lines;
	std::string line;

	for (char c : text) {
		if (c == '\r') {
			lines.push_back(line);
			line.clear();

		} else {
			line += c;
		}
	}

	return lines;
}

// The frames the typed adapter accepted: its answers, one per command line, zipped with the lines.
std::vector<Frame> accepted_frames(const std::string &typed, const std::string &answers)
{
	std::string text;

	for (char c : typed) {
		if (c != '\n') {
			text += c;
		}
	}

	const std::vector<std::string> lines = lines_of(text);
	std::vector<Frame> accepted;
	size_t at = 0;

	for (const std::string &line : lines) {
		if (at >= answers.size()) {
			__builtin_trap(); // a command line without an answer
		}

		if (answers[at] == 0x07) {
			at++;
			continue;
		}

		const size_t end = answers.find('\r', at);

		if (end == std::string::npos) {
			__builtin_trap();
		}

		const std::string answer = answers.substr(at, end - at);
		at = end + 1;

		if (answer == "z" || answer == "Z") {
			Frame f;

			if (line.size() > 31 || !parse_frame(line, f) || (answer == "Z") != f.extended) {
				__builtin_trap(); // accepted what is no frame, or answered for the other kind
			}

			accepted.push_back(f);

		} else if (!answer.empty() && !(answer.size() == 3 && answer[0] == 'F')) {
			__builtin_trap();
		}
	}

	if (at != answers.size()) {
		__builtin_trap(); // answers without a command line
	}

	return accepted;
}

} // namespace

int run(const uint8_t *data, size_t size)
{
	if (size < 2) {
		return 0;
	}

	fuzz_support::set_time_us(1000000);
	const char rate = static_cast<char>('0' + data[0] % 9);
	const size_t piece = data[1] % 32 + 1;
	const std::string typed(reinterpret_cast<const char *>(data + 2), size - 2);

	{
		vyr::can::Bus bus("fuzz");
		vyr::can::SlcanEndpoint adapter(bus, "typed");
		vyr::can::SlcanEndpoint listener(bus, "listener");

		if (adapter.open(kTyped) != 0 || listener.open(kListener) != 0) {
			__builtin_trap();
		}

		const char open_listener[] = {'S', rate, '\r', 'O', '\r'};
		listener.input(open_listener, sizeof(open_listener));

		for (size_t at = 0; at < typed.size(); at += piece) {
			adapter.input(typed.data() + at, typed.size() - at < piece ? typed.size() - at : piece);
			run_pumps_until(fuzz_support::time_us() + 2000, 1000);
		}

		// Long enough for 32 frames at 10 kbit/s.
		run_pumps_until(fuzz_support::time_us() + 1000000, 10000);

		const std::vector<Frame> accepted = accepted_frames(typed, pty_output(kTyped));
		const std::vector<std::string> heard = lines_of(pty_output(kListener));

		if (heard.size() < 2 || !heard[0].empty() || !heard[1].empty()) {
			__builtin_trap(); // the listener's own "Sn" and "O"
		}

		size_t next = 0;

		for (size_t i = 2; i < heard.size(); i++) {
			Frame f;

			if (!parse_frame(heard[i], f)) {
				__builtin_trap();
			}

			while (next < accepted.size() && !(accepted[next] == f)) {
				next++;
			}

			if (next == accepted.size()) {
				__builtin_trap(); // a frame nobody sent, or out of order
			}

			next++;
		}
	}

	return 0;
}

} // namespace slcan_fuzz
