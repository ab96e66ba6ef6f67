/*
 * Which chip sits where on the host board: the population table, and putting its models on the
 * buses.
 *
 * A row names the chip (its model's name), the bus and the place on it (SPI chip-select pin or
 * I2C address) and how the chip is turned on the board (the rotation its driver is given with
 * -R). A new chip on the host board is one row here plus its model in chips/ and one line in the
 * factory table of population.cpp.
 *
 * The application populates the board at start (vyr_sim_start); tests build boards of their
 * own with sim_populate and a table of their choice.
 */
#pragma once

#include <lib/conversion/rotation.h>

#include <stddef.h>
#include <stdint.h>

namespace vyr
{
namespace sim
{

class ChipModel;

enum class BusKind : uint8_t {
	spi,
	i2c,
	serial,              // a device on a serial port
	analog,              // what a converter of the processor measures
};

struct ChipPlacement {
	const char *chip;    // model name, lower case ("bmi270")
	BusKind bus_kind;
	int bus;             // 1-based, as the board's bus tables; serial: the port (0 = /dev/ttyS0);
	                     // analog: the converter (ADC1-3)
	uint32_t cs_pin;     // SPI: chip-select pin descriptor of the board's SPI table
	uint8_t address;     // I2C: 7-bit address
	Rotation mount;
};

/* The host board as fitted. */
extern const ChipPlacement board_population[];
extern const size_t board_population_size;

/*
 * Creates a model for each row and attaches it at its place. Models live until
 * sim_depopulate(). 0, or the first failure: -ENOENT (no model of that name), or the bus's
 * attach error (-ENODEV, -EINVAL, -EEXIST); models of earlier rows stay.
 */
int sim_populate(const ChipPlacement *rows, size_t count);

/* Detaches and deletes every model sim_populate created. */
void sim_depopulate();

/*
 * A device plugged into a serial port of the running board (a sensor on a spare port): the
 * model of that chip attached to /dev/ttyS<port>, as a row of sim_populate. 0, -ENOENT (no serial
 * model of that name, or no such port), -EEXIST (a device is plugged in there already), or
 * sim_populate's other errors.
 */
int sim_plug_serial(const char *chip, int port);

/* Unplugs and deletes the model at a place as `hostsim status` shows it ("ttyS2"). 0 or
 * -ENOENT. */
int sim_unplug(const char *place);

} // namespace sim
} // namespace vyr

/* The application's start of the host world: the world at its defaults as the vehicle the root
 * folder keeps (vehicle_choice.hpp), the board populated, CAN1 with its adapter endpoint at
 * /dev/can0. 0 or the first error. */
int vyr_sim_start(void);

/* Plugs the host board's USB cable in (VBUS present) or pulls it out. */
void vyr_sim_usb_plug(bool plugged);

/* The power module's lines (power present, brick valid; both active low) as the world's battery
 * gives them: the module's 5 V regulator runs while the battery holds more than 6 V. Called when
 * the battery changes. */
void vyr_sim_power_module_update(void);
