/*
 * A variant of the board for the optical-flow tests: the board's SPI buses, with SPI4 leaving the
 * board (external) instead of carrying the IMU, with one chip select for the sensor plugged in.
 * Linked into a test program, it stands in for the board's SPI table.
 */
#include "flow_board_variant.hpp"

#include <support/board_spi_table.h>

using namespace vyr_test;

const vyr_spi_bus_t vyr_spi_buses[VYR_SPI_BUS_ENTRIES] = {
	kBoardSpi1, kBoardSpi2, kBoardSpi3,
	{{spi_device(spi_cs_pin(FlowPins::external), VYR_SPIDEV_ID(3, 0))}, 0, 4, true, true},
	kNoSpiBus, kNoSpiBus,
};
