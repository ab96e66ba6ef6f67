/*
 * The outputs the u-blox receiver model can send, in the order of an epoch: message, its
 * message-rate key on the I2C port (UART1 is key + 1; 0: set only through CFG-MSG) and the
 * generations that have it (bit per UbloxModel::Generation).
 */
#pragma once

#include <stdint.h>

namespace vyr
{
namespace sim
{

struct UbloxOutput {
	uint8_t cls;
	uint8_t id;
	uint32_t key;
	uint8_t generations;
};

constexpr uint8_t kGenF9p = 1u << 0;
constexpr uint8_t kGenM8 = 1u << 1;
constexpr uint8_t kGenM6 = 1u << 2;
constexpr uint8_t kGenAll = kGenF9p | kGenM8 | kGenM6;

enum : int {
	kOutNavPvt,
	kOutNavHpposllh,
	kOutNavDop,
	kOutNavStatus,
	kOutMonRf,
	kOutNavSat,
	kOutNavRelposned,
	kOutNavPosllh,
	kOutNavSol,
	kOutNavVelned,
	kOutNavTimeutc,
	kOutNavSvinfo,
	kOutMonHw,
	kOutRxmRtcm,
	kOutNavSvin,
	kOutRtcm1005,
	kOutRtcm1077,
	kOutRtcm1087,
	kOutRtcm1097,
	kOutRtcm1127,
	kOutRtcm1230,
};

constexpr UbloxOutput kUbloxOutputs[] = {
	{0x01, 0x07, 0x20910006, kGenF9p | kGenM8},  // NAV-PVT
	{0x01, 0x14, 0x20910033, kGenF9p},           // NAV-HPPOSLLH
	{0x01, 0x04, 0x20910038, kGenAll},           // NAV-DOP
	{0x01, 0x03, 0x2091001A, kGenAll},           // NAV-STATUS
	{0x0A, 0x38, 0x20910359, kGenF9p},           // MON-RF
	{0x01, 0x35, 0x20910015, kGenF9p | kGenM8},  // NAV-SAT
	{0x01, 0x3C, 0x2091008D, kGenF9p},           // NAV-RELPOSNED
	{0x01, 0x02, 0x20910029, kGenAll},           // NAV-POSLLH
	{0x01, 0x06, 0, kGenM8 | kGenM6},            // NAV-SOL
	{0x01, 0x12, 0x20910042, kGenAll},           // NAV-VELNED
	{0x01, 0x21, 0x2091005B, kGenAll},           // NAV-TIMEUTC
	{0x01, 0x30, 0, kGenM8 | kGenM6},            // NAV-SVINFO
	{0x0A, 0x09, 0x209101B4, kGenAll},           // MON-HW
	{0x02, 0x32, 0x20910268, kGenF9p},           // RXM-RTCM (per message received)
	{0x01, 0x3B, 0x20910088, kGenF9p | kGenM8},  // NAV-SVIN (no survey-in modelled)
	{0xF5, 0x05, 0x209102BD, kGenF9p | kGenM8},  // RTCM 1005
	{0xF5, 0x4D, 0x209102CC, kGenF9p | kGenM8},  // RTCM 1077
	{0xF5, 0x57, 0x209102D1, kGenF9p | kGenM8},  // RTCM 1087
	{0xF5, 0x61, 0x20910318, kGenF9p | kGenM8},  // RTCM 1097
	{0xF5, 0x7F, 0x20910303, kGenF9p | kGenM8},  // RTCM 1127
	{0xF5, 0xE6, 0x209102D6, kGenF9p | kGenM8},  // RTCM 1230
};

static_assert(sizeof(kUbloxOutputs) / sizeof(kUbloxOutputs[0]) == 21, "one row per output");

} // namespace sim
} // namespace vyr
