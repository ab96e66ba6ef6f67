/*
 * A variant of the board for the magnetometer tests: the board's SPI buses, with SPI4 carrying
 * one magnetometer chip select for each driver that speaks SPI instead of the IMU. Linked into a
 * test program, it stands in for the board's SPI table (the chip-select functions of the board
 * use whichever table the program holds).
 */
#include "spi_board_variant.hpp"

#include <support/board_spi_table.h>

using namespace vyr_test;
using Pins = MagnetometerPins;

const vyr_spi_bus_t vyr_spi_buses[VYR_SPI_BUS_ENTRIES] = {
	kBoardSpi1, kBoardSpi2, kBoardSpi3,
	{
		{
			spi_device(spi_cs_pin(Pins::hmc5883), VYR_SPIDEV_SENSOR(0x01)),
			spi_device(spi_cs_pin(Pins::lis3mdl), VYR_SPIDEV_SENSOR(0x05)),
			spi_device(spi_cs_pin(Pins::lsm303agr), VYR_SPIDEV_SENSOR(0x62)),
			spi_device(spi_cs_pin(Pins::mmc5983ma), VYR_SPIDEV_SENSOR(0x0D)),
			spi_device(spi_cs_pin(Pins::rm3100), VYR_SPIDEV_SENSOR(0x07)),
		},
		0, 4, false, false
	},
	kNoSpiBus, kNoSpiBus,
};
