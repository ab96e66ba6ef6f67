/*
 * MavlinkShell: the system shell run for a ground station over one link (SERIAL_CONTROL to the
 * shell device). It starts the task "mavlink_shell", whose standard input and output are pipes:
 * the link's receive thread writes the station's bytes into the input pipe, the link's task
 * reads the shell's output and sends it back in SERIAL_CONTROL replies to the last sender.
 * The task runs the console loop of the system console; it ends when its input pipe closes,
 * which destroying the object does.
 */
#pragma once

#include <vyr/tasks.h>
#include <vyr_common/atomic.h>

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

class MavlinkShell
{
public:
	MavlinkShell() = default;
	/* Closes both pipes: the shell sees the end of its input and ends. */
	~MavlinkShell();

	MavlinkShell(const MavlinkShell &) = delete;
	MavlinkShell &operator=(const MavlinkShell &) = delete;

	/* Creates the pipes and starts the shell task: 0, or a negated errno. */
	int start();

	/* Bytes into the shell's input: the count written, or a negated errno. */
	ssize_t write(const uint8_t *data, size_t len);
	/* At most len bytes of the shell's output (waits when none is there: call after
	 * available()): the count, 0 at its end, or a negated errno. */
	ssize_t read(uint8_t *data, size_t len);
	/* Bytes of output waiting; 0 when that cannot be found out. */
	size_t available();

	void set_target(uint8_t sysid, uint8_t compid)
	{
		_target_sysid.store(sysid);
		_target_compid.store(compid);
	}
	uint8_t target_sysid() const { return _target_sysid.load(); }
	uint8_t target_compid() const { return _target_compid.load(); }

	vyr_task_t task() const { return _task; }

private:
	static int shell_task(int argc, char *argv[]);

	vyr::atomic<uint8_t> _target_sysid{0};
	vyr::atomic<uint8_t> _target_compid{0};
	int _to_shell_fd{-1};
	int _from_shell_fd{-1};
	vyr_task_t _task{-1};
};
