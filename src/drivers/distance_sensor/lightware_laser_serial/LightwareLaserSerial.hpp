/*
 * lightware_laser_serial: LightWare laser range finders on a serial port (SF02, SF10, SF11, SF30,
 * LW20).
 *
 * Asks for a distance with 'd' every measurement interval of the model in SENS_EN_SF0X and reads
 * the answer: a text line in metres, or (SF30/b, SF30/c) a simple-serial byte pair; the LW20/c
 * is switched to its serial output with "www\r\n" first. Publishes distance_sensor through
 * VyrRangefinder (device type 0x73, quality unknown). Runs on its port's work queue; the command
 * keeps one driver object.
 */
#pragma once

#include "../parsers/range_parsers.h"

#include <drivers/drv_hrt.h>
#include <lib/drivers/serial_sensor/serial_rangefinder.hpp>

class LightwareLaserSerial : public serial_driver::SerialRangefinder
{
public:
	static constexpr uint8_t DEVTYPE = 0x73;

	LightwareLaserSerial(const char *port, uint8_t rotation = distance_sensor_s::ROTATION_DOWNWARD_FACING);

	int init() override;
	void print_info() override;

private:
	void Run() override;
	int collect();
	int measure();
	bool open_port();

	int _interval{100000};
	bool _collect_phase{false};
	char _linebuf[10] {};
	unsigned _linebuf_index{0};
	LW_PARSE_STATE _parse_state{LW_PARSE_STATE0_UNSYNC};
	hrt_abstime _last_read{0};
	bool _simple_serial{false};
	unsigned _consecutive_fail_count{0};
	int32_t _hw_model{0};
	bool _open_failed{false};
};
