/*
 * ulanding_radar: uLanding radar altimeter on a serial port.
 *
 * Reads the radar's 6-byte frames (115200 baud, raw) every 12 ms and publishes the distance of
 * the last valid frame of each read through VyrRangefinder (device type 0x98, radar, 0.315 to
 * 50 m, quality unknown). Runs on its port's work queue; the command keeps one driver object.
 */
#pragma once

#include "../parsers/range_parsers.h"

#include <drivers/drv_hrt.h>
#include <lib/drivers/serial_sensor/serial_rangefinder.hpp>

class AerotennaULanding : public serial_driver::SerialRangefinder
{
public:
	static constexpr uint8_t DEVTYPE = 0x98;

	AerotennaULanding(const char *port, uint8_t rotation = distance_sensor_s::ROTATION_DOWNWARD_FACING);

	int init() override;

private:
	void Run() override;
	int collect();
	bool open_serial_port();

	uint8_t _buffer[18] {};
};
