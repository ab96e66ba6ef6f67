/*
 * Attachment of serial device models to the board's serial ports: the model is connected to the
 * port inside the process, and a model pump sends what it has at the times it says, on the
 * platform clock (the lockstep clock's advances fire it; on the host's clock the pump's thread).
 */
#include "serial_device.hpp"

#include <vyr/bus_model.h>
#include <vyr/clock.h>
#include <vyr/model_pump.h>
#include <vyr/serial.h>

#include <atomic>
#include <errno.h>
#include <new>
#include <pthread.h>
#include <stdio.h>
#include <string.h>

namespace vyr
{
namespace sim
{
namespace
{

constexpr int kMaxAttachments = 4;
// A model that says it has bytes due but gave none is asked again this much later (a rate change
// waiting for bytes it lost), rather than at the same time for ever.
constexpr uint64_t kRetryUs = 1000;

struct Attachment {
	bool in_use{false};
	char port[32] {};
	SerialDeviceModel *model{nullptr};
	ModelPump *pump{nullptr};
	// Set by the writers' threads (heard) and the pump's alike.
	std::atomic<uint32_t> wired_baud{0};
	uint32_t noise{0x9E3779B9u};
	// No event before this time (the model had nothing to give when it said it had).
	std::atomic<uint64_t> retry_us{0};
};

Attachment g_attachments[kMaxAttachments];
pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;

// The port is wired to the device's rate (what the port sends at another rate is lost). Not with
// the bus-model lock held: the port takes its own locks.
void rewire(Attachment &a, uint32_t baud)
{
	if (a.wired_baud.exchange(baud) != baud) {
		vyr_serial_port_set_wiring(a.port, VYR_SERIAL_WIRING_NORMAL, baud);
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

uint64_t next_event(void *ctx)
{
	Attachment &a = *static_cast<Attachment *>(ctx);
	BusModelLock lock;
	const uint64_t next = a.model->next_transmit_us();
	const uint64_t retry = a.retry_us.load();
	return next < retry ? retry : next;
}

// Sends what the device has by now_us into the port.
void fire(void *ctx, uint64_t now_us)
{
	Attachment &a = *static_cast<Attachment *>(ctx);
	uint8_t out[1024];
	bool sent = false;

	for (;;) {
		uint32_t baud;
		uint32_t baud_after;
		size_t n;
		{
			BusModelLock lock;
			baud = a.model->baud();
			n = a.model->transmit(out, sizeof(out), now_us);
			baud_after = a.model->baud();
		}

		if (n > 0) {
			vyr_serial_line line{};

			if (vyr_serial_port_line(a.port, &line) == 0 && line.ispeed != baud) {
				garble(a, out, n);
			}

			vyr_serial_port_device_send(a.port, out, n);
			sent = true;
		}

		rewire(a, baud_after);

		if (n == 0) {
			break;
		}
	}

	uint64_t next;
	{
		BusModelLock lock;
		next = a.model->next_transmit_us();
	}

	a.retry_us = !sent && next <= now_us ? now_us + kRetryUs : 0;
}

// What the port sent, at the time it sent it.
void heard(void *ctx, const uint8_t *data, size_t len)
{
	Attachment &a = *static_cast<Attachment *>(ctx);
	uint32_t baud;
	{
		BusModelLock lock;
		a.model->receive(data, len, vyr_clock_us());
		baud = a.model->baud();
	}

	rewire(a, baud);
	a.retry_us = 0;
	// An answer may be due at once.
	a.pump->kick();
}

void no_fire(void *, uint64_t) {}

void stop_locked(Attachment &a)
{
	vyr_serial_port_connect_device(a.port, nullptr);
	a.pump->stop();
	// A fire of the test clock's advance may still be on its way out; every fire holds the
	// clock's advance lock, which this takes and lets go of.
	vyr_clock_fire_on_real(no_fire, nullptr);
	delete a.pump;
	a.pump = nullptr;
	vyr_serial_port_device_judges_rate(a.port, false);
	vyr_serial_port_set_wiring(a.port, VYR_SERIAL_WIRING_ANY, 0);
	a.model = nullptr;
	a.in_use = false;
}

} // namespace

int serial_device_attach(const char *port, SerialDeviceModel *model)
{
	if (port == nullptr || model == nullptr || strlen(port) >= sizeof(Attachment::port)) {
		return -EINVAL;
	}

	vyr_serial_line line{};

	if (vyr_serial_port_line(port, &line) != 0) {
		return -ENOENT;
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
	snprintf(a.port, sizeof(a.port), "%s", port);
	a.model = model;
	a.wired_baud = 0;
	a.retry_us = 0;
	a.pump = new (std::nothrow) ModelPump(ModelPump::Client{next_event, fire, &a, "serial_device"});

	if (a.pump == nullptr) {
		pthread_mutex_unlock(&g_lock);
		return -ENOMEM;
	}

	vyr_serial_port_device_judges_rate(port, true);
	uint32_t baud;
	{
		BusModelLock lock;
		baud = model->baud();
	}

	rewire(a, baud);
	const vyr_serial_device device{&a, heard};
	const int ret = vyr_serial_port_connect_device(port, &device);

	if (ret != 0) {
		vyr_serial_port_device_judges_rate(port, false);
		vyr_serial_port_set_wiring(port, VYR_SERIAL_WIRING_ANY, 0);
		delete a.pump;
		a.pump = nullptr;
		a.model = nullptr;

	} else {
		a.in_use = true;
		a.pump->start();
	}

	pthread_mutex_unlock(&g_lock);
	return ret;
}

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
