/*
 * The HoTT telemetry bus's sensor messages, and reading a sensor's reply into an ESC report.
 *
 * Every message is 45 bytes: byte 0 start (0x7C), byte 1 sensor id, byte 2 warning, byte 3 text
 * id, ..., byte 43 stop (0x7D), byte 44 the 8-bit sum of bytes 0-43. Multi-byte values are
 * little-endian in _L/_H byte pairs. Fields not named by a builder stay 0.
 *
 * Calls nothing of the platform: the reply side is also what the fuzzing target links.
 */
#pragma once

#include <vEDO/topics/esc_status.h>

#include <stddef.h>
#include <stdint.h>

namespace hott
{

constexpr size_t MESSAGE_SIZE = 45;
constexpr uint8_t START_BYTE = 0x7C;
constexpr uint8_t STOP_BYTE = 0x7D;
constexpr uint8_t BINARY_MODE_REQUEST_ID = 0x80;
constexpr uint8_t EAM_SENSOR_ID = 0x8E;
constexpr uint8_t EAM_SENSOR_TEXT_ID = 0xE0;
constexpr uint8_t GAM_SENSOR_ID = 0x8D;
constexpr uint8_t GAM_SENSOR_TEXT_ID = 0xD0;
constexpr uint8_t GPS_SENSOR_ID = 0x8A;
constexpr uint8_t GPS_SENSOR_TEXT_ID = 0xA0;

struct __attribute__((packed)) eam_module_msg {
	uint8_t start;
	uint8_t eam_sensor_id;
	uint8_t warning;
	uint8_t sensor_text_id;
	uint8_t alarm_inverse1;
	uint8_t alarm_inverse2;
	uint8_t cell_L[7];        // cell1_L .. cell7_L
	uint8_t cell_H[7];        // cell1_H .. cell7_H
	uint8_t batt1_voltage_L;
	uint8_t batt1_voltage_H;
	uint8_t batt2_voltage_L;
	uint8_t batt2_voltage_H;
	uint8_t temperature1;     // degrees Celsius + 20
	uint8_t temperature2;
	uint8_t altitude_L;       // metres + 500
	uint8_t altitude_H;
	uint8_t current_L;
	uint8_t current_H;
	uint8_t main_voltage_L;   // 0.1 V
	uint8_t main_voltage_H;
	uint8_t battery_capacity_L;
	uint8_t battery_capacity_H;
	uint8_t climbrate_L;
	uint8_t climbrate_H;
	uint8_t climbrate_3s;
	uint8_t rpm_L;
	uint8_t rpm_H;
	uint8_t electric_min;
	uint8_t electric_sec;
	uint8_t speed_L;          // km/h
	uint8_t speed_H;
	uint8_t stop;
	uint8_t checksum;
};

struct __attribute__((packed)) gam_module_msg {
	uint8_t start;
	uint8_t gam_sensor_id;
	uint8_t warning_beeps;
	uint8_t sensor_text_id;
	uint8_t alarm_invers1;
	uint8_t alarm_invers2;
	uint8_t cell[6];          // cell1 .. cell6
	uint8_t batt1_L;
	uint8_t batt1_H;
	uint8_t batt2_L;
	uint8_t batt2_H;
	uint8_t temperature1;     // degrees Celsius + 20
	uint8_t temperature2;
	uint8_t fuel_procent;
	uint8_t fuel_ml_L;
	uint8_t fuel_ml_H;
	uint8_t rpm_L;            // revolutions per minute / 10
	uint8_t rpm_H;
	uint8_t altitude_L;
	uint8_t altitude_H;
	uint8_t climbrate_L;
	uint8_t climbrate_H;
	uint8_t climbrate3s;
	uint8_t current_L;        // 0.1 A
	uint8_t current_H;
	uint8_t main_voltage_L;   // 0.1 V
	uint8_t main_voltage_H;
	uint8_t batt_cap_L;
	uint8_t batt_cap_H;
	uint8_t speed_L;
	uint8_t speed_H;
	uint8_t min_cell_volt;
	uint8_t min_cell_volt_num;
	uint8_t rpm2_L;
	uint8_t rpm2_H;
	uint8_t general_error_number;
	uint8_t pressure;
	uint8_t version;
	uint8_t stop;
	uint8_t checksum;
};

struct __attribute__((packed)) gps_module_msg {
	uint8_t start;
	uint8_t sensor_id;
	uint8_t warning;
	uint8_t sensor_text_id;
	uint8_t alarm_inverse1;
	uint8_t alarm_inverse2;
	uint8_t flight_direction; // degrees, low byte
	uint8_t gps_speed_L;      // km/h
	uint8_t gps_speed_H;
	uint8_t latitude_ns;      // 1: south
	uint8_t latitude_min_L;   // degrees x 100 + whole minutes
	uint8_t latitude_min_H;
	uint8_t latitude_sec_L;   // fraction of the minute x 10000
	uint8_t latitude_sec_H;
	uint8_t longitude_ew;     // 1: west
	uint8_t longitude_min_L;
	uint8_t longitude_min_H;
	uint8_t longitude_sec_L;
	uint8_t longitude_sec_H;
	uint8_t distance_L;       // metres from home
	uint8_t distance_H;
	uint8_t altitude_L;       // metres + 500
	uint8_t altitude_H;
	uint8_t resolution_L;
	uint8_t resolution_H;
	uint8_t unknown1;
	uint8_t gps_num_sat;
	uint8_t gps_fix_char;
	uint8_t home_direction;   // bearing from home / 2
	uint8_t angle_x_direction;
	uint8_t angle_y_direction;
	uint8_t angle_z_direction;
	uint8_t gyro_x_L;
	uint8_t gyro_x_H;
	uint8_t gyro_y_L;
	uint8_t gyro_y_H;
	uint8_t gyro_z_L;
	uint8_t gyro_z_H;
	uint8_t vibration;
	uint8_t ascii4;
	uint8_t ascii5;
	uint8_t gps_fix;
	uint8_t version;
	uint8_t stop;
	uint8_t checksum;
};

static_assert(sizeof(eam_module_msg) == MESSAGE_SIZE, "EAM message size");
static_assert(sizeof(gam_module_msg) == MESSAGE_SIZE, "GAM message size");
static_assert(sizeof(gps_module_msg) == MESSAGE_SIZE, "GPS message size");

/* The 8-bit sum of the first 44 bytes of a message. */
uint8_t checksum(const uint8_t *message);

/*
 * Collects a sensor's reply from the bus a byte at a time: bytes before a start byte are
 * skipped; the reply ends with the byte after the stop byte, or at MESSAGE_SIZE bytes.
 */
class ReplyParser
{
public:
	/* Takes one byte; true once the reply is complete (further bytes are ignored). */
	bool add(uint8_t byte);
	void reset() { _size = 0; _stop_seen = false; _complete = false; }

	const uint8_t *data() const { return _buffer; }
	size_t size() const { return _size; }

private:
	uint8_t _buffer[MESSAGE_SIZE] {};
	size_t _size{0};
	bool _stop_seen{false};
	bool _complete{false};
};

/*
 * A GAM reply read into an ESC report: esc_count 1, esc[0] with rpm x 10, main voltage x 0.1,
 * current x 0.1, temperature1 - 20 and actuator_function 101, stamped now_us. The reply must be
 * 45 bytes with its start, stop and checksum right: true and *esc, else false (esc untouched).
 */
bool gam_to_esc_status(const uint8_t *reply, size_t size, uint64_t now_us, esc_status_s &esc);

} // namespace hott
