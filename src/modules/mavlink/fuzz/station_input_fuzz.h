/*
 * The ground-station input fuzzing target: the whole application runs in the target's process on
 * the lockstep clock over the scripted host world (booted once, as the host program boots it, the
 * default quadcopter taken off to a hover in Hold), and each input is what a ground station on
 * the USB link sends: PARAM_SET, COMMAND_LONG, COMMAND_INT and mission, fence or rally uploads of
 * MISSION_ITEM_INT, with time passing between them. After each input the changed parameters are
 * set back, the lists cleared and the vehicle brought back to a hover in Hold.
 *
 * Traps (aborts, naming the field) as soon as a module publishes
 * - trajectory_setpoint with an infinite value, or with an axis none of whose position, velocity
 *   and acceleration is a number while the record controls something (NaN is "not controlled"),
 * - position_setpoint_triplet with an infinite value, or a valid setpoint whose latitude,
 *   longitude or altitude is no place on the earth (lib/geo/position_validity.h),
 * - vehicle_rates_setpoint with a value that is no number.
 *
 * Input: records, each a kind byte (modulo 5) and its fields (little-endian; missing bytes are 0):
 *   0 PARAM_SET:      u16 parameter (index among the flight parameters: the groups named in
 *                     kParamGroups, in table order), u32 the value's 4 bytes (float or int32 bits)
 *   1 COMMAND_LONG:   u8 command (index into kCommands), u8 place, u32 x 7 the parameters' bits
 *   2 COMMAND_INT:    u8 command, u8 place, u32 x 4 param1..4 bits, i32 x, i32 y, u32 z bits,
 *                     u8 frame
 *   3 upload:         u8 list (modulo 3: mission, fence, rally), u8 items (1 + modulo 4), then per
 *                     item: u8 command (index into kItemCommands), u8 frame (index into
 *                     kItemFrames), u8 place, u32 x 4 param1..4 bits, i32 x, i32 y, u32 z bits
 *   4 wait:           u8 n, n x 100 ms more of the vehicle's time
 * "place" bit 0: latitude and longitude are offsets from the vehicle's position, the low 16 bits of
 * the fields' words as signed steps of 1e-6 degrees (about 11 cm); bit 1: the altitude is an
 * offset from the vehicle's altitude (an item's relative altitude: from home's), the low 16 bits
 * of its word as signed decimetres.
 * Every record is followed by 50 ms of the vehicle's time, the input by 500 ms.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

namespace station_fuzz
{

enum RecordKind : uint8_t { kParamSet = 0, kCommandLong = 1, kCommandInt = 2, kUpload = 3, kWait = 4, kKinds = 5 };

constexpr uint8_t kPlaceNearby = 1;   // latitude and longitude as offsets from the vehicle
constexpr uint8_t kAltitudeNearby = 2; // altitude as an offset from the vehicle

/* The commands a ground station sends to a flying vehicle, minus those that end the run's flight
 * for good (termination, reboot, storage, calibrations, actuator and motor tests) and those whose
 * effect outlasts the input (the estimator's position reset), so that an input's faults show
 * when it runs alone. */
constexpr uint16_t kCommands[] = {
	17, 20, 21, 22, 23, 34, 80, 84, 176, 177, 178, 179, 186, 187, 189, 191, 192, 193, 195, 196, 197, 201, 211, 262,
	300, 400, 401, 410, 510, 511, 512, 1000, 3000, 42600,
};
constexpr size_t kCommandCount = sizeof(kCommands) / sizeof(kCommands[0]);

/* Item commands: the mission's, the fence's and the rally's, and one no list takes. */
constexpr uint16_t kItemCommands[] = {
	16, 17, 19, 20, 21, 22, 31, 80, 84, 85, 93, 177, 178, 179, 189, 195, 201, 206, 400, 3000, 4501, 5000, 5001, 5002, 5003,
	5004, 5100, 31000,
};
constexpr size_t kItemCommandCount = sizeof(kItemCommands) / sizeof(kItemCommands[0]);

/* Global (absolute, relative, their _INT forms), mission, local and body frames. */
constexpr uint8_t kItemFrames[] = {6, 5, 3, 0, 2, 1, 8};
constexpr size_t kItemFrameCount = sizeof(kItemFrames);

/* The parameter groups of the modules that make the checked setpoints and what they follow. */
constexpr const char *kParamGroups[] = {"MPC_", "MC_", "MIS_", "NAV_", "RTL_", "GF_", "COM_", "LNDMC_", "CP_", "WV_"};

/* Writes inputs (for the seeds). */
class Writer
{
public:
	Writer &u8(uint8_t v) { _bytes.push_back(v); return *this; }
	Writer &u16(uint16_t v) { return bytes(&v, sizeof(v)); }
	Writer &u32(uint32_t v) { return bytes(&v, sizeof(v)); }
	Writer &i32(int32_t v) { return bytes(&v, sizeof(v)); }
	Writer &f32(float v) { return bytes(&v, sizeof(v)); }

	/* An index into a table by its value. */
	template<size_t N, class T, class V>
	Writer &index_of(const T(&table)[N], V value)
	{
		for (size_t i = 0; i < N; i++) {
			if (table[i] == value) {
				return u8(static_cast<uint8_t>(i));
			}
		}

		return u8(0);
	}

	Writer &command_long(uint16_t command, uint8_t place, const float (&params)[7])
	{
		u8(kCommandLong).index_of(kCommands, command).u8(place);

		for (float p : params) {
			f32(p);
		}

		return *this;
	}

	Writer &command_int(uint16_t command, uint8_t place, const float (&params)[4], int32_t x, int32_t y, float z,
			    uint8_t frame = 0)
	{
		u8(kCommandInt).index_of(kCommands, command).u8(place);

		for (float p : params) {
			f32(p);
		}

		return i32(x).i32(y).f32(z).u8(frame);
	}

	Writer &param_set(uint16_t index, uint32_t bits) { return u8(kParamSet).u16(index).u32(bits); }

	Writer &upload(uint8_t list, uint8_t items) { return u8(kUpload).u8(list).u8(static_cast<uint8_t>(items - 1)); }

	Writer &item(uint16_t command, uint8_t frame, uint8_t place, const float (&params)[4], int32_t x, int32_t y, float z)
	{
		index_of(kItemCommands, command).index_of(kItemFrames, frame).u8(place);

		for (float p : params) {
			f32(p);
		}

		return i32(x).i32(y).f32(z);
	}

	Writer &wait(uint8_t tenths) { return u8(kWait).u8(tenths); }

	std::vector<uint8_t> take() { return std::move(_bytes); }

private:
	Writer &bytes(const void *p, size_t n)
	{
		const uint8_t *b = static_cast<const uint8_t *>(p);
		_bytes.insert(_bytes.end(), b, b + n);
		return *this;
	}

	std::vector<uint8_t> _bytes;
};

/* Boots the application and flies it to the hover; 0, or -1 after a message on standard error. */
int boot();

/* One input (boot() first). */
int run(const uint8_t *data, size_t size);

std::vector<std::vector<uint8_t>> seeds();

} // namespace station_fuzz
