/*
 * paa3905: configuration, burst layout, following the chip's lighting mode and the command.
 */
#define MODULE_NAME "paa3905"

#include "PAA3905.hpp"

#include <lib/drivers/i2c_spi_buses/bus_sensor_command.hpp>
#include <vyr_common/log.h>


namespace
{

// The chip maker's standard detection setting.
constexpr uint8_t kStandardDetection[][2] = {
	{0x7F, 0x00}, {0x51, 0xFF}, {0x4E, 0x2A}, {0x66, 0x3E}, {0x7F, 0x14}, {0x7E, 0x71}, {0x55, 0x00}, {0x59, 0x00},
	{0x6F, 0x2C}, {0x7F, 0x05}, {0x4D, 0xAC}, {0x4E, 0x32}, {0x7F, 0x09}, {0x5C, 0xAF}, {0x5F, 0xAF}, {0x70, 0x08},
	{0x71, 0x04}, {0x72, 0x06}, {0x74, 0x3C}, {0x75, 0x28}, {0x76, 0x20}, {0x4E, 0xBF}, {0x7F, 0x03}, {0x64, 0x14},
	{0x65, 0x0A}, {0x66, 0x10}, {0x55, 0x3C}, {0x56, 0x28}, {0x57, 0x20}, {0x4A, 0x2D}, {0x4B, 0x2D}, {0x4E, 0x4B},
	{0x69, 0xFA}, {0x7F, 0x05}, {0x69, 0x1F}, {0x47, 0x1F}, {0x48, 0x0C}, {0x5A, 0x20}, {0x75, 0x0F}, {0x4A, 0x0F},
	{0x42, 0x02}, {0x45, 0x03}, {0x65, 0x00}, {0x67, 0x76}, {0x68, 0x76}, {0x6A, 0xC5}, {0x43, 0x00}, {0x7F, 0x06},
	{0x4A, 0x18}, {0x4B, 0x0C}, {0x4C, 0x0C}, {0x4D, 0x0C}, {0x46, 0x0A}, {0x59, 0xCD}, {0x7F, 0x0A}, {0x4A, 0x2A},
	{0x48, 0x96}, {0x52, 0xB4}, {0x7F, 0x00}, {0x5B, 0xA0},
};
static_assert(sizeof(kStandardDetection) / sizeof(kStandardDetection[0]) == 60, "60 writes");

// The last pair sets 0x7F back to 0x00, the value it holds when kStandardDetection ends, so the
// next sequence starts from the same setting.
constexpr uint8_t kAutomaticModeSwitching[][2] = {{0x7F, 0x08}, {0x68, 0x02}, {0x7F, 0x00}};
constexpr uint8_t kLedEnable[][2] = {{0x7F, 0x14}, {0x6F, 0x0C}, {0x7F, 0x00}};
constexpr uint8_t kChallengingSurface = 0x01;

// PixArtFlow keeps a reference to this, so it must outlive the driver instances. The burst length
// of 14 must cover raw[13], the highest index ParseBurst() reads.
const PixArtFlow::Chip kChip{
	"paa3905", PixArt_PAA3905::PRODUCT_ID, PixArt_PAA3905::REVISION_ID, PixArt_PAA3905::PRODUCT_ID_INVERSE, 14,
	{0xFF7F, 0xFF7F, 0x25997}, false,
};

} // namespace

PAA3905::PAA3905(const I2CSPIDriverConfig &config) : PixArtFlow(config, kChip) {}

void PAA3905::Configure()
{
	RegisterWriteSequence(kStandardDetection, sizeof(kStandardDetection) / sizeof(kStandardDetection[0]));
	RegisterWriteSequence(kAutomaticModeSwitching, 3);
	RegisterWriteSequence(kLedEnable, 3);
}

// The deltas arrive low byte first, the shutter high byte first. For example raw[2] = 0xFE and
// raw[3] = 0xFF give 0xFFFE, which the cast turns into -2.
void PAA3905::ParseBurst(const uint8_t *raw, Burst &burst) const
{
	burst.motion = raw[0];
	burst.observation = raw[1];
	burst.delta_x = static_cast<int16_t>(raw[3] << 8 | raw[2]);
	burst.delta_y = static_cast<int16_t>(raw[5] << 8 | raw[4]);
	burst.squal = raw[7];
	burst.raw_data_sum = raw[8];
	// 23 bits: 0x02, 0x59, 0x97 make 0x25997, a value that needs more than 16 bits.
	burst.shutter = static_cast<uint32_t>(raw[11] & 0x7F) << 16 | static_cast<uint32_t>(raw[12]) << 8 | raw[13];
}

// Observation holds two fields: the low six bits must all be set, the top two are the lighting
// mode. 0x7F passes and means mode 1, LowLight; 0xBF means mode 2.
bool PAA3905::CheckChip(const Burst &burst, bool &valid)
{
	if ((burst.observation & 0x3F) != 0x3F) {
		perf_count(_bad_register_perf);
		VYR_ERR("Observation not equal to 0x3F, resetting");
		Reset();
		return false;
	}

	const int mode = burst.observation >> 6;

	// Mode has no value 3, so it is not cast. The sample is dropped, but _mode stays and the chip
	// is not reset.
	if (mode == 3) {
		perf_count(_bad_register_perf);
		VYR_ERR("invalid mode (%d) Observation: %X", mode, burst.observation);
		valid = false;

	} else if (static_cast<Mode>(mode) != _mode) {
		set_mode(static_cast<Mode>(mode));

		// When polling, the running schedule still has the old mode's interval, so it is restarted
		// with the one set_mode() has just stored.
		if (!_motion_interrupt_enabled) {
			ScheduleClear();
			ScheduleOnInterval(_scheduled_interval_us, _scheduled_interval_us);
		}
	}

	// This only warns; valid is left as it was.
	if ((burst.motion & kChallengingSurface) != 0) {
		VYR_WARN("challenging surface detected");
	}

	return true;
}

namespace
{

const BusSensorCommand kCommand = PixArtFlow::command<PAA3905>("paa3905", PixArt_PAA3905::DEVTYPE);

} // namespace

BUS_SENSOR_COMMAND_ENTRY(paa3905, PAA3905, kCommand)
