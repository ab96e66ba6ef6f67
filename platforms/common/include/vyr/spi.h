/*
 * SPI buses of the processor, as the board OS offers them to drivers.
 *
 * A bus is opened by its number (1-based, as the board's SPI table names it) and gives one
 * handle shared by every device on it; nothing closes it. A transfer is: take the bus lock (when
 * the bus is shared between threads), set frequency, mode and word size, assert the device's chip
 * select, exchange bytes full duplex, release the chip select, give the lock back.
 *
 * Chip selects belong to the board: vyr_spi_select calls the board's stm32_spiNselect for the
 * bus, which drives the chip-select pins (vyr/gpio.h). A device listens while its pin is low.
 *
 * On the host the buses are models (vyr/bus_model.h): the buses that exist are those of the
 * board's SPI table, and register-level device models sit at chip-select pins. With no device
 * selected the data line is pulled up and every byte reads 0xFF.
 *
 * Calling context: tasks, work-queue threads and emulated interrupt handlers; vyr_spi_lock may
 * wait and so is not for interrupt handlers.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

/* Clock polarity and phase. */
enum spi_mode_e {
	SPIDEV_MODE0 = 0, /* CPOL 0, CPHA 0 */
	SPIDEV_MODE1 = 1, /* CPOL 0, CPHA 1 */
	SPIDEV_MODE2 = 2, /* CPOL 1, CPHA 0 */
	SPIDEV_MODE3 = 3, /* CPOL 1, CPHA 1 */
};

/* Handle of one bus (opaque). */
struct spi_dev_s;

/* The handle of bus `bus`, or null when the board has no such bus. */
struct spi_dev_s *vyr_spibus_initialize(int bus);

/* The bus number of a handle. */
int vyr_spi_bus_number(const struct spi_dev_s *dev);

/* Takes (lock true) or gives back (false) the bus lock; a thread may hold it once. 0. */
int vyr_spi_lock(struct spi_dev_s *dev, bool lock);

/* Asserts (selected true) or releases the chip select of the board's device id `devid`. */
void vyr_spi_select(struct spi_dev_s *dev, uint32_t devid, bool selected);

/* Sets the clock; returns the frequency set (Hz). */
uint32_t vyr_spi_setfrequency(struct spi_dev_s *dev, uint32_t frequency);

void vyr_spi_setmode(struct spi_dev_s *dev, enum spi_mode_e mode);

/* Word size in bits. The bus models exchange 8-bit words only; another size stops the program
 * with a message, so a driver that needs one shows up at once. */
void vyr_spi_setbits(struct spi_dev_s *dev, int nbits);

/* Exchanges `nwords` words: sends txbuffer (zeros when null) and stores what the device sends
 * into rxbuffer (dropped when null). 0, or -EIO when the transfer failed on the bus (on the chip
 * a DMA error or time-out; on the host an injected nack): the received bytes then read 0xFF.
 * No device selected is no failure: the pulled-up line reads 0xFF. */
int vyr_spi_exchange(struct spi_dev_s *dev, const void *txbuffer, void *rxbuffer, size_t nwords);

/*
 * Provided by the board (boards/<vendor>/<board>): chip-select and presence functions of the
 * buses it uses, the sensor power switch and the start-up of the chip selects.
 */
void stm32_spi1select(struct spi_dev_s *dev, uint32_t devid, bool selected);
void stm32_spi2select(struct spi_dev_s *dev, uint32_t devid, bool selected);
void stm32_spi3select(struct spi_dev_s *dev, uint32_t devid, bool selected);
void stm32_spi4select(struct spi_dev_s *dev, uint32_t devid, bool selected);
uint8_t stm32_spi1status(struct spi_dev_s *dev, uint32_t devid);
uint8_t stm32_spi2status(struct spi_dev_s *dev, uint32_t devid);
uint8_t stm32_spi3status(struct spi_dev_s *dev, uint32_t devid);
uint8_t stm32_spi4status(struct spi_dev_s *dev, uint32_t devid);

/* Writes `enable` to the power pin of every bus whose bit (bus - 1) is set in bus_mask. */
void board_control_spi_sensors_power(bool enable, int bus_mask);

/* Board start: power pins, sensor power on, buses bound to their table entries (a bus of the
 * board missing from the table stops the start), every chip-select pin an output, released. */
void stm32_spiinitialize(void);
