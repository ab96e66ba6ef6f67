/*
 * What the DroneCAN system tests share: a python-can tool on the CAN adapter, run beside the
 * firmware with its output read line by line as it comes; a console command answered up to an
 * echo after it; and the hexadecimal form of a data type signature for the tool's arguments.
 */
#pragma once

#include "firmware_process.h"

#include <stdint.h>
#include <stdio.h>
#include <sys/wait.h>

#include <string>
#include <vector>

namespace vyr_test
{

inline std::string hex64(uint64_t v)
{
	char text[17];
	snprintf(text, sizeof(text), "%016llx", static_cast<unsigned long long>(v));
	return text;
}

/* Runs command, then the echo of end; the output in between ("" when the echo did not come
 * within timeout_ms). */
inline std::string console_answer(FirmwareProcess &fc, const std::string &command, const std::string &end,
				  int timeout_ms = 20000)
{
	const size_t from = fc.output().size();
	fc.send(command + "\necho " + end + "\n");
	const size_t at = fc.wait_for_reply("nsh> " + end + "\n", timeout_ms, from);
	return at == std::string::npos ? "" : fc.output().substr(from, at - from);
}

/* A tool started with a shell command line (its standard error joined to its output). */
class PeerTool
{
public:
	explicit PeerTool(const std::string &command) : _pipe(popen(command.c_str(), "r")) {}
	~PeerTool() { finish(); }

	PeerTool(const PeerTool &) = delete;
	PeerTool &operator=(const PeerTool &) = delete;

	/* Reads lines until one starts with prefix (returned), or the tool ends ("" then). */
	std::string read_until(const std::string &prefix)
	{
		char buffer[512];

		while (_pipe != nullptr && fgets(buffer, sizeof(buffer), _pipe) != nullptr) {
			std::string line(buffer);
			_lines.push_back(line);

			if (line.compare(0, prefix.size(), prefix) == 0) {
				return line;
			}
		}

		return "";
	}

	/* Waits for the tool to end; its exit status (-1 when a signal ended it). */
	int finish()
	{
		if (_pipe != nullptr) {
			const int status = pclose(_pipe);
			_pipe = nullptr;
			_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
		}

		return _status;
	}

	const std::vector<std::string> &lines() const { return _lines; }

	std::string all() const
	{
		std::string out;

		for (const std::string &l : _lines) { out += l; }

		return out;
	}

private:
	FILE *_pipe{nullptr};
	int _status{-1};
	std::vector<std::string> _lines;
};

} // namespace vyr_test
