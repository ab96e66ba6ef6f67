/*
 * paw3902: configuration sequences, burst layout, lighting-mode hysteresis and the command.
 */
#define MODULE_NAME "paw3902"

#include "PAW3902.hpp"

#include <lib/drivers/i2c_spi_buses/bus_sensor_command.hpp>


namespace
{

// Sizes both kBright and the copy that Configure() patches, and bounds Change::write to 1..97.
constexpr unsigned kSequenceLength = 97;

// The bright-light sequence; the other modes change a few of its writes (numbered from 1).
constexpr uint8_t kBright[kSequenceLength][2] = {
	{0x7F, 0x00}, {0x55, 0x01}, {0x50, 0x07}, {0x7F, 0x0E}, {0x43, 0x10}, {0x48, 0x02}, {0x7F, 0x00}, {0x51, 0x7B},
	{0x50, 0x00}, {0x55, 0x00}, {0x7F, 0x00}, {0x61, 0xAD}, {0x7F, 0x03}, {0x40, 0x00}, {0x7F, 0x05}, {0x41, 0xB3},
	{0x43, 0xF1}, {0x45, 0x14}, {0x5F, 0x34}, {0x7B, 0x08}, {0x5E, 0x34}, {0x5B, 0x32}, {0x6D, 0x32}, {0x45, 0x17},
	{0x70, 0xE5}, {0x71, 0xE5}, {0x7F, 0x06}, {0x44, 0x1B}, {0x40, 0xBF}, {0x4E, 0x3F}, {0x7F, 0x08}, {0x66, 0x44},
	{0x65, 0x20}, {0x6A, 0x3A}, {0x61, 0x05}, {0x62, 0x05}, {0x7F, 0x09}, {0x4F, 0xAF}, {0x48, 0x80}, {0x49, 0x80},
	{0x57, 0x77}, {0x5F, 0x40}, {0x60, 0x78}, {0x61, 0x78}, {0x62, 0x08}, {0x63, 0x50}, {0x7F, 0x0A}, {0x45, 0x60},
	{0x7F, 0x00}, {0x4D, 0x11}, {0x55, 0x80}, {0x74, 0x21}, {0x75, 0x1F}, {0x4A, 0x78}, {0x4B, 0x78}, {0x44, 0x08},
	{0x45, 0x50}, {0x64, 0xFE}, {0x65, 0x1F}, {0x72, 0x0A}, {0x73, 0x00}, {0x7F, 0x14}, {0x44, 0x84}, {0x65, 0x47},
	{0x66, 0x18}, {0x63, 0x70}, {0x6F, 0x2C}, {0x7F, 0x15}, {0x48, 0x48}, {0x7F, 0x07}, {0x41, 0x0D}, {0x43, 0x14},
	{0x4B, 0x0E}, {0x45, 0x0F}, {0x44, 0x42}, {0x4C, 0x80}, {0x7F, 0x10}, {0x5B, 0x03}, {0x7F, 0x07}, {0x40, 0x41},
	{0x7F, 0x00}, {0x32, 0x00}, {0x7F, 0x07}, {0x40, 0x40}, {0x7F, 0x06}, {0x68, 0x70}, {0x69, 0x01}, {0x7F, 0x0D},
	{0x48, 0xC0}, {0x6F, 0xD5}, {0x7F, 0x00}, {0x5B, 0xA0}, {0x4E, 0xA8}, {0x5A, 0x50}, {0x40, 0x80}, {0x73, 0x1F},
	{0x73, 0x00},
};

// Replaces one write of kBright, chosen by position because a register can occur more than once:
// 0x65 is written at 33, 59 and 64. Adding or removing a write in kBright shifts the positions
// after it, and these entries must then follow.
struct Change {
	unsigned write; // 1-based
	uint8_t reg;
	uint8_t value;
};

constexpr Change kLowLight[] = {{22, 0x5B, 0x65}, {23, 0x6D, 0x65}, {64, 0x65, 0x67}};
constexpr Change kSuperLowLight[] = {
	{6, 0x48, 0x04}, {58, 0x64, 0xCE}, {59, 0x65, 0x0B}, {64, 0x65, 0x67}, {78, 0x5B, 0x02}, {82, 0x32, 0x44},
	{86, 0x68, 0x40}, {87, 0x69, 0x02}, {96, 0x73, 0x0B},
};

constexpr uint8_t kLedEnable[][2] = {{0x7F, 0x14}, {0x6F, 0x1C}, {0x7F, 0x00}};

// ParseBurst() yields 13 bits, at most 0x1FFF, so only 0x1FFE and 0x1FFF count as saturated.
constexpr uint32_t kShutterSaturated = 0x1FFD;  // above: the exposure is at its longest
constexpr uint8_t kBrightToLowSum = 0x3B;
constexpr uint8_t kLowToSuperLowSum = 0x59;
// 2999. Shutters from 3000 up to kShutterSaturated ask for no change in low light, which keeps the
// mode from flipping back and forth.
constexpr uint32_t kLowToBrightShutter = 0x0BB7;
constexpr uint32_t kSuperLowInvalidShutter = 0x1F4;
constexpr uint32_t kSuperLowToLowShutter = 1000;
// Compared with > after the increment, so counts 1 to 9 stay and the tenth switches.
constexpr int32_t kSwitchAfter = 9;

const PixArtFlow::Chip kChip{
	"paw3902", PixArt_PAW3902::PRODUCT_ID, PixArt_PAW3902::REVISION_ID, PixArt_PAW3902::PRODUCT_ID_INVERSE, 12,
	{0x1FEF, 0x1FEF, 0x0BC0}, true,
};

} // namespace

PAW3902::PAW3902(const I2CSPIDriverConfig &config) : PixArtFlow(config, kChip) {}

// Builds the sequence for _mode in a local copy, so kBright stays the common base. Bright has no
// changes: count stays 0 and the patch loop does not run.
void PAW3902::Configure()
{
	uint8_t sequence[kSequenceLength][2];

	for (unsigned i = 0; i < kSequenceLength; i++) {
		sequence[i][0] = kBright[i][0];
		sequence[i][1] = kBright[i][1];
	}

	const Change *changes = nullptr;
	unsigned count = 0;

	if (_mode == Mode::LowLight) {
		changes = kLowLight;
		count = sizeof(kLowLight) / sizeof(kLowLight[0]);

	} else if (_mode == Mode::SuperLowLight) {
		changes = kSuperLowLight;
		count = sizeof(kSuperLowLight) / sizeof(kSuperLowLight[0]);
	}

	for (unsigned i = 0; i < count; i++) {
		// Positions are 1-based: low light's {22, 0x5B, 0x65} lands in sequence[21] and turns 0x32
		// into 0x65.
		sequence[changes[i].write - 1][0] = changes[i].reg;
		sequence[changes[i].write - 1][1] = changes[i].value;
	}

	RegisterWriteSequence(sequence, kSequenceLength);
	// SwitchTo() stores only the mode itself; its polling interval is taken and the change counted
	// here.
	set_mode(_mode);
	RegisterWriteSequence(kLedEnable, 3);
}

// Clears all four counts together, so frames seen before a reset cannot help trigger a switch
// after it.
void PAW3902::ResetCounters()
{
	_bright_to_low_counter = 0;
	_low_to_superlow_counter = 0;
	_low_to_bright_counter = 0;
	_superlow_to_low_counter = 0;
}

// SQUAL and the raw-data sum sit one byte earlier than in the PAA3905 burst, and the shutter has
// 13 bits: raw[10] = 0x0B and raw[11] = 0xB7 give 2999.
void PAW3902::ParseBurst(const uint8_t *raw, Burst &burst) const
{
	burst.motion = raw[0];
	burst.observation = raw[1];
	burst.delta_x = static_cast<int16_t>(raw[3] << 8 | raw[2]);
	burst.delta_y = static_cast<int16_t>(raw[5] << 8 | raw[4]);
	burst.squal = raw[6];
	burst.raw_data_sum = raw[7];
	burst.shutter = static_cast<uint32_t>(raw[10] & 0x1F) << 8 | raw[11];
}

void PAW3902::SwitchTo(Mode mode)
{
	// Stored before the reset because Configure() picks its sequence from _mode.
	_mode = mode;
	Reset();
}

void PAW3902::UpdateMode(const Burst &burst, bool &valid)
{
	const uint32_t shutter = burst.shutter;
	const uint8_t sum = burst.raw_data_sum;

	switch (_mode) {
	case Mode::Bright:
		// One frame that misses either condition sets the count back to 0, so the ten frames must
		// be consecutive.
		_bright_to_low_counter = shutter > kShutterSaturated && sum <= kBrightToLowSum ? _bright_to_low_counter + 1 : 0;

		if (_bright_to_low_counter > kSwitchAfter) {
			SwitchTo(Mode::LowLight);
		}

		break;

	case Mode::LowLight:
		// The two directions exclude each other, and each clears the other's count. A saturated
		// shutter with a sum of 89 or less counts towards super low light, a shutter of 2999 or
		// less towards bright.
		if (shutter > kShutterSaturated && sum <= kLowToSuperLowSum) {
			_low_to_bright_counter = 0;

			if (++_low_to_superlow_counter > kSwitchAfter) {
				SwitchTo(Mode::SuperLowLight);
			}

		} else if (shutter <= kLowToBrightShutter) {
			_low_to_superlow_counter = 0;

			if (++_low_to_bright_counter > kSwitchAfter) {
				SwitchTo(Mode::Bright);
			}

		} else {
			// A frame between the two limits ends both streaks.
			_low_to_superlow_counter = 0;
			_low_to_bright_counter = 0;
		}

		break;

	case Mode::SuperLowLight:
		// A shutter below 500 also invalidates the frame; 500 to 999 only counts towards low
		// light. So 400 is counted and dropped, while 700 is counted and leaves valid alone.
		if (shutter < kSuperLowInvalidShutter) {
			_superlow_to_low_counter++;
			valid = false;

		} else if (shutter < kSuperLowToLowShutter) {
			_superlow_to_low_counter++;
		}

		if (_superlow_to_low_counter > kSwitchAfter) {
			SwitchTo(Mode::LowLight);
		}

		break;
	}
}

namespace
{

const BusSensorCommand kCommand = PixArtFlow::command<PAW3902>("paw3902", PixArt_PAW3902::DEVTYPE);

} // namespace

BUS_SENSOR_COMMAND_ENTRY(paw3902, PAW3902, kCommand)
