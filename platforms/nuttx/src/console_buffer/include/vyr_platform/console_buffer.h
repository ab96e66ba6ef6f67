/*
 * The console buffer: the last 4 KiB of everything the console printed on standard output,
 * kept so that it can be replayed later (dmesg, the flight logger, the MAVLink shell).
 *
 * Start-up calls console_buffer_init() first of all, from the thread that becomes the console:
 * it registers the device /dev/console_buf and makes that thread's standard output feed it, so
 * every task the console starts afterwards (which inherits its streams) feeds it too. Writing
 * to the device appends to the ring and passes the bytes on to the writer's standard error,
 * the real console.
 *
 * The ring holds at most VYR_CONSOLE_BUFFER_SIZE - 1 bytes; when it is full the oldest byte
 * goes for every new one. It is guarded by a semaphore: writers are all tasks that print.
 */
#pragma once

#include <vyr/sem.h>

#include <stddef.h>

#define VYR_CONSOLE_BUFFER_SIZE 4096
#define VYR_CONSOLE_BUFFER_PATH "/dev/console_buf"

class ConsoleBuffer
{
public:
	ConsoleBuffer();
	~ConsoleBuffer();

	ConsoleBuffer(const ConsoleBuffer &) = delete;
	ConsoleBuffer &operator=(const ConsoleBuffer &) = delete;

	/* Appends len bytes, dropping the oldest ones when full. Not for interrupt handlers. */
	void write(const char *buffer, size_t len);

	/* Bytes held. */
	int size();

	/*
	 * Copies at most length bytes, starting at *offset (-1: at the oldest byte), towards the
	 * newest, wrapping once at the end of the ring, and advances *offset (modulo the ring size)
	 * for the next call. Returns the number of bytes copied (0 when nothing new is there).
	 */
	int read(char *buffer, int length, int *offset);

	/*
	 * Prints the whole ring to the calling task's standard output in chunks of 512 bytes. With
	 * follow, it then prints what arrives, looking every 10 ms, until its output fails (or the
	 * task is deleted). Following is refused with a message when the calling task's output
	 * feeds this very buffer, where it would print its own output again for ever.
	 */
	void print(bool follow);

private:
	char _buffer[VYR_CONSOLE_BUFFER_SIZE] {};
	int _head{0}; // index of the oldest byte
	int _tail{0}; // index where the next byte goes
	vyr_sem_t _lock;
};

/*
 * Registers /dev/console_buf (mode 0666) and makes the calling thread's standard output feed
 * it. When the device cannot be registered (already there, registry full), standard output
 * stays as it was and the error is returned; start-up goes on without the buffer.
 * 0, or a negated errno.
 */
int console_buffer_init(void);

/* The global buffer behind /dev/console_buf. */
int vyr_console_buffer_size(void);
int vyr_console_buffer_read(char *buffer, int length, int *offset);
void vyr_console_buffer_print(bool follow);
