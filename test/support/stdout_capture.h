/*
 * Captures what the calling thread prints through the platform's print calls (vyr/print.h), so
 * a test can check console texts.
 */
#pragma once

#include <vyr/print.h>

#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace vyr_test
{

class StdoutCapture
{
public:
	StdoutCapture()
	{
		if (pipe(_pipe) != 0) {
			_pipe[0] = _pipe[1] = -1;
			return;
		}

		fcntl(_pipe[0], F_SETFL, O_NONBLOCK);

		// vyr_set_stdio replaces (and closes) the thread's current streams: keep copies.
		for (int i = 0; i < 3; i++) { _saved[i] = dup(vyr_stdio_fd(i)); }

		const int fds[3] = {_saved[0], _pipe[1], _saved[2]};
		vyr_set_stdio(fds);
	}

	~StdoutCapture()
	{
		restore();

		if (_pipe[0] >= 0) { close(_pipe[0]); }
	}

	StdoutCapture(const StdoutCapture &) = delete;
	StdoutCapture &operator=(const StdoutCapture &) = delete;

	/* Ends the capture (on the first call) and returns everything printed meanwhile. */
	std::string text()
	{
		restore();
		char buf[4096];
		ssize_t n;

		while (_pipe[0] >= 0 && (n = read(_pipe[0], buf, sizeof(buf))) > 0) {
			_text.append(buf, static_cast<size_t>(n));
		}

		return _text;
	}

private:
	void restore()
	{
		if (_pipe[1] >= 0) {
			vyr_set_stdio(_saved);
			close(_pipe[1]);
			_pipe[1] = -1;

			for (int fd : _saved) { close(fd); }
		}
	}

	int _pipe[2] {-1, -1};
	int _saved[3] {-1, -1, -1};
	std::string _text;
};

} // namespace vyr_test
