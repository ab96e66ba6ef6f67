#include "firmware_process.h"

#include <gtest/gtest.h>

#include <support/wait_for.h>

#include <chrono>
#include <errno.h>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vyr_test
{

namespace
{

using Clock = std::chrono::steady_clock;

template<typename Pred>
bool wait_for_condition(Pred pred, int timeout_ms)
{
	return vyr_test::wait_for(pred, timeout_ms);
}

int remaining_ms(Clock::time_point deadline)
{
	const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
	return left > 0 ? static_cast<int>(left) : 0;
}

// The length of the log line's prefix ("WARN  [name] ") that starts at at, 0 when none starts
// there. DEBUG lines are never printed.
size_t log_prefix_at(const std::string &out, size_t at)
{
	static const char *const levels[] = {"INFO  [", "WARN  [", "ERROR [", "PANIC ["};

	for (const char *level : levels) {
		const size_t len = strlen(level);

		if (out.compare(at, len, level) != 0) {
			continue;
		}

		// The module's name, then "] ".
		const size_t close = out.find_first_of("]\n", at + len);

		if (close != std::string::npos && close > at + len && out[close] == ']' && out.compare(close, 2, "] ") == 0) {
			return close + 2 - at;
		}
	}

	return 0;
}

// out from from on without its log lines, and for each kept character its position in out.
void strip_log_lines(const std::string &out, size_t from, std::string &kept, std::vector<size_t> *positions)
{
	size_t pos = from;

	while (pos < out.size()) {
		if (log_prefix_at(out, pos) != 0) {
			const size_t end = out.find('\n', pos);
			pos = end == std::string::npos ? out.size() : end + 1;
			continue;
		}

		kept.push_back(out[pos]);

		if (positions != nullptr) {
			positions->push_back(pos);
		}

		pos++;
	}
}

} // namespace

size_t find_across_log_lines(const std::string &out, const std::string &text, size_t from)
{
	if (text.empty()) {
		return from <= out.size() ? from : std::string::npos;
	}

	std::string kept;
	std::vector<size_t> positions;
	strip_log_lines(out, from, kept, &positions);
	const size_t at = kept.find(text);
	return at == std::string::npos ? std::string::npos : positions[at + text.size() - 1] + 1;
}

std::string without_log_lines(const std::string &out)
{
	std::string kept;
	strip_log_lines(out, 0, kept, nullptr);
	return kept;
}

FirmwareProcess::FirmwareProcess(const std::vector<std::string> &argv)
{
	int in[2];
	int out[2];

	if (pipe2(in, O_CLOEXEC) != 0) {
		return;
	}

	if (pipe2(out, O_CLOEXEC) != 0) {
		close(in[0]);
		close(in[1]);
		return;
	}

	std::vector<char *> args;

	for (const std::string &a : argv) {
		args.push_back(const_cast<char *>(a.c_str()));
	}

	args.push_back(nullptr);

	const pid_t pid = fork();

	if (pid == 0) {
		// The flight stack runs in real time on the host: its IMU chips' FIFOs overflow and its
		// voter sees failures when a busy host (builds, other tests) holds its threads off for
		// some tens of milliseconds. On the board it runs above everything else; here it gets a
		// session of its own (so a host that shares the processor between sessions gives it its
		// own share, not a slice of the test runner's) and a raised priority (allowed to root,
		// as in CI; elsewhere it keeps the usual one).
		setsid();
		setpriority(PRIO_PROCESS, 0, -10);
		dup2(in[0], 0);
		dup2(out[1], 1);
		dup2(out[1], 2);
		execv(args[0], args.data());
		_exit(127);
	}

	close(in[0]);
	close(out[1]);

	if (pid < 0) {
		close(in[1]);
		close(out[0]);
		return;
	}

	// A test that writes after the process ended must see an error, not die.
	signal(SIGPIPE, SIG_IGN);
	_pid = pid;
	_in = in[1];
	_out = out[0];
	fcntl(_out, F_SETFL, O_NONBLOCK);
}

FirmwareProcess::~FirmwareProcess()
{
	close_input();

	if (_pid > 0) {
		int status;

		if (waitpid(_pid, &status, WNOHANG) == 0) {
			kill(_pid, SIGKILL);
			waitpid(_pid, &status, 0);
		}
	}

	if (_out >= 0) {
		close(_out);
	}
}

bool FirmwareProcess::send(const std::string &text)
{
	size_t done = 0;

	while (done < text.size()) {
		const ssize_t n = write(_in, text.data() + done, text.size() - done);

		if (n < 0 && errno == EINTR) {
			continue;
		}

		if (n <= 0) {
			return false;
		}

		done += static_cast<size_t>(n);
	}

	return true;
}

void FirmwareProcess::close_input()
{
	if (_in >= 0) {
		close(_in);
		_in = -1;
	}
}

bool FirmwareProcess::pump(int timeout_ms)
{
	if (_out_ended) {
		return false;
	}

	struct pollfd pfd {_out, POLLIN, 0};

	if (poll(&pfd, 1, timeout_ms) <= 0) {
		return true;
	}

	char buf[4096];

	for (;;) {
		const ssize_t n = read(_out, buf, sizeof(buf));

		if (n > 0) {
			_output.append(buf, static_cast<size_t>(n));
			continue;
		}

		if (n == 0) {
			_out_ended = true;
			return false;
		}

		return errno == EAGAIN || errno == EINTR;
	}
}

size_t FirmwareProcess::wait_for(const std::string &text, int timeout_ms, size_t from)
{
	const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);

	for (;;) {
		const size_t at = _output.find(text, from);

		if (at != std::string::npos) {
			return at + text.size();
		}

		const int left = remaining_ms(deadline);

		if (left == 0 || (!pump(left) && _output.find(text, from) == std::string::npos)) {
			const size_t last = _output.find(text, from);
			return last == std::string::npos ? std::string::npos : last + text.size();
		}
	}
}

size_t FirmwareProcess::wait_for_reply(const std::string &text, int timeout_ms, size_t from)
{
	const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);

	for (;;) {
		const size_t end = find_across_log_lines(_output, text, from);

		if (end != std::string::npos) {
			return end;
		}

		const int left = remaining_ms(deadline);

		if (left == 0 || !pump(left)) {
			return find_across_log_lines(_output, text, from);
		}
	}
}

int FirmwareProcess::wait_exit(int timeout_ms)
{
	const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);

	// Read the output to its end first: the process cannot end while the pipe is full.
	while (pump(remaining_ms(deadline)) && remaining_ms(deadline) > 0) {
	}

	while (_pid > 0) {
		int status;
		const pid_t r = waitpid(_pid, &status, WNOHANG);

		if (r == _pid) {
			_pid = -1;
			return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
		}

		// The output has ended: only the exit itself is left to happen.
		const pid_t pid = _pid;

		if (!wait_for_condition([pid, &status] { return waitpid(pid, &status, WNOHANG) == pid; },
					remaining_ms(deadline))) {
			return -1;
		}

		_pid = -1;
		return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
	}

	return -1;
}

const std::string &FirmwareProcess::output()
{
	pump(0);
	return _output;
}

std::string field(const std::string &out, size_t at, const std::string &name)
{
	const std::string key = "    " + name + ": ";
	const size_t p = out.find(key, at);

	if (p == std::string::npos) {
		return "";
	}

	const size_t start = p + key.size();
	return out.substr(start, out.find('\n', start) - start);
}

std::string without_background_lines(const std::string &out)
{
	std::string kept;
	size_t pos = 0;

	for (;;) {
		size_t at = std::string::npos;

		for (const char *prefix : {"INFO  [gps] ", "WARN  [gps] "}) {
			const size_t p = out.find(prefix, pos);
			at = p < at ? p : at;
		}

		if (at == std::string::npos) {
			kept.append(out, pos, std::string::npos);
			return kept;
		}

		kept.append(out, pos, at - pos);
		const size_t end = out.find('\n', at);
		pos = end == std::string::npos ? out.size() : end + 1;
	}
}

void expect_in_order(const std::string &out, const std::vector<std::string> &texts)
{
	const std::string text_only = without_background_lines(out);
	size_t from = 0;

	for (const std::string &text : texts) {
		const size_t at = text_only.find(text, from);

		if (at == std::string::npos) {
			ADD_FAILURE() << "missing, or out of order: \"" << text << "\"\n--- transcript ---\n" << out;
			return;
		}

		from = at + text.size();
	}
}

TempFolder::TempFolder()
{
	char tmpl[] = "/tmp/vyr_system_XXXXXX";

	if (mkdtemp(tmpl) != nullptr) {
		_path = tmpl;
	}
}

TempFolder::~TempFolder()
{
	if (!_path.empty()) {
		std::error_code ec;
		std::filesystem::remove_all(_path, ec);
	}
}

} // namespace vyr_test
