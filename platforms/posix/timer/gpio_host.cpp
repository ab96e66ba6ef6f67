/*
 * Host model of the pins: configuration and level per port and pin.
 */
#include "chip_models.hpp"

#include <vyr/clock.h>
#include <vyr/gpio.h>
#include <vyr/tim_model.h>

#include <errno.h>
#include <vyr/irq.h>

namespace vyr
{
namespace chip
{
namespace
{
// Indexed by port and pin, guarded by the chip lock.
vyr_gpio_view g_pins[VYR_GPIO_NPORTS][16];

// The edges a pin reports and whom it tells. A null handler means that no event is set.
struct PinEvent {
	bool rising;
	bool falling;
	vyr_gpio_event_handler_t handler;
	void *arg;
};
PinEvent g_events[VYR_GPIO_NPORTS][16];

// Level changes of output pins, oldest first, in a ring.
struct Edge {
	uint8_t port;
	uint8_t pin;
	bool level;
	uint64_t time_us;
};
Edge g_history[VYR_GPIO_HISTORY_MAX];
// The slot written next. Until the ring is full it equals the count; after that it is also the
// oldest entry.
size_t g_history_next = 0;
size_t g_history_count = 0;

// Called with the lock held and only for a real change of level. Once the ring is full, each new
// edge overwrites the oldest one.
void record_edge_locked(uint32_t pinset, bool level)
{
	Edge &e = g_history[g_history_next];
	e.port = static_cast<uint8_t>((pinset & VYR_GPIO_PORT_MASK) >> VYR_GPIO_PORT_SHIFT);
	e.pin = static_cast<uint8_t>((pinset & VYR_GPIO_PIN_MASK) >> VYR_GPIO_PIN_SHIFT);
	e.level = level;
	e.time_us = vyr_clock_us();
	g_history_next = (g_history_next + 1) % VYR_GPIO_HISTORY_MAX;

	if (g_history_count < VYR_GPIO_HISTORY_MAX) {
		g_history_count++;
	}
}

// Does not check the port, so callers must have done so, either themselves or by calling pin_of
// first.
PinEvent &event_of(uint32_t pinset)
{
	const uint32_t port = (pinset & VYR_GPIO_PORT_MASK) >> VYR_GPIO_PORT_SHIFT;
	return g_events[port][(pinset & VYR_GPIO_PIN_MASK) >> VYR_GPIO_PIN_SHIFT];
}

vyr_gpio_view &pin_of(uint32_t pinset)
{
	const uint32_t port = (pinset & VYR_GPIO_PORT_MASK) >> VYR_GPIO_PORT_SHIFT;

	if (port >= VYR_GPIO_NPORTS) {
		fault("GPIO model: no port %u (pin descriptor 0x%08x)", static_cast<unsigned>(port),
		      static_cast<unsigned>(pinset));
	}

	return g_pins[port][(pinset & VYR_GPIO_PIN_MASK) >> VYR_GPIO_PIN_SHIFT];
}
} // namespace

// The old edges stay in the ring's memory, but a count of 0 keeps them from being read.
void gpio_reset_locked()
{
	for (auto &port : g_pins) {
		for (vyr_gpio_view &p : port) {
			p = vyr_gpio_view{};
		}
	}

	for (auto &port : g_events) {
		for (PinEvent &e : port) {
			e = PinEvent{};
		}
	}

	g_history_next = 0;
	g_history_count = 0;
}

} // namespace chip
} // namespace vyr

int vyr_gpio_config(uint32_t pinset)
{
	const uint32_t port = (pinset & VYR_GPIO_PORT_MASK) >> VYR_GPIO_PORT_SHIFT;
	const uint32_t pull = pinset & VYR_GPIO_PULL_MASK;

	// Pull bits that are all set are refused, since they name no single pull direction.
	if (port >= VYR_GPIO_NPORTS || pull == VYR_GPIO_PULL_MASK) {
		return -EINVAL;
	}

	vyr::chip::Lock lock;
	vyr_gpio_view &p = vyr::chip::pin_of(pinset);
	p.configured = true;
	p.mode = pinset & VYR_GPIO_MODE_MASK;
	p.af = (pinset & VYR_GPIO_AF_MASK) >> VYR_GPIO_AF_SHIFT;
	p.pull = pull;

	// The initial level is stored directly: it adds no edge to the history and does not count as a
	// write.
	if (p.mode == VYR_GPIO_OUTPUT) {
		p.level = (pinset & VYR_GPIO_OUTPUT_SET) != 0;

	} else if (p.mode == VYR_GPIO_INPUT) {
		// An undriven input rests high with a pull-up and low otherwise. No event handler runs for
		// this change.
		p.level = pull == VYR_GPIO_PULLUP;
	}

	return 0;
}

void vyr_gpio_write(uint32_t pinset, bool value)
{
	vyr::chip::Lock lock;
	vyr_gpio_view &p = vyr::chip::pin_of(pinset);
	// Counts every call, even one that repeats the level or hits a pin that is not an output.
	p.writes++;

	if (p.mode == VYR_GPIO_OUTPUT) {
		if (p.level != value) {
			vyr::chip::record_edge_locked(pinset, value);
		}

		p.level = value;
	}
}

size_t vyr_gpio_model_history(uint32_t pinset, vyr_gpio_edge *out, size_t max)
{
	vyr::chip::Lock lock;
	const uint8_t port = static_cast<uint8_t>((pinset & VYR_GPIO_PORT_MASK) >> VYR_GPIO_PORT_SHIFT);
	const uint8_t pin = static_cast<uint8_t>((pinset & VYR_GPIO_PIN_MASK) >> VYR_GPIO_PIN_SHIFT);
	// Index of the oldest edge. With 3 edges in a ring not yet full, next is 3 and the result is
	// 0; in a full ring the result is next itself. The size is added before the subtraction so the
	// unsigned value cannot wrap.
	const size_t first =
		(vyr::chip::g_history_next + VYR_GPIO_HISTORY_MAX - vyr::chip::g_history_count) % VYR_GPIO_HISTORY_MAX;
	size_t found = 0;

	for (size_t i = 0; i < vyr::chip::g_history_count; i++) {
		const vyr::chip::Edge &e = vyr::chip::g_history[(first + i) % VYR_GPIO_HISTORY_MAX];

		if (e.port == port && e.pin == pin) {
			if (found < max) {
				out[found] = vyr_gpio_edge{e.time_us, e.level};
			}

			// Counts matches beyond max too, so the result can exceed the number of entries
			// written. A caller can compare it with max to notice a short buffer.
			found++;
		}
	}

	return found;
}

bool vyr_gpio_read(uint32_t pinset)
{
	vyr::chip::Lock lock;
	return vyr::chip::pin_of(pinset).level;
}

vyr_gpio_view vyr_gpio_model_pin(uint32_t pinset)
{
	vyr::chip::Lock lock;
	return vyr::chip::pin_of(pinset);
}

// Replaces any earlier event of the pin. A null handler, or neither edge selected, removes it.
int vyr_gpio_setevent(uint32_t pinset, bool rising, bool falling, bool event, vyr_gpio_event_handler_t handler,
		      void *arg)
{
	if (((pinset & VYR_GPIO_PORT_MASK) >> VYR_GPIO_PORT_SHIFT) >= VYR_GPIO_NPORTS) {
		return -EINVAL;
	}

	vyr::chip::Lock lock;
	const bool on = handler != nullptr && (rising || falling);
	vyr::chip::event_of(pinset) = on ? vyr::chip::PinEvent{rising, falling, handler, arg} : vyr::chip::PinEvent{};
	return 0;
}

namespace
{
struct PendingEvent {
	vyr_gpio_event_handler_t handler;
	void *arg;
};

void run_event(void *pending)
{
	const PendingEvent *e = static_cast<const PendingEvent *>(pending);
	e->handler(0, nullptr, e->arg);
}
} // namespace

// Drives a pin from outside. The handler is picked under the lock and called after it is released,
// so it can use the pin functions itself.
void vyr_gpio_model_set_input(uint32_t pinset, bool level)
{
	PendingEvent pending{nullptr, nullptr};

	{
		vyr::chip::Lock lock;
		vyr_gpio_view &p = vyr::chip::pin_of(pinset);

		// An output keeps the level the firmware wrote; the call has no effect on it.
		if (p.mode != VYR_GPIO_OUTPUT) {
			const vyr::chip::PinEvent &e = vyr::chip::event_of(pinset);

			// Only a change counts. With a rising event on a low pin, setting it high runs the
			// handler, setting it high again does not, and neither does the return to low.
			if (level != p.level && ((level && e.rising) || (!level && e.falling))) {
				pending = PendingEvent{e.handler, e.arg};
			}

			// Stored before the handler runs, so a handler that reads the pin sees the new level.
			p.level = level;
		}
	}

	// The handler runs outside the pin model's lock, as the chip's interrupt would.
	if (pending.handler != nullptr) {
		vyr_run_as_interrupt(run_event, &pending);
	}
}
