/*
 * I2C buses of the processor, as the board OS offers them to drivers.
 *
 * A bus is opened by its number (1-based, as the board's I2C table names it); every open must be
 * paired with vyr_i2cbus_uninitialize. A transfer is a list of messages run as one transaction:
 * a start, each message (a repeated start before every message after the first, unless it has
 * I2C_M_NOSTART), and a stop at the end.
 *
 * On the host the buses are models (vyr/bus_model.h): the buses that exist are those of the
 * board's I2C table, and register-level device models answer at their 7-bit address. An address
 * without a model is not acknowledged.
 *
 * Results: 0 or a negated errno:
 *   -ENXIO   the address was not acknowledged (no device there)
 *   -EIO     the device stopped acknowledging data, or the transfer failed on the bus
 *   -EINVAL  null handle or messages, no messages, a negative length, an address above 0x7F
 * Calling context: tasks and work-queue threads; a transfer waits while another runs on the
 * same bus.
 */
#pragma once

#include <stdint.h>

/* Message flags. */
#define I2C_M_READ 0x0001    /* read into the buffer (else write from it) */
#define I2C_M_NOSTART 0x4000 /* continue the previous message without a repeated start */

/* One message of a transaction. */
struct i2c_msg_s {
	uint32_t frequency; /* bus clock (Hz) */
	uint16_t addr;      /* 7-bit address */
	uint16_t flags;     /* I2C_M_* */
	uint8_t *buffer;
	int length;         /* bytes */
};

/* Handle of one bus (opaque). */
struct i2c_master_s;

/* Opens bus `bus` (counted); null when the board has no such bus. */
struct i2c_master_s *vyr_i2cbus_initialize(int bus);

/* Gives one open back. 0, or -EINVAL for a null handle or one with no open left. */
int vyr_i2cbus_uninitialize(struct i2c_master_s *dev);

/* Runs `count` messages as one transaction. */
int vyr_i2c_transfer(struct i2c_master_s *dev, struct i2c_msg_s *msgs, int count);

/* Frees a bus that a device holds low by clocking it out. 0, or -EINVAL. */
int vyr_i2c_reset(struct i2c_master_s *dev);

/* The bus number of a handle. */
int vyr_i2c_bus_number(const struct i2c_master_s *dev);
