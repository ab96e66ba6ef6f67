/*
 * The console buffer and its device /dev/console_buf.
 */
#include <vyr_platform/console_buffer.h>

#include "console_buffer_platform.h"

#include <vyr/clock.h>
#include <vyr/fs.h>
#include <vyr/print.h>
#include <vyr/tasks.h>

#include <errno.h>
#include <string.h>

namespace
{

ConsoleBuffer g_console_buffer;

class SemLock
{
public:
	explicit SemLock(vyr_sem_t *sem) : _sem(sem) { vyr_sem_wait(_sem); }
	~SemLock() { vyr_sem_post(_sem); }
	SemLock(const SemLock &) = delete;
	SemLock &operator=(const SemLock &) = delete;
private:
	vyr_sem_t *_sem;
};

ssize_t console_buffer_write(struct file *filep, const char *buffer, size_t buflen)
{
	const int err = vyr_stdio_fd(VYR_STDERR);

	// A writer on the console itself: its standard error is the pipe that feeds this buffer and
	// the real console, so the bytes go that way only (once, and in order with its other output).
	if (console_buffer_platform::feeds_buffer(err)) {
		const ssize_t n = vyr_write(err, buffer, buflen);

		if (n >= 0) {
			return n;
		}

		// The pipe failed: keep the bytes at least.
		g_console_buffer.write(buffer, buflen);
		return static_cast<ssize_t>(buflen);
	}

	g_console_buffer.write(buffer, buflen);

	// The real console. Its failures are not the writer's: the bytes are in the buffer.
	if (err >= 0) {
		vyr_write(err, buffer, buflen);
	}

	return static_cast<ssize_t>(buflen);
}

const struct file_operations console_buffer_fops = {
	.open = nullptr,
	.close = nullptr,
	.read = nullptr,
	.write = console_buffer_write,
	.seek = nullptr,
	.ioctl = nullptr,
	.poll = nullptr,
};

// Prints what read() gives from offset; false when the output failed.
bool print_chunk(ConsoleBuffer &buffer, int *offset, int *printed)
{
	char chunk[512];
	*printed = buffer.read(chunk, sizeof(chunk), offset);
	return *printed == 0 || vyr_write_stdout(chunk, static_cast<size_t>(*printed)) >= 0;
}

} // namespace

ConsoleBuffer::ConsoleBuffer()
{
	vyr_sem_init(&_lock, 1);
}

ConsoleBuffer::~ConsoleBuffer()
{
	vyr_sem_destroy(&_lock);
}

void ConsoleBuffer::write(const char *buffer, size_t len)
{
	SemLock lock(&_lock);

	for (size_t i = 0; i < len; i++) {
		_buffer[_tail] = buffer[i];
		_tail = (_tail + 1) % VYR_CONSOLE_BUFFER_SIZE;

		if (_tail == _head) {
			_head = (_head + 1) % VYR_CONSOLE_BUFFER_SIZE;
		}
	}
}

int ConsoleBuffer::size()
{
	SemLock lock(&_lock);
	return (_tail - _head + VYR_CONSOLE_BUFFER_SIZE) % VYR_CONSOLE_BUFFER_SIZE;
}

int ConsoleBuffer::read(char *buffer, int length, int *offset)
{
	SemLock lock(&_lock);

	if (*offset == -1) {
		*offset = _head;
	}

	int copied = 0;
	int pos = *offset;

	// Up to the end of the ring when the data wrap, then from its start up to the tail.
	if (pos > _tail) {
		int n = VYR_CONSOLE_BUFFER_SIZE - pos;

		if (n > length) {
			n = length;
		}

		memcpy(buffer, _buffer + pos, static_cast<size_t>(n));
		copied = n;
		pos = (pos + n) % VYR_CONSOLE_BUFFER_SIZE;
	}

	if (pos <= _tail && copied < length) {
		int n = _tail - pos;

		if (n > length - copied) {
			n = length - copied;
		}

		memcpy(buffer + copied, _buffer + pos, static_cast<size_t>(n));
		copied += n;
		pos += n;
	}

	*offset = pos % VYR_CONSOLE_BUFFER_SIZE;
	return copied;
}

void ConsoleBuffer::print(bool follow)
{
	int offset = -1;
	int total = 0;
	int printed = 0;

	do {
		if (!print_chunk(*this, &offset, &printed)) {
			return;
		}

		total += printed;
	} while (printed == 512 && total < VYR_CONSOLE_BUFFER_SIZE);

	if (!follow) {
		return;
	}

	if (console_buffer_platform::feeds_buffer(vyr_stdio_fd(VYR_STDOUT))) {
		vyr_printf("cannot follow the console buffer on the console itself\n");
		return;
	}

	for (;;) {
		vyr_usleep(10000);
		vyr_task_cancel_point();

		do {
			if (!print_chunk(*this, &offset, &printed)) {
				return;
			}
		} while (printed > 0);
	}
}

int console_buffer_init(void)
{
	const int ret = register_driver(VYR_CONSOLE_BUFFER_PATH, &console_buffer_fops, 0666, nullptr);

	if (ret != 0) {
		return ret;
	}

	return console_buffer_platform::redirect_stdout(VYR_CONSOLE_BUFFER_PATH);
}

int vyr_console_buffer_size(void)
{
	return g_console_buffer.size();
}

int vyr_console_buffer_read(char *buffer, int length, int *offset)
{
	return g_console_buffer.read(buffer, length, offset);
}

void vyr_console_buffer_print(bool follow)
{
	g_console_buffer.print(follow);
}
