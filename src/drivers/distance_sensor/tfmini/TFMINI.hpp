/*
 * tfmini: Benewake TFmini (and ISTRA24 radar) range finder on a serial port.
 *
 * Reads the sensor's 9-byte frames at 115200 baud, raw 8N1, and publishes the last distance of
 * each read through VyrRangefinder (device type 0x97, quality unknown; range and field of view of
 * the model in SENS_TFMINI_HW). Runs every 7 ms on its port's work queue; a frame cut by a read
 * completes on a run 783 us later. The command keeps one driver object.
 */
#pragma once

#include "../parsers/range_parsers.h"

#include <drivers/drv_hrt.h>
#include <lib/drivers/serial_sensor/serial_rangefinder.hpp>

class TFMINI : public serial_driver::SerialRangefinder
{
public:
	static constexpr uint8_t DEVTYPE = 0x97;

	TFMINI(const char *port, uint8_t rotation = distance_sensor_s::ROTATION_DOWNWARD_FACING);

	int init() override;
	void print_info() override;

private:
	void Run() override;
	int collect();
	void start();

	TFMINI_PARSE_STATE _parse_state{STATE0_UNSYNC};
	uint8_t _linebuf[10] {};
	static constexpr uint32_t kCONVERSIONINTERVAL{9000};
	unsigned _linebuf_index{0};
	hrt_abstime _last_read{0};
};
