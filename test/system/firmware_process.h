/*
 * A firmware process for system tests: started with its standard input on a pipe the test
 * writes to, and its standard output and error on a pipe the test reads. Waiting always has a
 * deadline and looks at the output as it arrives; nothing sleeps for a guessed time.
 */
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace vyr_test
{

/* How long a test waits for the firmware's answer or a line it prints. Generous: a boot takes well
 * under a second, but sanitizers and a loaded machine slow it. */
inline constexpr int kTimeoutMs = 20000;

class FirmwareProcess
{
public:
	/* Starts argv[0] with the arguments. */
	explicit FirmwareProcess(const std::vector<std::string> &argv);
	~FirmwareProcess();

	FirmwareProcess(const FirmwareProcess &) = delete;
	FirmwareProcess &operator=(const FirmwareProcess &) = delete;

	bool started() const { return _pid > 0; }
	/* The process id, for a signal a test sends it. */
	pid_t pid() const { return _pid; }

	/* Writes text to the process's standard input. */
	bool send(const std::string &text);
	/* Ends the standard input (the console sees its end). */
	void close_input();

	/* Waits until the output holds text at or after position from (counted occurrences of
	 * text: the count-th one, 1 for the first). Returns the position after it, or npos. */
	size_t wait_for(const std::string &text, int timeout_ms, size_t from = 0);

	/* The same for a reply of the console (text holds no log line): found with the log lines
	 * that other tasks print meanwhile left out, wherever they land (between the prompt and
	 * what the command prints, inside a line). Returns the position in the output after the
	 * reply's end, or npos. */
	size_t wait_for_reply(const std::string &text, int timeout_ms, size_t from = 0);

	/* Waits for the process to end; its exit code, or -1 on a deadline or a signal. */
	int wait_exit(int timeout_ms);

	/* Everything the process printed so far. */
	const std::string &output();

private:
	/* Reads what is there, waiting at most timeout_ms. False at the end of the output. */
	bool pump(int timeout_ms);

	pid_t _pid{-1};
	int _in{-1};
	int _out{-1};
	bool _out_ended{false};
	std::string _output;
};

/* Where text stands in out at or after position from, the log lines of any task left out (a level
 * word padded to five characters, a blank, the module in brackets: "WARN  [commander] ...", up to
 * its newline; each is printed whole, but may land anywhere in another task's output, even inside
 * text): the position in out just after text, or npos. A line cut off at the end of out counts as
 * a log line to its end. */
size_t find_across_log_lines(const std::string &out, const std::string &text, size_t from = 0);

/* out without its log lines (as find_across_log_lines() leaves them out). */
std::string without_log_lines(const std::string &out);

/* The output without the lines that tasks running on their own print at any time (the GNSS
 * driver's, "INFO  [gps] ..."): they may land anywhere in a transcript, even between a prompt and
 * the answer to the command typed there. */
std::string without_background_lines(const std::string &out);

/* Checks that each text stands in the output (without background lines), each after the one
 * before; fails the test at the first that is missing or stands before the previous one. */
void expect_in_order(const std::string &out, const std::vector<std::string> &texts);

/* The value of a field ("    name: value") of the record printed at or after position at, up to the
 * line's end; "" when there is none. */
std::string field(const std::string &out, size_t at, const std::string &name);

/* A fresh folder under the system's temporary folder, removed with its content at the end. */
class TempFolder
{
public:
	TempFolder();
	~TempFolder();
	const std::string &path() const { return _path; }

private:
	std::string _path;
};

} // namespace vyr_test
