/*
 * Serial-port model: the registered devices /dev/ttyS* and their recorded line settings, each
 * backed by a pseudo-terminal (pty_host.cpp). Also the terminal calls of vyr/serial.h.
 *
 * Transmitting works as the board's UART driver does: a write copies into the port's transmit
 * buffer what fits there (a blocking write waits for room for the rest), and the buffer drains
 * into the pseudo-terminal as the other end takes bytes, at once when it can and otherwise from
 * the pseudo-terminal's watcher thread. The free room reported (FIONSPACE) is the buffer's size
 * less what waits in it, under the same lock as the writes, so a writer that found room for a
 * message never has part of it refused.
 */
#include "pty_host.h"
#include "termios_host.h"

#include <vyr/fs.h>
#include <vyr/lockstep.h>
#include <vyr/sem.h>
#include <vyr/serial.h>

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>

namespace
{

constexpr int kMaxWaiters = 16;
constexpr size_t kPathMax = 32;
// Bytes received inside the process and not read yet: a single-wire port's own, and what a
// connected device sent (as much as a pseudo-terminal's buffer holds).
constexpr size_t kInputMax = 4096;
// What a delivery to a connected device hands it at a time.
constexpr size_t kDeliverChunk = 256;
constexpr size_t kTxSize = VYR_SERIAL_TX_QUEUE; // the transmit buffer

struct PortWaiter {
	vyr_pollfd *fds;
	bool notified;
};

struct Port {
	pthread_mutex_t lock;
	bool in_use;
	bool removed;
	char path[kPathMax];
	vyr::serial::Pty *pty;
	termios attr;
	bool single_wire;
	bool swap;
	uint8_t invert;
	uint32_t configurations;
	uint32_t flushes;
	uint32_t tx_bytes;
	PortWaiter waiters[kMaxWaiters];
	int waiter_count;
	// The events the watcher polls the line for (set as it goes to poll, under the lock): a new
	// waiter for input that it watches for already needs no kick.
	short watching;
	vyr_serial_wiring wiring;
	uint32_t wiring_baud;
	bool device_judges_rate;
	uint8_t input[kInputMax];
	size_t input_len;
	// A device model connected inside the process (vyr_serial_port_connect_device): what the port
	// sends goes to it, what it sends comes in through input.
	bool device_connected;
	vyr_serial_device device;
	bool delivering;         // a thread hands the device what the port sent (in order)
	vyr_sem_t input_came;    // posted when a device's bytes came in (blocking readers)
	// Transmit buffer: tx_len bytes from tx_head on (wrapping), not yet taken by the other end.
	uint8_t tx[kTxSize];
	size_t tx_head;
	size_t tx_len;
	bool tx_held;            // the other end takes nothing for now (vyr_serial_port_hold_transmit)
	pthread_cond_t tx_room;  // room came (or the port went): blocking writers look again
};

// What the line does to bytes between the port and the device (see Wiring in vyr/serial.h).
enum class LineFate { pass, lost, garbled };

Port g_ports[VYR_SERIAL_PORTS_MAX];
pthread_mutex_t g_table_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_once_t g_ports_once = PTHREAD_ONCE_INIT;

void init_ports()
{
	for (Port &p : g_ports) {
		pthread_mutex_init(&p.lock, nullptr);
		pthread_cond_init(&p.tx_room, nullptr);
		vyr_sem_init(&p.input_came, 0);
	}
}

class PortLock
{
public:
	explicit PortLock(Port *port) : _port(port) { pthread_mutex_lock(&_port->lock); }
	~PortLock() { pthread_mutex_unlock(&_port->lock); }
	PortLock(const PortLock &) = delete;
	PortLock &operator=(const PortLock &) = delete;

private:
	Port *_port;
};

/* A port that nobody has configured: 57600 8N1 with a terminal's usual processing. */
termios initial_attributes()
{
	termios t{};
	t.c_iflag = ICRNL | IXON;
	t.c_oflag = OPOST | ONLCR;
	t.c_cflag = CS8 | CREAD | CLOCAL;
	t.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | IEXTEN;
	t.c_ispeed = 57600;
	t.c_ospeed = 57600;
	return t;
}

Port *find_locked(const char *path)
{
	for (Port &p : g_ports) {
		if (p.in_use && strcmp(p.path, path) == 0) {
			return &p;
		}
	}

	return nullptr;
}

Port *port_of(file *filep)
{
	return static_cast<Port *>(filep->f_inode->i_private);
}

bool wiring_inverted(vyr_serial_wiring w)
{
	return w == VYR_SERIAL_WIRING_INVERTED || w == VYR_SERIAL_WIRING_SINGLE_INVERTED;
}

bool wiring_single(vyr_serial_wiring w)
{
	return w == VYR_SERIAL_WIRING_SINGLE || w == VYR_SERIAL_WIRING_SINGLE_INVERTED;
}

// Bytes from the device: lost at another rate or with the single-wire mode set otherwise (the
// device's wire is then on a pin the port does not listen on), garbage with the other inversion.
LineFate receive_fate_locked(const Port *port)
{
	if (port->wiring == VYR_SERIAL_WIRING_ANY) {
		return LineFate::pass;
	}

	if ((!port->device_judges_rate && port->attr.c_ispeed != port->wiring_baud)
	    || wiring_single(port->wiring) != port->single_wire) {
		return LineFate::lost;
	}

	const bool port_inverted = (port->invert & SER_INVERT_ENABLED_RX) != 0;
	return wiring_inverted(port->wiring) != port_inverted ? LineFate::garbled : LineFate::pass;
}

// Bytes to the device: lost at another rate, garbage with the other TX inversion.
LineFate transmit_fate_locked(const Port *port)
{
	if (port->wiring == VYR_SERIAL_WIRING_ANY) {
		return LineFate::pass;
	}

	if (port->attr.c_ospeed != port->wiring_baud) {
		return LineFate::lost;
	}

	const bool port_inverted = (port->invert & SER_INVERT_ENABLED_TX) != 0;
	return wiring_inverted(port->wiring) != port_inverted ? LineFate::garbled : LineFate::pass;
}

void complement(uint8_t *bytes, size_t n)
{
	for (size_t i = 0; i < n; i++) {
		bytes[i] = static_cast<uint8_t>(~bytes[i]);
	}
}

// ---- watcher callbacks (pty_host.cpp's thread) ----

short wanted_events(void *ctx)
{
	Port *port = static_cast<Port *>(ctx);
	PortLock lock(port);
	short events = 0;

	for (int i = 0; i < port->waiter_count; i++) {
		if (!port->waiters[i].notified) {
			events |= static_cast<short>(port->waiters[i].fds->events & POLLIN);
		}
	}

	// Room for the waiters that want to write comes only from draining the transmit buffer.
	if (port->tx_len > 0 && !port->tx_held) {
		events |= POLLOUT;
	}

	port->watching = events;
	return events;
}

void notify_locked(Port *port, short revents)
{
	for (int i = 0; i < port->waiter_count; i++) {
		PortWaiter &w = port->waiters[i];
		const pollevent_t ev = static_cast<pollevent_t>(revents) & (w.fds->events | POLLERR | POLLHUP);

		if (!w.notified && ev != 0) {
			w.fds->revents |= ev;
			w.notified = true;
			vyr_poll_wake(w.fds);
		}
	}
}

size_t tx_room_locked(const Port *port)
{
	return kTxSize - port->tx_len;
}

// Hands a connected device everything in the transmit buffer, in order, a chunk at a time with
// the port's lock let go of (the device's model takes its own locks, and may set the port's
// wiring). One thread delivers at a time; the others leave their bytes to it.
void deliver_locked(Port *port)
{
	if (port->delivering) {
		return;
	}

	port->delivering = true;

	while (port->tx_len > 0 && !port->tx_held && port->device_connected && !port->removed) {
		uint8_t chunk[kDeliverChunk];
		size_t n = 0;

		while (n < sizeof(chunk) && port->tx_len > 0) {
			chunk[n++] = port->tx[port->tx_head];
			port->tx_head = (port->tx_head + 1) % kTxSize;
			port->tx_len--;
		}

		const vyr_serial_device device = port->device;
		pthread_mutex_unlock(&port->lock);
		device.heard(device.ctx, chunk, n);
		pthread_mutex_lock(&port->lock);
	}

	if (port->tx_len == 0) {
		port->tx_head = 0;
	}

	port->delivering = false;
	pthread_cond_broadcast(&port->tx_room);
	notify_locked(port, POLLOUT);
}

// Hands the other end what it takes now of the transmit buffer, in order; wakes the writers
// waiting for room when some came.
void drain_locked(Port *port)
{
	if (port->device_connected) {
		deliver_locked(port);
		return;
	}

	const size_t before = port->tx_len;

	while (port->tx_len > 0 && !port->tx_held) {
		const size_t run = port->tx_len < kTxSize - port->tx_head ? port->tx_len : kTxSize - port->tx_head;
		const ssize_t n = vyr::serial::pty_write(port->pty, port->tx + port->tx_head, run);

		if (n <= 0) {
			break;
		}

		port->tx_head = (port->tx_head + static_cast<size_t>(n)) % kTxSize;
		port->tx_len -= static_cast<size_t>(n);
	}

	if (port->tx_len == 0) {
		port->tx_head = 0;
	}

	if (port->tx_len < before) {
		pthread_cond_broadcast(&port->tx_room);
		notify_locked(port, POLLOUT);
	}
}

void port_line_ready(void *ctx, short revents)
{
	Port *port = static_cast<Port *>(ctx);
	PortLock lock(port);

	if (port->removed) {
		return;
	}

	if (revents & POLLOUT) {
		drain_locked(port);
	}

	// The watcher saw the line ready before taking the lock; a reader may have taken those bytes
	// since and be waiting again. Telling that new waiter "readable" would send it into a blocking
	// read of nothing, so the readiness is looked at again under the lock. Writers are told by
	// the drain itself.
	revents = static_cast<short>(revents & ~POLLOUT);

	if (revents & POLLIN) {
		short still = vyr::serial::pty_ready(port->pty, POLLIN);

		if (port->input_len > 0) {
			still = static_cast<short>(still | POLLIN);
		}

		revents = static_cast<short>((revents & ~POLLIN) | still);
	}

	if (revents != 0) {
		notify_locked(port, revents);
	}
}

// Bytes received inside the process; what does not fit is lost, as an overrun loses it. Wakes
// the readers.
void add_input_locked(Port *port, const uint8_t *bytes, size_t n, bool flip)
{
	const size_t room = kInputMax - port->input_len;
	const size_t take = n < room ? n : room;

	for (size_t i = 0; i < take; i++) {
		port->input[port->input_len++] = flip ? static_cast<uint8_t>(~bytes[i]) : bytes[i];
	}

	if (take > 0) {
		notify_locked(port, POLLIN);
	}
}

// A single-wire port hears itself: what it put on the wire comes back into its input, through its
// own TX and RX inversion.
void echo_locked(Port *port, const uint8_t *bytes, size_t n)
{
	if (!port->single_wire || n == 0) {
		return;
	}

	const bool flip = ((port->invert & SER_INVERT_ENABLED_TX) != 0) != ((port->invert & SER_INVERT_ENABLED_RX) != 0);
	add_input_locked(port, bytes, n, flip);
}

size_t take_input_locked(Port *port, char *buffer, size_t buflen)
{
	const size_t n = port->input_len < buflen ? port->input_len : buflen;
	memcpy(buffer, port->input, n);
	memmove(port->input, port->input + n, port->input_len - n);
	port->input_len -= n;
	return n;
}

// ---- file operations ----

ssize_t port_read(file *filep, char *buffer, size_t buflen)
{
	Port *port = port_of(filep);

	for (;;) {
		vyr::serial::Pty *pty;
		bool from_device;
		{
			PortLock lock(port);

			if (port->removed) {
				return 0;
			}

			if (port->input_len > 0 && buflen > 0) {
				return static_cast<ssize_t>(take_input_locked(port, buffer, buflen));
			}

			pty = port->pty;
			from_device = port->device_connected;
		}

		if (from_device) {
			// The device's bytes come in from the process itself: a blocking read waits for them
			// on the platform's terms (its time goes on meanwhile on the lockstep clock too).
			if (filep->f_oflags & O_NONBLOCK) {
				return -EAGAIN;
			}

			while (vyr_sem_wait(&port->input_came) == -EINTR) {}

			continue;
		}

		ssize_t n = vyr::serial::pty_read(pty, buffer, buflen);

		if (n > 0) {
			PortLock lock(port);

			switch (receive_fate_locked(port)) {
			case LineFate::pass: break;

			case LineFate::garbled: complement(reinterpret_cast<uint8_t *>(buffer), static_cast<size_t>(n)); break;

			case LineFate::lost: n = -EAGAIN; break;
			}
		}

		if (n != -EAGAIN || (filep->f_oflags & O_NONBLOCK)) {
			return n;
		}

		vyr::serial::pty_wait(pty, POLLIN, -1);
	}
}

// Waits for the drain to make room or for the port to go; the port's lock is held on entry and
// on return. The task gives its lockstep turn up meanwhile (the other end reads from outside), and
// takes it back without the lock, which a task having the turn may want.
void wait_for_room_locked(Port *port)
{
	vyr_lockstep_outside_wait_begin();
	pthread_cond_wait(&port->tx_room, &port->lock);
	pthread_mutex_unlock(&port->lock);
	vyr_lockstep_outside_wait_end();
	pthread_mutex_lock(&port->lock);
}

ssize_t port_write(file *filep, const char *buffer, size_t buflen)
{
	Port *port = port_of(filep);
	const bool nonblock = (filep->f_oflags & O_NONBLOCK) != 0;
	size_t done = 0;
	ssize_t error = 0;
	PortLock lock(port);

	while (done < buflen) {
		if (port->removed) {
			error = -EIO;
			break;
		}

		size_t take = buflen - done;
		const LineFate fate = transmit_fate_locked(port);

		if (fate != LineFate::lost) { // bytes at another rate leave, but reach no one
			const size_t room = tx_room_locked(port);
			take = take < room ? take : room;

			for (size_t i = 0; i < take; i++) {
				const uint8_t b = static_cast<uint8_t>(buffer[done + i]);
				port->tx[(port->tx_head + port->tx_len + i) % kTxSize] = fate == LineFate::garbled ? static_cast<uint8_t>(~b) : b;
			}

			port->tx_len += take;
		}

		if (take == 0) {
			if (nonblock) {
				break;
			}

			wait_for_room_locked(port);
			continue;
		}

		port->tx_bytes += static_cast<uint32_t>(take);
		echo_locked(port, reinterpret_cast<const uint8_t *>(buffer) + done, take);
		done += take;
		drain_locked(port);
	}

	if (port->tx_len > 0 && !port->removed) {
		vyr::serial::pty_kick(port->pty); // the watcher drains the rest as the other end reads
	}

	if (done > 0 || buflen == 0) {
		return static_cast<ssize_t>(done);
	}

	return error != 0 ? error : -EAGAIN;
}

int port_ioctl(file *filep, int cmd, unsigned long arg)
{
	Port *port = port_of(filep);
	PortLock lock(port);

	if (port->removed) {
		return -EIO;
	}

	switch (cmd) {
	case FIONREAD: {
			int *count = reinterpret_cast<int *>(arg);

			if (count == nullptr) {
				return -EINVAL;
			}

			const int n = vyr::serial::pty_pending(port->pty);

			if (n < 0) {
				return n;
			}

			*count = n + static_cast<int>(port->input_len);
			return 0;
		}

	case FIONSPACE: {
			int *space = reinterpret_cast<int *>(arg);

			if (space == nullptr) {
				return -EINVAL;
			}

			*space = static_cast<int>(tx_room_locked(port));
			return 0;
		}

	case VYR_TCGETATTR:
		if (arg == 0) {
			return -EINVAL;
		}

		*reinterpret_cast<termios *>(arg) = port->attr;
		return 0;

	case VYR_TCSETATTR:
		if (arg == 0) {
			return -EINVAL;
		}

		port->attr = *reinterpret_cast<const termios *>(arg);
		port->configurations++;
		return 0;

	case VYR_TCFLUSH:
		if (arg != TCIFLUSH && arg != TCOFLUSH && arg != TCIOFLUSH) {
			return -EINVAL;
		}

		port->flushes++;

		if (arg != TCOFLUSH) {
			port->input_len = 0;
		}

		if (arg != TCIFLUSH && port->tx_len > 0) {
			port->tx_len = 0;
			port->tx_head = 0;
			pthread_cond_broadcast(&port->tx_room);
			notify_locked(port, POLLOUT);
		}

		return vyr::serial::pty_flush(port->pty, static_cast<int>(arg));

	case TIOCSSINGLEWIRE:
		port->single_wire = (arg & SER_SINGLEWIRE_ENABLED) != 0;
		return 0;

	case TIOCSINVERT:
		port->invert = static_cast<uint8_t>(arg & (SER_INVERT_ENABLED_RX | SER_INVERT_ENABLED_TX));
		return 0;

	case TIOCSSWAP:
		port->swap = (arg & SER_SWAP_ENABLED) != 0;
		return 0;

	default:
		return -ENOTTY;
	}
}

int port_poll(file *filep, vyr_pollfd *fds, bool setup)
{
	Port *port = port_of(filep);
	bool kick = false;
	vyr::serial::Pty *pty = nullptr;

	{
		PortLock lock(port);

		if (!setup) {
			for (int i = 0; i < port->waiter_count; i++) {
				if (port->waiters[i].fds == fds) {
					port->waiters[i] = port->waiters[--port->waiter_count];
					return 0;
				}
			}

			return -EINVAL;
		}

		if (port->removed) {
			fds->revents |= POLLHUP;
			vyr_poll_wake(fds);
			return 0;
		}

		if (port->waiter_count >= kMaxWaiters) {
			return -ENOMEM;
		}

		PortWaiter &w = port->waiters[port->waiter_count++];
		w = PortWaiter{fds, false};
		short now = (fds->events & POLLIN) ? vyr::serial::pty_ready(port->pty, POLLIN) : 0;

		if (port->input_len > 0 && (fds->events & POLLIN)) {
			now |= POLLIN;
		}

		if ((fds->events & POLLOUT) && tx_room_locked(port) > 0) {
			now |= POLLOUT;
		}

		if (now != 0) {
			notify_locked(port, now);

		} else if ((fds->events & ~port->watching & (POLLIN | POLLOUT)) != 0) {
			// The watcher polls for other events than this waiter's: it computes them anew.
			kick = true;
			pty = port->pty;
		}
	}

	if (kick) {
		vyr::serial::pty_kick(pty);
	}

	return 0;
}

const file_operations g_port_ops = {
	nullptr, // open
	nullptr, // close
	port_read,
	port_write,
	nullptr, // seek
	port_ioctl,
	port_poll,
};

bool is_raw(const termios &t)
{
	return !(t.c_oflag & OPOST) && !(t.c_iflag & (IGNBRK | BRKINT | ICRNL | INLCR | PARMRK | INPCK | ISTRIP | IXON))
	       && !(t.c_lflag & (ECHO | ECHONL | ICANON | IEXTEN | ISIG));
}

bool is_virtual(int fd)
{
	return fd >= VYR_FS_VFD_BASE;
}

} // namespace

int vyr_serial_port_create(const char *path)
{
	if (path == nullptr || path[0] != '/') {
		return -EINVAL;
	}

	if (strlen(path) >= kPathMax) {
		return -ENAMETOOLONG;
	}

	pthread_once(&g_ports_once, init_ports);
	pthread_mutex_lock(&g_table_lock);
	int ret = 0;
	Port *port = nullptr;

	if (find_locked(path) != nullptr) {
		ret = -EEXIST;
	}

	for (Port &p : g_ports) {
		if (!p.in_use) {
			port = &p;
			break;
		}
	}

	if (ret == 0 && port == nullptr) {
		ret = -ENOSPC;
	}

	char link[VYR_FS_PATH_MAX];

	if (ret == 0) {
		ret = vyr_fs_map_path(path, link, sizeof(link));
	}

	if (ret == 0) {
		PortLock lock(port);
		port->removed = false;
		snprintf(port->path, sizeof(port->path), "%s", path);
		port->attr = initial_attributes();
		port->single_wire = false;
		port->swap = false;
		port->invert = 0;
		port->configurations = 0;
		port->flushes = 0;
		port->tx_bytes = 0;
		port->waiter_count = 0;
		port->watching = 0;
		port->wiring = VYR_SERIAL_WIRING_ANY;
		port->wiring_baud = 0;
		port->device_judges_rate = false;
		port->input_len = 0;
		port->device_connected = false;
		port->delivering = false;
		port->tx_head = 0;
		port->tx_len = 0;
		port->tx_held = false;
	}

	if (ret == 0) {
		const vyr::serial::PtyListener listener{port, wanted_events, port_line_ready};
		ret = vyr::serial::pty_open(link, listener, &port->pty);
	}

	if (ret == 0) {
		ret = register_driver(path, &g_port_ops, 0666, port);

		if (ret == 0) {
			ret = vyr::serial::pty_publish(port->pty);

			if (ret != 0) {
				unregister_driver(path);
			}
		}

		if (ret != 0) {
			vyr::serial::pty_close(port->pty);
			port->pty = nullptr;
		}
	}

	if (ret == 0) {
		port->in_use = true;
	}

	pthread_mutex_unlock(&g_table_lock);
	return ret;
}

int vyr_serial_port_remove(const char *path)
{
	if (path == nullptr) {
		return -ENOENT;
	}

	pthread_once(&g_ports_once, init_ports);
	pthread_mutex_lock(&g_table_lock);
	Port *port = find_locked(path);

	if (port == nullptr) {
		pthread_mutex_unlock(&g_table_lock);
		return -ENOENT;
	}

	vyr::serial::pty_unpublish(port->pty);
	unregister_driver(path);
	vyr::serial::Pty *pty;
	{
		PortLock lock(port);
		port->removed = true;
		pty = port->pty;
		port->pty = nullptr;
		port->tx_len = 0;
		pthread_cond_broadcast(&port->tx_room);
		notify_locked(port, POLLHUP);
		vyr_sem_post(&port->input_came);
	}

	vyr::serial::pty_close(pty);
	port->in_use = false;
	pthread_mutex_unlock(&g_table_lock);
	return 0;
}

int vyr_serial_port_peer(const char *path, char *out, size_t size)
{
	pthread_once(&g_ports_once, init_ports);
	pthread_mutex_lock(&g_table_lock);
	Port *port = path ? find_locked(path) : nullptr;
	const int ret = port ? vyr::serial::pty_peer(port->pty, out, size) : -ENOENT;
	pthread_mutex_unlock(&g_table_lock);
	return ret;
}

int vyr_serial_port_host_fd(const char *path)
{
	pthread_once(&g_ports_once, init_ports);
	pthread_mutex_lock(&g_table_lock);
	Port *port = path ? find_locked(path) : nullptr;
	const int ret = port ? vyr::serial::pty_dup_master(port->pty) : -ENOENT;
	pthread_mutex_unlock(&g_table_lock);
	return ret;
}

int vyr_serial_port_line(const char *path, vyr_serial_line *line)
{
	pthread_once(&g_ports_once, init_ports);
	pthread_mutex_lock(&g_table_lock);
	Port *port = path ? find_locked(path) : nullptr;

	if (port == nullptr || line == nullptr) {
		pthread_mutex_unlock(&g_table_lock);
		return -ENOENT;
	}

	{
		PortLock lock(port);
		const termios &t = port->attr;
		*line = vyr_serial_line{};
		line->ispeed = t.c_ispeed;
		line->ospeed = t.c_ospeed;

		switch (t.c_cflag & CSIZE) {
		case CS5: line->data_bits = 5; break;

		case CS6: line->data_bits = 6; break;

		case CS7: line->data_bits = 7; break;

		default: line->data_bits = 8; break;
		}

		line->parity = !(t.c_cflag & PARENB) ? 'N' : ((t.c_cflag & PARODD) ? 'O' : 'E');
		line->stop_bits = (t.c_cflag & CSTOPB) ? 2 : 1;
		line->rtscts = (t.c_cflag & CRTSCTS) != 0;
		line->raw = is_raw(t);
		line->single_wire = port->single_wire;
		line->swap = port->swap;
		line->invert_rx = (port->invert & SER_INVERT_ENABLED_RX) != 0;
		line->invert_tx = (port->invert & SER_INVERT_ENABLED_TX) != 0;
		line->configurations = port->configurations;
		line->flushes = port->flushes;
		line->tx_bytes = port->tx_bytes;
		line->termios = t;
		line->wiring = port->wiring;
		line->wiring_baud = port->wiring_baud;
	}

	pthread_mutex_unlock(&g_table_lock);
	return 0;
}

int vyr_tcgetattr(int fd, termios *t)
{
	if (t == nullptr) {
		return -EINVAL;
	}

	return is_virtual(fd) ? vyr_ioctl(fd, VYR_TCGETATTR, reinterpret_cast<unsigned long>(t))
	       : vyr::serial::host_tcgetattr(fd, t);
}

int vyr_tcsetattr(int fd, int optional_actions, const termios *t)
{
	if (t == nullptr || (optional_actions != TCSANOW && optional_actions != TCSADRAIN
			     && optional_actions != TCSAFLUSH)) {
		return -EINVAL;
	}

	if (!is_virtual(fd)) {
		return vyr::serial::host_tcsetattr(fd, optional_actions, t);
	}

	if (optional_actions == TCSAFLUSH) {
		const int ret = vyr_ioctl(fd, VYR_TCFLUSH, TCIFLUSH);

		if (ret != 0) {
			return ret;
		}
	}

	return vyr_ioctl(fd, VYR_TCSETATTR, reinterpret_cast<unsigned long>(t));
}

int vyr_tcflush(int fd, int queue_selector)
{
	return is_virtual(fd) ? vyr_ioctl(fd, VYR_TCFLUSH, static_cast<unsigned long>(queue_selector))
	       : vyr::serial::host_tcflush(fd, queue_selector);
}

int vyr_cfsetispeed(termios *t, uint32_t baud)
{
	if (t == nullptr) {
		return -EINVAL;
	}

	t->c_ispeed = baud;
	return 0;
}

int vyr_cfsetospeed(termios *t, uint32_t baud)
{
	if (t == nullptr) {
		return -EINVAL;
	}

	t->c_ospeed = baud;
	return 0;
}

uint32_t vyr_cfgetispeed(const termios *t)
{
	return t ? t->c_ispeed : 0;
}

uint32_t vyr_cfgetospeed(const termios *t)
{
	return t ? t->c_ospeed : 0;
}

int vyr_serial_wiring_from_name(const char *name, vyr_serial_wiring *wiring)
{
	static const struct {
		const char *name;
		vyr_serial_wiring wiring;
	} names[] = {
		{"any", VYR_SERIAL_WIRING_ANY},
		{"normal", VYR_SERIAL_WIRING_NORMAL},
		{"inverted", VYR_SERIAL_WIRING_INVERTED},
		{"single", VYR_SERIAL_WIRING_SINGLE},
		{"single_inverted", VYR_SERIAL_WIRING_SINGLE_INVERTED},
	};

	for (const auto &n : names) {
		if (name != nullptr && wiring != nullptr && strcmp(name, n.name) == 0) {
			*wiring = n.wiring;
			return 0;
		}
	}

	return -EINVAL;
}

int vyr_serial_port_set_wiring(const char *path, vyr_serial_wiring wiring, uint32_t baud)
{
	if (wiring < VYR_SERIAL_WIRING_ANY || wiring > VYR_SERIAL_WIRING_SINGLE_INVERTED
	    || (wiring != VYR_SERIAL_WIRING_ANY && baud == 0)) {
		return -EINVAL;
	}

	pthread_once(&g_ports_once, init_ports);
	pthread_mutex_lock(&g_table_lock);
	Port *port = path ? find_locked(path) : nullptr;

	if (port != nullptr) {
		PortLock lock(port);
		port->wiring = wiring;
		port->wiring_baud = wiring == VYR_SERIAL_WIRING_ANY ? 0 : baud;
	}

	pthread_mutex_unlock(&g_table_lock);
	return port != nullptr ? 0 : -ENOENT;
}

int vyr_serial_port_device_judges_rate(const char *path, bool judge)
{
	pthread_once(&g_ports_once, init_ports);
	pthread_mutex_lock(&g_table_lock);
	Port *port = path ? find_locked(path) : nullptr;

	if (port != nullptr) {
		PortLock lock(port);
		port->device_judges_rate = judge;
	}

	pthread_mutex_unlock(&g_table_lock);
	return port != nullptr ? 0 : -ENOENT;
}

int vyr_serial_port_hold_transmit(const char *path, bool hold)
{
	pthread_once(&g_ports_once, init_ports);
	pthread_mutex_lock(&g_table_lock);
	Port *port = path ? find_locked(path) : nullptr;

	bool deliver = false;

	if (port != nullptr) {
		PortLock lock(port);
		port->tx_held = hold;
		// A connected device is handed the bytes below, without the table's lock (it may set
		// the port's wiring).
		deliver = !hold && port->device_connected;

		if (!hold && !deliver) {
			drain_locked(port);

			if (port->tx_len > 0) {
				vyr::serial::pty_kick(port->pty);
			}
		}
	}

	pthread_mutex_unlock(&g_table_lock);

	if (deliver) {
		PortLock lock(port);
		deliver_locked(port);
	}

	return port != nullptr ? 0 : -ENOENT;
}

int vyr_serial_port_connect_device(const char *path, const vyr_serial_device *device)
{
	if (device != nullptr && device->heard == nullptr) {
		return -EINVAL;
	}

	pthread_once(&g_ports_once, init_ports);
	pthread_mutex_lock(&g_table_lock);
	Port *port = path ? find_locked(path) : nullptr;
	// Not held below: a delivery in progress may set the port's wiring, which takes it.
	pthread_mutex_unlock(&g_table_lock);

	if (port == nullptr) {
		return -ENOENT;
	}

	PortLock lock(port);

	if (device == nullptr) {
		port->device_connected = false;

		// A delivery in progress ends before the device may go (it wakes the waiters for room
		// when it does).
		while (port->delivering) {
			wait_for_room_locked(port);
		}

		port->device = vyr_serial_device{};
		vyr_sem_post(&port->input_came);
		return 0;
	}

	if (port->device_connected) {
		return -EEXIST;
	}

	port->device = *device;
	port->device_connected = true;
	return 0;
}

int vyr_serial_port_device_send(const char *path, const uint8_t *data, size_t len)
{
	pthread_once(&g_ports_once, init_ports);
	pthread_mutex_lock(&g_table_lock);
	Port *port = path ? find_locked(path) : nullptr;
	int ret = -ENOENT;

	if (port != nullptr) {
		PortLock lock(port);
		const size_t before = port->input_len;

		switch (receive_fate_locked(port)) {
		case LineFate::pass: add_input_locked(port, data, len, false); break;

		case LineFate::garbled: add_input_locked(port, data, len, true); break;

		case LineFate::lost: break;
		}

		ret = static_cast<int>(port->input_len - before);

		if (ret > 0) {
			vyr_sem_post(&port->input_came);
		}
	}

	pthread_mutex_unlock(&g_table_lock);
	return ret;
}
