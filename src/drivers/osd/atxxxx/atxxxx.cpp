/*
 * The analog OSD chip driver (see atxxxx.hpp).
 */
#define MODULE_NAME "atxxxx"

#include "atxxxx.hpp"

#include <lib/drivers/i2c_spi_buses/bus_sensor_command.hpp>
#include <vyr/clock.h>
#include <vyr/print.h>
#include <vyr_common/log.h>

#include <stdio.h>
#include <string.h>

namespace
{

// Registers.
constexpr uint8_t VM0 = 0x00;  // video mode
constexpr uint8_t DMM = 0x04;  // display-memory mode
constexpr uint8_t DMAH = 0x05; // display-memory address bit 8
constexpr uint8_t DMAL = 0x06; // display-memory address bits 0-7
constexpr uint8_t DMDI = 0x07; // character at the address
// Set in the address byte for a read, cleared for a write.
constexpr uint8_t kReadFlag = 0x80;

constexpr uint8_t VM0_RESET = 0x02;
constexpr uint8_t VM0_PAL = 0x40;
constexpr uint8_t VM0_DISPLAY_ON = 0x08;

// Font symbols.
constexpr char SYMBOL_BATTERY = static_cast<char>(147);
constexpr char SYMBOL_V = static_cast<char>(86);
constexpr char SYMBOL_MAH = static_cast<char>(7);
constexpr char SYMBOL_ALTITUDE = static_cast<char>(104);
constexpr char SYMBOL_METRE = static_cast<char>(12);
constexpr char SYMBOL_FLIGHT_TIME = static_cast<char>(112);

// Wide enough for the longest mode name, "STABILIZED"; kBlankField has to hold as many blanks.
constexpr int kFieldWidth = 10;
constexpr int kModeRow = 12;
constexpr int kFlightTimeRow = 14;
constexpr char kBlankField[] = "          ";

} // namespace

OSDatxxxx::OSDatxxxx(const I2CSPIDriverConfig &config) :
	SPI(config),
	ModuleParams(nullptr),
	I2CSPIDriver(config)
{
}

// The address goes out in the first byte and the register's value comes back during the second,
// hence cmd[1]. On an error value is left as the caller set it.
int OSDatxxxx::readRegister(uint8_t reg, uint8_t &value)
{
	uint8_t cmd[2] {static_cast<uint8_t>(reg | kReadFlag), 0};
	const int ret = transfer(cmd, cmd, sizeof(cmd));

	if (ret != 0) {
		vyr_printf("%s spi::transfer returned %d\n", _name, ret);
		return ret;
	}

	value = cmd[1];
	return 0;
}

int OSDatxxxx::writeRegister(uint8_t reg, uint8_t value)
{
	const uint8_t cmd[2] {static_cast<uint8_t>(reg & ~kReadFlag), value};
	const int ret = transfer(cmd, nullptr, sizeof(cmd));

	if (ret != 0) {
		vyr_printf("%s spi::transfer returned %d\n", _name, ret);
	}

	return ret;
}

// Detects the chip by writing 0x01 to VM0 and reading it back. A bus that transfers but returns 0
// fails as well, and value starts at 0 so the message has a defined number when the read never
// ran.
int OSDatxxxx::probe()
{
	uint8_t value = 0;
	int ret = writeRegister(VM0, 0x01);

	if (ret == 0) {
		ret = readRegister(VM0, value);
	}

	if (ret != 0 || value != 0x01) {
		VYR_ERR("probe failed (%i %i)", ret, value);
		return -EIO;
	}

	return 0;
}

// The setting is checked before the bus is touched, so a disabled driver leaves the chip alone.
// _pal has to be set before init_osd(), which takes both the video standard and the number of rows
// from it. The cyclic run is scheduled last, once every earlier step has passed.
int OSDatxxxx::init()
{
	const int32_t cfg = _param_osd_atxxxx_cfg.get();

	if (cfg != 1 && cfg != 2) {
		VYR_INFO("disabled (OSD_ATXXXX_CFG %d)", static_cast<int>(cfg));
		return -1;
	}

	_pal = cfg == 2;

	if (SPI::init() != 0) {
		return -1;
	}

	writeRegister(VM0, VM0_RESET);
	vyr_usleep(100);

	if (init_osd() != 0) {
		return -1;
	}

	ScheduleOnInterval(kCycleUs, 10000);
	return 0;
}

// Each step runs only while ret is still 0, so the first error skips the others and is returned.
// VM0 is read back and the display bit added: PAL ends at 0x40 | 0x08 = 0x48, NTSC at 0x08.
int OSDatxxxx::init_osd()
{
	int ret = writeRegister(VM0, _pal ? VM0_PAL : 0);
	ret = ret != 0 ? ret : writeRegister(DMM, 0);

	// Display on, keeping the video standard.
	uint8_t vm0 = 0;
	ret = ret != 0 ? ret : readRegister(VM0, vm0);
	ret = ret != 0 ? ret : writeRegister(VM0, vm0 | VM0_DISPLAY_ON);

	if (ret != 0) {
		return ret;
	}

	// Only the rows of the chosen standard are cleared: 13 * 30 = 390 places for NTSC, 16 * 30 =
	// 480 for PAL.
	for (int y = 0; y < rows(); y++) {
		for (int x = 0; x < kColumns; x++) {
			add_character_to_screen(' ', x, y);
		}
	}

	return 0;
}

int OSDatxxxx::add_character_to_screen(char c, int x, int y)
{
	// Places count along the rows, and the ninth address bit goes to DMAH: column 15 of row 8 is
	// place 255, column 16 is place 256, written as 1 and 0. The address has to be set before
	// DMDI, which writes to the place it names.
	const uint16_t position = static_cast<uint16_t>(x + kColumns * y);
	int ret = writeRegister(DMAH, position >= 256 ? 1 : 0);
	ret = ret != 0 ? ret : writeRegister(DMAL, static_cast<uint8_t>(position & 0xff));
	ret = ret != 0 ? ret : writeRegister(DMDI, static_cast<uint8_t>(c));
	return ret;
}

// Text is cut at the right edge; column 30 would otherwise be the first place of the next row.
int OSDatxxxx::add_string_to_screen(const char *text, int x, int y)
{
	for (int i = 0; text[i] != '\0' && x + i < kColumns; i++) {
		const int ret = add_character_to_screen(text[i], x + i, y);

		if (ret != 0) {
			return ret;
		}
	}

	return 0;
}

// Always writes all 10 places, so a shorter name erases a longer one and an empty text blanks the
// field. An odd blank goes to the right: "UNKNOWN" has 7 characters and gets (10 - 7) / 2 = 1
// blank before it and 2 behind.
int OSDatxxxx::add_string_to_mode_field(const char *text)
{
	char field[kFieldWidth + 1];
	memset(field, ' ', kFieldWidth);
	field[kFieldWidth] = '\0';
	const int length = static_cast<int>(strnlen(text, kFieldWidth));
	memcpy(field + (kFieldWidth - length) / 2, text, static_cast<size_t>(length));
	return add_string_to_screen(field, (kColumns - kFieldWidth) / 2, kModeRow);
}

const char *OSDatxxxx::flight_mode_name(uint8_t nav_state)
{
	switch (nav_state) {
	case 0: return "MANUAL";

	case 1: return "ALTITUDE";

	case 2: return "POSITION";

	case 3: return "MISSION";

	case 5: return "RETURN";

	case 8: return "CRUISE";

	case 10: return "ACRO";

	case 13: return "TERMINATE";

	case 14: return "OFFBOARD";

	case 15: return "STABILIZED";

	case 4:
	case 12:
	case 17:
	case 18:
	case 19:
	case 20:
		return "AUTO";

	default: return "UNKNOWN";
	}
}

// Copies new samples into members, which keep their values through cycles without one. A
// disconnected battery clears only the valid flag. The local position's z points down, so its sign
// is turned: -12.5 becomes an altitude of 12.5.
void OSDatxxxx::update_topics()
{
	battery_status_s battery;

	if (_battery_sub.update(&battery)) {
		if (battery.connected) {
			_battery_voltage_v = battery.voltage_v;
			_battery_discharge_mah = battery.discharged_mah;
		}

		_battery_valid = battery.connected;
	}

	vehicle_local_position_s local_position;

	if (_local_position_sub.update(&local_position)) {
		_local_position_valid = local_position.z_valid;

		if (_local_position_valid) {
			_local_position_z = -local_position.z;
		}
	}

	vehicle_status_s status;

	if (_vehicle_status_sub.update(&status)) {
		// Only the change to armed takes the time, so repeated armed samples don't restart the
		// flight time. The comparison needs the old _arming_state and must stay ahead of the
		// assignment below.
		if (status.arming_state == vehicle_status_s::ARMING_STATE_ARMED
		    && _arming_state != vehicle_status_s::ARMING_STATE_ARMED) {
			_arming_timestamp = hrt_absolute_time();
		}

		_arming_state = status.arming_state;
		_nav_state = status.nav_state;
	}
}

// Redraws each field every cycle from the stored values, new samples or not, so a chip that lost
// its picture gets it back with the next cycle.
void OSDatxxxx::update_screen()
{
	char text[32];

	if (_battery_valid) {
		// The minimum width of 5 keeps the unit's column fixed below 100 V: 9.5 prints as " 9.50"
		// and 16 as "16.00", both in columns 2 to 6.
		snprintf(text, sizeof(text), "%c%5.2f", SYMBOL_BATTERY, static_cast<double>(_battery_voltage_v));
		add_string_to_screen(text, 1, 1);
		// Behind the five characters of the voltage.
		add_character_to_screen(SYMBOL_V, 7, 1);
		snprintf(text, sizeof(text), "%5d", static_cast<int>(_battery_discharge_mah));
		add_string_to_screen(text, 2, 2);
		add_character_to_screen(SYMBOL_MAH, 7, 2);

	} else {
		add_string_to_screen(kBlankField, 1, 1);
		add_string_to_screen(kBlankField, 1, 2);
	}

	if (_local_position_valid) {
		snprintf(text, sizeof(text), "%c%5.2f%c", SYMBOL_ALTITUDE, static_cast<double>(_local_position_z), SYMBOL_METRE);
		add_string_to_screen(text, 1, 3);

	} else {
		add_string_to_screen(kBlankField, 1, 3);
	}

	if (_arming_state == vehicle_status_s::ARMING_STATE_ARMED) {
		const float seconds = (hrt_absolute_time() - _arming_timestamp) / 1e6f;
		snprintf(text, sizeof(text), "%c%5.1f", SYMBOL_FLIGHT_TIME, static_cast<double>(seconds));
		// NTSC has no row 14: its last row holds the flight time.
		add_string_to_screen(text, 1, kFlightTimeRow < rows() ? kFlightTimeRow : rows() - 1);
		// On NTSC the flight time shares row 12 with this field: it starts in column 1, the field
		// in column 10.
		add_string_to_mode_field("");

	} else {
		add_string_to_mode_field(flight_mode_name(_nav_state));
	}
}

// Topics come first, so that the screen shows the samples of the same cycle.
void OSDatxxxx::RunImpl()
{
	update_topics();
	update_screen();
}

namespace
{

const BusSensorCommand kCommand{
	"atxxxx", "osd",
	false, true, 0, OSDatxxxx::SPI_SPEED, SPIDEV_MODE0, 0,
	OSDatxxxx::DEVTYPE,
	0, -1, "",
	"", nullptr, nullptr, nullptr,
	OSDatxxxx::module_start,
};

} // namespace

BUS_SENSOR_COMMAND_ENTRY(atxxxx, OSDatxxxx, kCommand)
