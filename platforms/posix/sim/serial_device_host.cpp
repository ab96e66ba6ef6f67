/*
 * Attachment of serial device models to the board's serial ports: one host thread per device
 * on the far end of the port's pseudo-terminal.
 */
#include "serial_device.hpp"

#include <vyr/tasks.h>
#include <vyr/bus_model.h>
#include <vyr/clock.h>
#include <vyr/serial.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>

namespace vyr
{
namespace sim
{
namespace
{

constexpr int kMaxAttachments = 4;
constexpr int kMaxWaitMs = 10; // the device looks at the clock at least this often

struct Attachment {
	bool in_use{false};
	char port[32] {};
	SerialDeviceModel *model{nullptr};
	int fd{-1};
	int wake{-1};
	pthread_t thread{};
	std::atomic<bool> stopping{false};
	uint32_t wired_baud{0};
	uint32_t noise{0x9E3779B9u};
};

Attachment g_attachments[kMaxAttachments];
pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;

void rewire(Attachment &a, uint32_t baud)
{
	if (baud != a.wired_baud) {
		vyr_serial_port_set_wiring(a.port, VYR_SERIAL_WIRING_NORMAL, baud);
		a.wired_baud = baud;
	}
}

// What a UART reads of bytes sent at another rate: noise.
void garble(Attachment &a, uint8_t *bytes, size_t n)
{
	for (size_t i = 0; i < n; i++) {
		a.noise ^= a.noise << 13;
		a.noise ^= a.noise >> 17;
		a.noise ^= a.noise << 5;
		bytes[i] = static_cast<uint8_t>(a.noise >> 24);
	}
}

void *run(void *arg)
{
	Attachment &a = *static_cast<Attachment *>(arg);
	uint8_t in[512];
	uint8_t out[1024];
	// The wire between the port and the device.
	vyr_host_thread_realtime();

	while (!a.stopping.load()) {
		uint64_t next;
		{
			BusModelLock lock;
			next = a.model->next_transmit_us();
		}

		const uint64_t now = vyr_clock_us();
		int wait_ms = kMaxWaitMs;

		if (next <= now) {
			wait_ms = 0;

		} else if (next - now < static_cast<uint64_t>(kMaxWaitMs) * 1000) {
			wait_ms = static_cast<int>((next - now + 999) / 1000);
		}

		pollfd fds[2] = {{a.fd, POLLIN, 0}, {a.wake, POLLIN, 0}};

		if (poll(fds, 2, wait_ms) < 0 && errno != EINTR) {
			break;
		}

		if (fds[1].revents & POLLIN) {
			uint64_t count;
			(void)!read(a.wake, &count, sizeof(count));
		}

		for (;;) {
			const ssize_t n = read(a.fd, in, sizeof(in));

			if (n <= 0) {
				break;
			}

			BusModelLock lock;
			a.model->receive(in, static_cast<size_t>(n), vyr_clock_us());
			rewire(a, a.model->baud());
		}

		for (;;) {
			uint32_t baud;
			size_t n;
			{
				BusModelLock lock;
				baud = a.model->baud();
				n = a.model->transmit(out, sizeof(out), vyr_clock_us());
				rewire(a, a.model->baud());
			}

			if (n == 0) {
				break;
			}

			vyr_serial_line line{};

			if (vyr_serial_port_line(a.port, &line) == 0 && line.ispeed != baud) {
				garble(a, out, n);
			}

			// A full line buffer loses what does not fit, as a receiver's output does when
			// nobody reads the port.
			(void)!write(a.fd, out, n);
		}
	}

	return nullptr;
}

} // namespace

int serial_device_attach(const char *port, SerialDeviceModel *model)
{
	if (port == nullptr || model == nullptr || strlen(port) >= sizeof(Attachment::port)) {
		return -EINVAL;
	}

	char peer[128];
	int ret = vyr_serial_port_peer(port, peer, sizeof(peer));

	if (ret != 0) {
		return ret;
	}

	pthread_mutex_lock(&g_lock);
	Attachment *slot = nullptr;

	for (Attachment &a : g_attachments) {
		if (a.in_use && strcmp(a.port, port) == 0) {
			pthread_mutex_unlock(&g_lock);
			return -EEXIST;
		}

		if (!a.in_use && slot == nullptr) {
			slot = &a;
		}
	}

	if (slot == nullptr) {
		pthread_mutex_unlock(&g_lock);
		return -ENOSPC;
	}

	Attachment &a = *slot;
	a.fd = open(peer, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
	a.wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);

	if (a.fd < 0 || a.wake < 0) {
		ret = -errno;

	} else {
		snprintf(a.port, sizeof(a.port), "%s", port);
		a.model = model;
		a.stopping = false;
		a.wired_baud = 0;
		vyr_serial_port_device_judges_rate(port, true);
		{
			BusModelLock lock;
			rewire(a, model->baud());
		}
		ret = -pthread_create(&a.thread, nullptr, run, &a);
	}

	if (ret != 0) {
		if (a.fd >= 0) {
			close(a.fd);
		}

		if (a.wake >= 0) {
			close(a.wake);
		}

		a.fd = -1;
		a.wake = -1;

	} else {
		a.in_use = true;
	}

	pthread_mutex_unlock(&g_lock);
	return ret;
}

namespace
{

void stop_locked(Attachment &a)
{
	a.stopping = true;
	const uint64_t one = 1;
	(void)!write(a.wake, &one, sizeof(one));
	pthread_join(a.thread, nullptr);
	close(a.fd);
	close(a.wake);
	a.fd = -1;
	a.wake = -1;
	vyr_serial_port_device_judges_rate(a.port, false);
	vyr_serial_port_set_wiring(a.port, VYR_SERIAL_WIRING_ANY, 0);
	a.model = nullptr;
	a.in_use = false;
}

} // namespace

int serial_device_detach(const char *port)
{
	pthread_mutex_lock(&g_lock);
	int ret = -ENOENT;

	for (Attachment &a : g_attachments) {
		if (a.in_use && port != nullptr && strcmp(a.port, port) == 0) {
			stop_locked(a);
			ret = 0;
		}
	}

	pthread_mutex_unlock(&g_lock);
	return ret;
}

void serial_device_detach_model(SerialDeviceModel *model)
{
	pthread_mutex_lock(&g_lock);

	for (Attachment &a : g_attachments) {
		if (a.in_use && a.model == model) {
			stop_locked(a);
		}
	}

	pthread_mutex_unlock(&g_lock);
}

} // namespace sim
} // namespace vyr
