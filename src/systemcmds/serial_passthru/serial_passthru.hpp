/*
 * serial_passthru: joins two serial ports, copying bytes both ways, for example to talk to a
 * receiver on an internal port from a program on the USB port. With -t the internal port
 * follows the baud rate the external side sets.
 *
 * Two tasks: the module's own ("passthru", named "serial_passthru-int->ext" while it copies)
 * opens the ports and copies internal to external; the second ("serial_passthru-ext->int")
 * copies external to internal and follows the baud rate. They share only the two descriptors,
 * fixed while both run, and the exit flag.
 */
#pragma once

#include <vyr_common/atomic.h>
#include <vyr_platform_common/module.h>
#include <vyr/tasks.h>

#include <stdint.h>

class SERIALPASSTHRU : public ModuleBase<SERIALPASSTHRU>
{
public:
	SERIALPASSTHRU(const char *ext_path, const char *int_path, uint32_t baudrate, bool track_baud);
	~SERIALPASSTHRU() override;

	static int task_spawn(int argc, char *argv[]);
	static SERIALPASSTHRU *instantiate(int argc, char *argv[]);
	static int custom_command(int argc, char *argv[]);
	static int print_usage(const char *reason = nullptr);

	void run() override;
	int print_status() override;

	/* Sets a descriptor's line to raw 8N1 at baud. 0, -EINVAL for a rate not in the list, or
	 * -1 when the terminal calls fail. */
	static int set_baudrate(int fd, uint32_t baud);

private:
	static int ext_to_int_trampoline(int argc, char *argv[]);
	void ext_to_int();
	bool open_ports();
	void close_ports();

	int _fd_ext{-1};
	int _fd_int{-1};
	uint32_t _baudrate;
	char _ext_path[20] {};
	char _int_path[20] {};
	bool _track_baud;
	vyr_task_t _thread{-1};
	vyr::atomic<bool> _thread_should_exit{false};
};
