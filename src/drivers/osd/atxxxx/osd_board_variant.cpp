/*
 * A variant of the board for the OSD chip's tests: the board's SPI buses 1 to 3, and an SPI4 that
 * carries the OSD chip instead of the IMU. Linked into a test program, it stands in for the
 * board's SPI table.
 */
#include "atxxxx.hpp"

#include <support/board_spi_table.h>

using namespace vyr_test;

const vyr_spi_bus_t vyr_spi_buses[VYR_SPI_BUS_ENTRIES] = {
	kBoardSpi1, kBoardSpi2, kBoardSpi3,
	{{spi_device(spi_cs_pin(VYR_GPIO_PORTE | VYR_GPIO_PIN(4)), VYR_SPIDEV_SENSOR(OSDatxxxx::DEVTYPE))}, 0, 4, false, false},
	kNoSpiBus, kNoSpiBus,
};
