/*
 * I2C buses of the board: bus 1 on the GPS/compass connector (external), bus 2 on the board.
 */
#include <vyr/bus_tables.h>

const vyr_i2c_bus_t vyr_i2c_buses[VYR_I2C_BUS_ENTRIES] = {
	{1, true},
	{2, false},
	{-1, false},
	{-1, false},
};
