/*
 * Host glue of the serial-port model: one pseudo-terminal per port, the firmware holding the
 * master, the other end published as a link to the slave. Plain-typed calls; results are counts,
 * 0, or negated errno values.
 */
#pragma once

#include <stddef.h>
#include <sys/types.h>

namespace vyr
{
namespace serial
{

struct Pty;

/* Called from the pty's watcher thread when the master is ready for the events `wanted`
 * returned; both run with no lock of the pty held. */
struct PtyListener {
	void *ctx;
	short (*wanted)(void *ctx);
	void (*ready)(void *ctx, short revents);
};

/* Opens a pseudo-terminal in raw mode, keeps one slave descriptor open (so the master never sees
 * a hang-up while no program has the other end), makes link_path's folder when missing, removes
 * a link left there (-EEXIST for anything else there) and starts the watcher thread. */
int pty_open(const char *link_path, const PtyListener &listener, Pty **out);

/* Links link_path to the slave, for programs on the host to open; done only once the port can be
 * opened on the board, since until then a board path falls through to the host's files, where
 * the link would lead a board program to the host's end. */
int pty_publish(Pty *pty);

/* Removes the link (before the port goes from the board, for the same reason). */
void pty_unpublish(Pty *pty);

/* Stops the watcher, closes both ends and removes the link. */
void pty_close(Pty *pty);

/* Non-blocking transfers on the master: -EAGAIN when nothing can move now. */
ssize_t pty_read(Pty *pty, void *buffer, size_t size);
ssize_t pty_write(Pty *pty, const void *buffer, size_t size);

/* Waits up to timeout_ms (-1: no limit) for events on the master; the events seen (0 on time-out). */
short pty_wait(Pty *pty, short events, int timeout_ms);

/* Events ready now. */
short pty_ready(Pty *pty, short events);

/* Bytes received and not read. */
int pty_pending(Pty *pty);

/* Discards received (TCIFLUSH), unsent (TCOFLUSH) or both (TCIOFLUSH). */
int pty_flush(Pty *pty, int queue);

/* Asks the watcher to look at `wanted` again. Any thread. */
void pty_kick(Pty *pty);

/* A duplicate of the master descriptor (close-on-exec), or a negated errno. */
int pty_dup_master(Pty *pty);

/* Host path of the slave. */
int pty_peer(const Pty *pty, char *out, size_t size);

} // namespace serial
} // namespace vyr
