/*
 * MSP version 1 message ids and the packed payload records the MSP OSD driver sends and receives.
 * Every multi-byte field is little-endian (the host's and the board's order), every record packed:
 * the sizes are those of the wire.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace msp_osd
{

// Message ids.
constexpr uint8_t MSP_FC_VARIANT = 2;
constexpr uint8_t MSP_VTX_CONFIG = 88;
constexpr uint8_t MSP_SET_VTX_CONFIG = 89;
constexpr uint8_t MSP_STATUS = 101;
constexpr uint8_t MSP_RC = 105;
constexpr uint8_t MSP_BATTERY_STATE = 130;
constexpr uint8_t MSP_CMD_DISPLAYPORT = 182;
constexpr uint8_t MSP_SET_VTXTABLE_BAND = 227;
constexpr uint8_t MSP_SET_VTXTABLE_POWERLEVEL = 228;

// Display-port sub-commands (first payload byte of MSP_CMD_DISPLAYPORT).
enum msp_displayport_subcommand : uint8_t {
	MSP_DP_HEARTBEAT = 0,
	MSP_DP_RELEASE = 1,
	MSP_DP_CLEAR_SCREEN = 2,
	MSP_DP_WRITE_STRING = 3,
	MSP_DP_DRAW_SCREEN = 4,
	MSP_DP_OPTIONS = 5,
	MSP_DP_SYS = 6,
	MSP_DP_COUNT = 7,
};

#pragma pack(push, 1)

// Write-string elements: a symbol of the display's font drawn before the text at a row and
// column; the text is zero-filled before it is formatted.
template<size_t Width>
struct msp_rendor_text_t {
	uint8_t subCommand;
	uint8_t screenYPosition;
	uint8_t screenXPosition;
	uint8_t iconAttrs;
	uint8_t iconIndex;
	char str[Width];
};

using msp_rendor_rssi_t = msp_rendor_text_t<4>;
using msp_rendor_battery_state_t = msp_rendor_text_t<5>;
using msp_rendor_latitude_t = msp_rendor_text_t<11>;
using msp_rendor_longitude_t = msp_rendor_text_t<12>;
using msp_rendor_distanceToHome_t = msp_rendor_text_t<6>;
using msp_rendor_pitch_t = msp_rendor_text_t<6>;
using msp_rendor_roll_t = msp_rendor_text_t<6>;
using msp_rendor_altitude_t = msp_rendor_text_t<8>;

struct msp_rendor_satellites_used_t {
	uint8_t subCommand;
	uint8_t screenYPosition;
	uint8_t screenXPosition;
	uint8_t iconAttrs;
	uint8_t iconIndex;
	uint8_t iconIndex2;
	char str[3];
};

struct msp_fc_variant_t {
	char flightControlIdentifier[4];
};

struct msp_status_t {
	uint16_t cycleTime;
	uint16_t i2cErrorCounter;
	uint16_t sensor;
	uint32_t flightModeFlags;
	uint8_t configProfileIndex;
	uint16_t gyroCycleTime;
};

struct msp_rc_t {
	uint16_t channelValue[16];
};

struct msp_battery_state_t {
	uint8_t batteryCellCount;
	uint16_t batteryCapacity;
	uint8_t legacyBatteryVoltage;
	uint16_t mAhDrawn;
	uint16_t amperage;
	uint8_t batteryState;
	uint16_t batteryVoltage;
};

struct msp_name_t {
	char craft_name[15];
};

struct msp_set_vtx_config_t {
	uint16_t new_freq;
	uint8_t power_level;
	uint8_t pit_mode;
	uint8_t low_power_disarm;
	uint16_t pit_freq;
	uint8_t user_band;
	uint8_t user_channel;
	uint16_t user_freq;
	uint8_t band_count;
	uint8_t channel_count;
	uint8_t power_count;
	uint8_t clear_vtxtable;
};

struct msp_get_vtx_config_t {
	uint8_t vtx_type;
	uint8_t band;
	uint8_t channel;
	uint8_t power_index;
	uint8_t pit_mode;
	uint16_t freq;
	uint8_t device_ready;
	uint8_t low_power_disarm;
};

struct msp_set_vtxtable_band_t {
	uint8_t band;
	uint8_t band_name_length;
	uint8_t band_label_name[8];
	uint8_t band_letter;
	uint8_t is_factory_band;
	uint8_t channel_count;
	uint16_t frequency[8];
};

struct msp_set_vtxtable_powerlevel_t {
	uint8_t index;
	uint16_t power_value;
	uint8_t power_label_length;
	uint8_t power_label_name[3];
};

// The whole display-port write of the status line: the element's head and the 15-character text.
struct msp_rendor_status_line_t {
	uint8_t subCommand;
	uint8_t screenYPosition;
	uint8_t screenXPosition;
	uint8_t iconAttrs;
	uint8_t iconIndex;
	msp_name_t text;
};

#pragma pack(pop)

static_assert(sizeof(msp_rendor_rssi_t) == 9, "wire size");
static_assert(sizeof(msp_rendor_battery_state_t) == 10, "wire size");
static_assert(sizeof(msp_rendor_latitude_t) == 16, "wire size");
static_assert(sizeof(msp_rendor_longitude_t) == 17, "wire size");
static_assert(sizeof(msp_rendor_satellites_used_t) == 9, "wire size");
static_assert(sizeof(msp_rendor_distanceToHome_t) == 11, "wire size");
static_assert(sizeof(msp_rendor_pitch_t) == 11, "wire size");
static_assert(sizeof(msp_rendor_roll_t) == 11, "wire size");
static_assert(sizeof(msp_rendor_altitude_t) == 13, "wire size");
static_assert(sizeof(msp_status_t) == 13, "wire size");
static_assert(sizeof(msp_rc_t) == 32, "wire size");
static_assert(sizeof(msp_battery_state_t) == 11, "wire size");
static_assert(sizeof(msp_name_t) == 15, "wire size");
static_assert(sizeof(msp_set_vtx_config_t) == 15, "wire size");
static_assert(sizeof(msp_get_vtx_config_t) == 9, "wire size");
static_assert(sizeof(msp_set_vtxtable_band_t) == 29, "wire size");
static_assert(sizeof(msp_set_vtxtable_powerlevel_t) == 7, "wire size");
static_assert(sizeof(msp_rendor_status_line_t) == 20, "wire size");

} // namespace msp_osd
