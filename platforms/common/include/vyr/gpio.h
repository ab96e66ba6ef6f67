/*
 * General-purpose pins of the processor.
 *
 * A pin is named by a 32-bit descriptor that also carries how to configure it:
 *   bits 0-3  pin number (0-15)          bits 4-7   port (A = 0 ... K = 10)
 *   bits 8-9  mode (input, output, alternate function, analog)
 *   bits 10-13 alternate function number  bit 14     initial output level high
 *   bits 15-16 pull (none, up, down)      bit 17     open drain
 * 0 is never a used pin descriptor (port A pin 0 as a plain input without pull is not used by
 * this board), so board tables use 0 for an empty slot.
 *
 * On the host the pins are kept by a model (vyr/tim_model.h shows their state to tests); an
 * input pin reads the level a test sets, an output pin the level last written.
 */
#pragma once

#include <stdint.h>

#define VYR_GPIO_PIN_SHIFT 0
#define VYR_GPIO_PIN_MASK (0xfu << VYR_GPIO_PIN_SHIFT)
#define VYR_GPIO_PIN(n) ((uint32_t)(n) << VYR_GPIO_PIN_SHIFT)

#define VYR_GPIO_PORT_SHIFT 4
#define VYR_GPIO_PORT_MASK (0xfu << VYR_GPIO_PORT_SHIFT)
#define VYR_GPIO_PORTA (0u << VYR_GPIO_PORT_SHIFT)
#define VYR_GPIO_PORTB (1u << VYR_GPIO_PORT_SHIFT)
#define VYR_GPIO_PORTC (2u << VYR_GPIO_PORT_SHIFT)
#define VYR_GPIO_PORTD (3u << VYR_GPIO_PORT_SHIFT)
#define VYR_GPIO_PORTE (4u << VYR_GPIO_PORT_SHIFT)
#define VYR_GPIO_PORTF (5u << VYR_GPIO_PORT_SHIFT)
#define VYR_GPIO_PORTG (6u << VYR_GPIO_PORT_SHIFT)
#define VYR_GPIO_PORTH (7u << VYR_GPIO_PORT_SHIFT)
#define VYR_GPIO_PORTI (8u << VYR_GPIO_PORT_SHIFT)
#define VYR_GPIO_PORTJ (9u << VYR_GPIO_PORT_SHIFT)
#define VYR_GPIO_PORTK (10u << VYR_GPIO_PORT_SHIFT)
#define VYR_GPIO_NPORTS 11

#define VYR_GPIO_MODE_SHIFT 8
#define VYR_GPIO_MODE_MASK (3u << VYR_GPIO_MODE_SHIFT)
#define VYR_GPIO_INPUT (0u << VYR_GPIO_MODE_SHIFT)
#define VYR_GPIO_OUTPUT (1u << VYR_GPIO_MODE_SHIFT)
#define VYR_GPIO_ALT (2u << VYR_GPIO_MODE_SHIFT)
#define VYR_GPIO_ANALOG (3u << VYR_GPIO_MODE_SHIFT)

#define VYR_GPIO_AF_SHIFT 10
#define VYR_GPIO_AF_MASK (0xfu << VYR_GPIO_AF_SHIFT)
#define VYR_GPIO_AF(n) ((uint32_t)(n) << VYR_GPIO_AF_SHIFT)

#define VYR_GPIO_OUTPUT_SET (1u << 14)
#define VYR_GPIO_OUTPUT_CLEAR 0u

#define VYR_GPIO_PULL_SHIFT 15
#define VYR_GPIO_PULL_MASK (3u << VYR_GPIO_PULL_SHIFT)
#define VYR_GPIO_FLOAT (0u << VYR_GPIO_PULL_SHIFT)
#define VYR_GPIO_PULLUP (1u << VYR_GPIO_PULL_SHIFT)
#define VYR_GPIO_PULLDOWN (2u << VYR_GPIO_PULL_SHIFT)

#define VYR_GPIO_OPENDRAIN (1u << 17)

/* Configures the pin as its descriptor says (an output starts at its initial level).
 * 0, or -EINVAL for a port beyond K or an unknown mode or pull. Tasks and interrupts. */
int vyr_gpio_config(uint32_t pinset);

/* Drives an output pin high (true) or low. Only port and pin of the descriptor are used. */
void vyr_gpio_write(uint32_t pinset, bool value);

/* Level of the pin: the driven level of an output, the outside level of an input. */
bool vyr_gpio_read(uint32_t pinset);

/* Edge interrupt handler of a pin: called in interrupt context; returns 0. */
typedef int (*vyr_gpio_event_handler_t)(int irq, void *context, void *arg);

/* Calls handler(0, nullptr, arg) in interrupt context on each rising and/or falling edge of the
 * pin (as an input); rising and falling both false, or a null handler, stops the events. The
 * event flag is accepted for the board OS's signature and ignored. 0, or -EINVAL for a port
 * beyond K. Tasks only. */
int vyr_gpio_setevent(uint32_t pinset, bool rising, bool falling, bool event, vyr_gpio_event_handler_t handler,
		      void *arg);
