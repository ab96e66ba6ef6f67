/*
 * UBX protocol: message numbers, configuration keys and payload layouts (little-endian on the
 * wire, as in memory on the board and the host).
 *
 * A message number is the 16-bit value class | id << 8 (NAV-PVT = class 0x01, id 0x07).
 */
#pragma once

#include <stdint.h>

namespace ubx
{

// A UBX frame starts with these two bytes in this order, followed by class, id, a 16-bit payload
// length, the payload and two checksum bytes. The structs below cover the payload alone.
constexpr uint8_t kSync1 = 0xB5;
constexpr uint8_t kSync2 = 0x62;

// The class goes in the low byte, so the number stored in little-endian memory has the wire order
// class, id. msg(0x01, 0x07) gives 0x0701, which reads the other way round from the usual "01 07"
// notation. The id is promoted to int before the shift, so its bits are not lost.
constexpr uint16_t msg(uint8_t cls, uint8_t id)
{
	return static_cast<uint16_t>(cls | (id << 8));
}

constexpr uint16_t NAV_POSLLH = msg(0x01, 0x02);
constexpr uint16_t NAV_STATUS = msg(0x01, 0x03);
constexpr uint16_t NAV_DOP = msg(0x01, 0x04);
constexpr uint16_t NAV_SOL = msg(0x01, 0x06);
constexpr uint16_t NAV_PVT = msg(0x01, 0x07);
constexpr uint16_t NAV_VELNED = msg(0x01, 0x12);
constexpr uint16_t NAV_HPPOSLLH = msg(0x01, 0x14);
constexpr uint16_t NAV_TIMEGPS = msg(0x01, 0x20);
constexpr uint16_t NAV_TIMEUTC = msg(0x01, 0x21);
constexpr uint16_t NAV_SVINFO = msg(0x01, 0x30);
constexpr uint16_t NAV_SAT = msg(0x01, 0x35);
constexpr uint16_t NAV_SVIN = msg(0x01, 0x3B);
constexpr uint16_t NAV_RELPOSNED = msg(0x01, 0x3C);
constexpr uint16_t RXM_SFRBX = msg(0x02, 0x13);
constexpr uint16_t RXM_RAWX = msg(0x02, 0x15);
constexpr uint16_t RXM_RTCM = msg(0x02, 0x32);
constexpr uint16_t INF_ERROR = msg(0x04, 0x00);
constexpr uint16_t INF_WARNING = msg(0x04, 0x01);
constexpr uint16_t INF_NOTICE = msg(0x04, 0x02);
constexpr uint16_t INF_DEBUG = msg(0x04, 0x04);
// The two answers differ only in the id and share the payload struct Ack, so the message number
// alone tells a refusal from an acceptance.
constexpr uint16_t ACK_NAK = msg(0x05, 0x00);
constexpr uint16_t ACK_ACK = msg(0x05, 0x01);
constexpr uint16_t CFG_PRT = msg(0x06, 0x00);
constexpr uint16_t CFG_MSG = msg(0x06, 0x01);
constexpr uint16_t CFG_RST = msg(0x06, 0x04);
constexpr uint16_t CFG_RATE = msg(0x06, 0x08);
constexpr uint16_t CFG_CFG = msg(0x06, 0x09);
constexpr uint16_t CFG_NAV5 = msg(0x06, 0x24);
constexpr uint16_t CFG_GNSS = msg(0x06, 0x3E);
constexpr uint16_t CFG_VALSET = msg(0x06, 0x8A);
constexpr uint16_t MON_VER = msg(0x0A, 0x04);
constexpr uint16_t MON_HW = msg(0x0A, 0x09);
constexpr uint16_t MON_RF = msg(0x0A, 0x38);

// RTCM 3 output messages of the older per-message configuration (class 0xF5).
constexpr uint16_t RTCM3_1005 = msg(0xF5, 0x05);
// The id is the RTCM type less 1000: 1077 gives 77 = 0x4D, and 1230 gives 230 = 0xE6.
constexpr uint16_t RTCM3_1077 = msg(0xF5, 0x4D);
constexpr uint16_t RTCM3_1087 = msg(0xF5, 0x57);
constexpr uint16_t RTCM3_1097 = msg(0xF5, 0x61);
constexpr uint16_t RTCM3_1127 = msg(0xF5, 0x7F);
constexpr uint16_t RTCM3_1230 = msg(0xF5, 0xE6);

// Configuration keys. The size of a key's value is in bits 28-30: 1 = one bit (one byte on the
// wire), 2 = one byte, 3 = two bytes, 4 = four bytes, 5 = eight bytes.
namespace key
{
// Below the size code, bits 16-23 hold the group and the low bits the item. 0x40520001 is a
// four-byte value, group 0x52, item 1. UART2 repeats the UART1 items in group 0x53.
constexpr uint32_t UART1_BAUDRATE = 0x40520001;
constexpr uint32_t UART1_STOPBITS = 0x20520002;
constexpr uint32_t UART1_DATABITS = 0x20520003;
constexpr uint32_t UART1_PARITY = 0x20520004;
// Each port has one group for input and one for output, and the items are the same in all of them:
// 1 UBX, 2 NMEA, 4 RTCM3X. These are item numbers of separate on/off keys, not bits of a mask, so
// they can't be exchanged with the kProto values used in CfgPrt.
constexpr uint32_t UART1INPROT_UBX = 0x10730001;
constexpr uint32_t UART1INPROT_NMEA = 0x10730002;
constexpr uint32_t UART1INPROT_RTCM3X = 0x10730004;
constexpr uint32_t UART1OUTPROT_UBX = 0x10740001;
constexpr uint32_t UART1OUTPROT_NMEA = 0x10740002;
constexpr uint32_t UART1OUTPROT_RTCM3X = 0x10740004;
constexpr uint32_t UART2_BAUDRATE = 0x40530001;
constexpr uint32_t UART2_STOPBITS = 0x20530002;
constexpr uint32_t UART2_DATABITS = 0x20530003;
constexpr uint32_t UART2_PARITY = 0x20530004;
constexpr uint32_t UART2INPROT_UBX = 0x10750001;
constexpr uint32_t UART2INPROT_NMEA = 0x10750002;
constexpr uint32_t UART2INPROT_RTCM3X = 0x10750004;
constexpr uint32_t UART2OUTPROT_UBX = 0x10760001;
constexpr uint32_t UART2OUTPROT_NMEA = 0x10760002;
constexpr uint32_t UART2OUTPROT_RTCM3X = 0x10760004;
constexpr uint32_t USBINPROT_UBX = 0x10770001;
constexpr uint32_t USBINPROT_NMEA = 0x10770002;
constexpr uint32_t USBINPROT_RTCM3X = 0x10770004;
constexpr uint32_t USBOUTPROT_UBX = 0x10780001;
constexpr uint32_t USBOUTPROT_NMEA = 0x10780002;
constexpr uint32_t USBOUTPROT_RTCM3X = 0x10780004;
constexpr uint32_t I2CINPROT_UBX = 0x10710001;
constexpr uint32_t I2CINPROT_NMEA = 0x10710002;
constexpr uint32_t I2CINPROT_RTCM3X = 0x10710004;
constexpr uint32_t I2COUTPROT_UBX = 0x10720001;
constexpr uint32_t I2COUTPROT_NMEA = 0x10720002;
constexpr uint32_t I2COUTPROT_RTCM3X = 0x10720004;
constexpr uint32_t NAVSPG_FIXMODE = 0x20110011;
constexpr uint32_t NAVSPG_UTCSTANDARD = 0x2011001C;
constexpr uint32_t NAVSPG_DYNMODEL = 0x20110021;
constexpr uint32_t ODO_USE_ODO = 0x10220001;
constexpr uint32_t ODO_USE_COG = 0x10220002;
constexpr uint32_t ODO_OUTLPVEL = 0x10220003;
constexpr uint32_t ODO_OUTLPCOG = 0x10220004;
// RATE_MEAS and RATE_NAV take two bytes but RATE_TIMEREF takes one, while CfgRate uses 16 bits for
// all three.
constexpr uint32_t RATE_MEAS = 0x30210001;
constexpr uint32_t RATE_NAV = 0x30210002;
constexpr uint32_t RATE_TIMEREF = 0x20210003;
constexpr uint32_t TMODE_MODE = 0x20030001;
constexpr uint32_t NAVHPG_DGNSSMODE = 0x20140011;
constexpr uint32_t MOT_GNSSSPEED_THRS = 0x1041000D;
// A key that names only a constellation switches the whole system, and one that also names a band
// switches a single signal. A signal is used only when both its own key and that of its
// constellation are on.
constexpr uint32_t SIGNAL_GPS_ENA = 0x1031001F;
constexpr uint32_t SIGNAL_GPS_L1CA_ENA = 0x10310001;
constexpr uint32_t SIGNAL_GPS_L2C_ENA = 0x10310003;
constexpr uint32_t SIGNAL_GPS_L5_ENA = 0x10310004;
constexpr uint32_t SIGNAL_SBAS_ENA = 0x10310020;
constexpr uint32_t SIGNAL_SBAS_L1CA_ENA = 0x10310005;
constexpr uint32_t SIGNAL_GAL_ENA = 0x10310021;
constexpr uint32_t SIGNAL_GAL_E1_ENA = 0x10310007;
constexpr uint32_t SIGNAL_GAL_E5A_ENA = 0x10310009;
constexpr uint32_t SIGNAL_GAL_E5B_ENA = 0x1031000A;
constexpr uint32_t SIGNAL_GAL_E6_ENA = 0x1031000B;
constexpr uint32_t SIGNAL_BDS_ENA = 0x10310022;
constexpr uint32_t SIGNAL_BDS_B2_ENA = 0x1031000E;
constexpr uint32_t SIGNAL_BDS_B3_ENA = 0x10310010;
constexpr uint32_t SIGNAL_BDS_B2A_ENA = 0x10310028;
constexpr uint32_t SIGNAL_QZSS_ENA = 0x10310024;
constexpr uint32_t SIGNAL_QZSS_L1CA_ENA = 0x10310012;
constexpr uint32_t SIGNAL_QZSS_L1S_ENA = 0x10310014;
constexpr uint32_t SIGNAL_QZSS_L2C_ENA = 0x10310015;
constexpr uint32_t SIGNAL_QZSS_L5_ENA = 0x10310017;
constexpr uint32_t SIGNAL_GLO_ENA = 0x10310025;
constexpr uint32_t SIGNAL_GLO_L1_ENA = 0x10310018;
constexpr uint32_t SIGNAL_GLO_L2_ENA = 0x1031001A;
constexpr uint32_t SIGNAL_NAVIC_ENA = 0x10310026;
constexpr uint32_t SIGNAL_NAVIC_L5_ENA = 0x1031001D;
constexpr uint32_t SIGNAL_L5_HEALTH_OVERRIDE = 0x10320001;

// Per-port message-rate keys are given by their I2C key; UART1 is key + 1, UART2 key + 2, USB
// key + 3.
constexpr uint32_t MSGOUT_NAV_PVT = 0x20910006;
// With the port offsets, NAV-SAT is 0x20910015 on I2C, 0x20910016 on UART1, 0x20910017 on UART2
// and 0x20910018 on USB. The one-byte value is a rate: 0 turns the message off, 1 sends it every
// epoch, 5 every fifth.
constexpr uint32_t MSGOUT_NAV_SAT = 0x20910015;
constexpr uint32_t MSGOUT_NAV_STATUS = 0x2091001A;
constexpr uint32_t MSGOUT_NAV_HPPOSLLH = 0x20910033;
constexpr uint32_t MSGOUT_NAV_DOP = 0x20910038;
constexpr uint32_t MSGOUT_NAV_SVIN = 0x20910088;
constexpr uint32_t MSGOUT_NAV_RELPOSNED = 0x2091008D;
constexpr uint32_t MSGOUT_RXM_RTCM = 0x20910268;
constexpr uint32_t MSGOUT_MON_RF = 0x20910359;
constexpr uint32_t MSGOUT_RXM_RAWX = 0x209102A4;
constexpr uint32_t MSGOUT_NAV_TIMEGPS = 0x20910047;
constexpr uint32_t MSGOUT_RXM_SFRBX = 0x20910231;
constexpr uint32_t MSGOUT_RTCM_1005 = 0x209102BD;
constexpr uint32_t MSGOUT_RTCM_1077 = 0x209102CC;
constexpr uint32_t MSGOUT_RTCM_1087 = 0x209102D1;
constexpr uint32_t MSGOUT_RTCM_1097 = 0x20910318;
constexpr uint32_t MSGOUT_RTCM_1127 = 0x20910303;
constexpr uint32_t MSGOUT_RTCM_1230 = 0x209102D6;
// RTCM outputs of the moving-base set-ups on UART1 (4072.0, 1077, 1087, 1097, 1127, 1230) and
// UART2 (the same messages, 4072.0 only on F9P L1/L2 boards).
constexpr uint32_t MSGOUT_RTCM_4072_0_UART1 = 0x209102FF;
constexpr uint32_t MSGOUT_RTCM_4072_0_UART2 = 0x20910300;
// These keys already name their port, so no port offset may be added to them. Each UART2 entry is
// the UART1 entry at the same index plus one; keep both lists in the same order.
constexpr uint32_t MSGOUT_RTCM_MB_UART1[] = {0x20910304, 0x2091035F, 0x20910364, 0x20910369, 0x2091036E};
constexpr uint32_t MSGOUT_RTCM_MB_UART2[] = {0x20910305, 0x20910360, 0x20910365, 0x2091036A, 0x2091036F};

/* Bytes of the value of a key on the wire (0 for a size code that has none). */
constexpr unsigned value_size(uint32_t key)
{
	// The mask drops bit 31 after the shift. RATE_MEAS, 0x30210001, yields code 3 and so two
	// bytes. Codes 0, 6 and 7 reach the default, and the 0 returned there means that the key can't
	// be encoded, not that its value is empty.
	switch ((key >> 28) & 0x7u) {
	case 1: return 1;

	case 2: return 1;

	case 3: return 2;

	case 4: return 4;

	case 5: return 8;

	default: return 0;
	}
}
} // namespace key

#pragma pack(push, 1)

// The structs from here on are packed, so that each member sits at its wire offset and a payload
// can be copied straight in. Inserting, removing or reordering a member shifts everything after
// it; the size asserts catch a changed length but not two swapped members of equal size.
struct NavPvt {
	uint32_t iTOW;
	uint16_t year;
	uint8_t month;
	uint8_t day;
	uint8_t hour;
	uint8_t min;
	uint8_t sec;
	uint8_t valid;
	uint32_t tAcc;
	// Signed nanoseconds to add to the full second. It can be negative when the second was rounded
	// up: sec = 10 with nano = -200000000 means 9.8 s.
	int32_t nano;
	uint8_t fixType;
	uint8_t flags;
	uint8_t flags2;
	uint8_t numSV;
	// Longitude comes before latitude, here and in the other position messages. The unit is 1e-7
	// degrees, so 85000000 is 8.5 degrees.
	int32_t lon;
	int32_t lat;
	int32_t height;
	int32_t hMSL;
	uint32_t hAcc;
	uint32_t vAcc;
	int32_t velN;
	int32_t velE;
	int32_t velD;
	int32_t gSpeed;
	int32_t headMot;
	uint32_t sAcc;
	uint32_t headAcc;
	uint16_t pDOP;
	uint8_t flags3;
	uint8_t reserved1[5];
	int32_t headVeh;     // from here only in the 92-byte version
	int16_t magDec;
	uint16_t magAcc;
};
static_assert(sizeof(NavPvt) == 92, "NAV-PVT");
// Equals the offset of headVeh. A payload of this length fills nothing from headVeh on, so those
// last 8 bytes must not be read as received data.
constexpr uint16_t kNavPvtShortLength = 84;

// The version bytes come first, which puts iTOW at offset 4 rather than 0 as in NavPosllh.
// Accuracies are in 0.1 mm here, but in mm in NavPosllh and NavPvt.
struct NavHpposllh {
	uint8_t version;
	uint8_t reserved1[2];
	uint8_t flags;        // bit 0: invalidLlh
	uint32_t iTOW;
	int32_t lon;
	int32_t lat;
	int32_t height;
	int32_t hMSL;
	// Signed remainder in 1e-9 degrees, to be added to lon. With lon = 85000000 and lonHp = -12
	// the sum is 85000000 * 100 - 12 = 8499999988, which no longer fits in 32 bits.
	int8_t lonHp;
	int8_t latHp;
	int8_t heightHp;
	int8_t hMSLHp;
	uint32_t hAcc;
	uint32_t vAcc;
};
static_assert(sizeof(NavHpposllh) == 36, "NAV-HPPOSLLH");

struct NavPosllh {
	uint32_t iTOW;
	int32_t lon;
	int32_t lat;
	int32_t height;
	int32_t hMSL;
	uint32_t hAcc;
	uint32_t vAcc;
};
static_assert(sizeof(NavPosllh) == 28, "NAV-POSLLH");

// Of the separate position, velocity and time messages, this one carries the fix type and
// satellite count that NavPvt has in a single payload. An equal iTOW shows that two messages
// belong to the same epoch.
struct NavSol {
	uint32_t iTOW;
	int32_t fTOW;
	int16_t week;
	uint8_t gpsFix;
	uint8_t flags;
	int32_t ecefX;
	int32_t ecefY;
	int32_t ecefZ;
	uint32_t pAcc;
	int32_t ecefVX;
	int32_t ecefVY;
	int32_t ecefVZ;
	uint32_t sAcc;
	uint16_t pDOP;
	uint8_t reserved1;
	uint8_t numSV;
	uint32_t reserved2;
};
static_assert(sizeof(NavSol) == 52, "NAV-SOL");

// Speeds are in cm/s here but in mm/s in NavPvt, so the two need different scaling.
struct NavVelned {
	uint32_t iTOW;
	int32_t velN;
	int32_t velE;
	int32_t velD;
	uint32_t speed;
	uint32_t gSpeed;
	int32_t heading;
	uint32_t sAcc;
	uint32_t cAcc;
};
static_assert(sizeof(NavVelned) == 36, "NAV-VELNED");

// tAcc and nano stand before the date here and after it in NavPvt, so the time fields can't be
// copied between the two as one block.
struct NavTimeutc {
	uint32_t iTOW;
	uint32_t tAcc;
	int32_t nano;
	uint16_t year;
	uint8_t month;
	uint8_t day;
	uint8_t hour;
	uint8_t min;
	uint8_t sec;
	uint8_t valid;        // bit 2: validUTC
};
static_assert(sizeof(NavTimeutc) == 20, "NAV-TIMEUTC");

// Values are scaled by 100: 150 means a DOP of 1.50. The size of 18 depends on packing, as natural
// alignment would pad the struct to 20.
struct NavDop {
	uint32_t iTOW;
	uint16_t gDOP;
	uint16_t pDOP;
	uint16_t tDOP;
	uint16_t vDOP;
	uint16_t hDOP;
	uint16_t nDOP;
	uint16_t eDOP;
};
static_assert(sizeof(NavDop) == 18, "NAV-DOP");

struct NavStatus {
	uint32_t iTOW;
	uint8_t gpsFix;
	uint8_t flags;
	uint8_t fixStat;
	uint8_t flags2;       // bits 3-4: spoofing detection state
	uint32_t ttff;
	uint32_t msss;
};
static_assert(sizeof(NavStatus) == 16, "NAV-STATUS");

// numSvs blocks of NavSatSv follow directly, so the payload is 8 + 12 * numSvs bytes, for example
// 248 for 20 satellites.
struct NavSatHeader {
	uint32_t iTOW;
	uint8_t version;
	uint8_t numSvs;
	uint8_t reserved1[2];
};
static_assert(sizeof(NavSatHeader) == 8, "NAV-SAT header");

struct NavSatSv {
	uint8_t gnssId;
	uint8_t svId;
	uint8_t cno;
	int8_t elev;
	int16_t azim;
	int16_t prRes;
	uint32_t flags;       // bit 3: svUsed
};
static_assert(sizeof(NavSatSv) == 12, "NAV-SAT block");

struct NavSvinfoHeader {
	uint32_t iTOW;
	uint8_t numCh;
	uint8_t globalFlags;
	uint16_t reserved2;
};
static_assert(sizeof(NavSvinfoHeader) == 8, "NAV-SVINFO header");

// As long as NavSatSv but laid out differently: cno is at offset 4 instead of 2, and flags at 2
// instead of 8. There is no gnssId, so the system has to be told from svid.
struct NavSvinfoSv {
	uint8_t chn;
	uint8_t svid;
	uint8_t flags;        // bit 0: svUsed
	uint8_t quality;
	uint8_t cno;
	int8_t elev;
	int16_t azim;
	int32_t prRes;
};
static_assert(sizeof(NavSvinfoSv) == 12, "NAV-SVINFO block");

// The mean position is in cm and its HP parts are in 0.1 mm, so a full coordinate is meanX * 100 +
// meanXHP in units of 0.1 mm.
struct NavSvin {
	uint8_t version;
	uint8_t reserved1[3];
	uint32_t iTOW;
	uint32_t dur;
	int32_t meanX;
	int32_t meanY;
	int32_t meanZ;
	int8_t meanXHP;
	int8_t meanYHP;
	int8_t meanZHP;
	int8_t reserved2;
	uint32_t meanAcc;
	uint32_t obs;
	uint8_t valid;
	uint8_t active;
	uint8_t reserved3[2];
};
static_assert(sizeof(NavSvin) == 40, "NAV-SVIN");

struct NavRelposned {
	uint8_t version;
	uint8_t reserved0;
	uint16_t refStationId;
	uint32_t iTOW;
	int32_t relPosN;      // cm
	int32_t relPosE;
	int32_t relPosD;
	int32_t relPosLength;
	int32_t relPosHeading; // 1e-5 deg
	uint8_t reserved1[4];
	// Added to the cm value of the same axis: relPosN = 123 with relPosHPN = -45 gives 123 * 100 -
	// 45 = 12255 units of 0.1 mm, or 1.2255 m.
	int8_t relPosHPN;     // 0.1 mm
	int8_t relPosHPE;
	int8_t relPosHPD;
	int8_t relPosHPLength;
	uint32_t accN;        // 0.1 mm
	uint32_t accE;
	uint32_t accD;
	uint32_t accLength;
	uint32_t accHeading;  // 1e-5 deg
	uint8_t reserved2[4];
	uint32_t flags;
};
static_assert(sizeof(NavRelposned) == 64, "NAV-RELPOSNED");

namespace relposned
{
constexpr uint32_t GNSS_FIX_OK = 1u << 0;
constexpr uint32_t DIFF_SOLN = 1u << 1;
constexpr uint32_t REL_POS_VALID = 1u << 2;
// Bits 3-4 form one two-bit field with the values 1 for float and 2 for fixed, so each state can
// be tested as a single bit.
constexpr uint32_t CARR_SOLN_FLOAT = 1u << 3;
constexpr uint32_t CARR_SOLN_FIXED = 1u << 4;
constexpr uint32_t IS_MOVING = 1u << 5;
constexpr uint32_t REF_POS_MISS = 1u << 6;
constexpr uint32_t REF_OBS_MISS = 1u << 7;
// Separate from REL_POS_VALID: a valid vector does not by itself make relPosHeading usable.
constexpr uint32_t REL_POS_HEADING_VALID = 1u << 8;
// When set, the vector components are normalized and must not be taken as distances.
constexpr uint32_t REL_POS_NORMALIZED = 1u << 9;
}

struct RxmRtcm {
	uint8_t version;
	uint8_t flags;        // bit 0: crcFailed, bits 1-2: msgUsed
	uint16_t subType;
	uint16_t refStation;
	uint16_t msgType;
};
static_assert(sizeof(RxmRtcm) == 8, "RXM-RTCM");

// nBlocks entries of MonRfBlock follow, so two blocks make a payload of 4 + 2 * 24 = 52 bytes.
struct MonRfHeader {
	uint8_t version;
	uint8_t nBlocks;
	uint8_t reserved1[2];
};

struct MonRfBlock {
	uint8_t blockId;
	uint8_t flags;        // bits 0-1: jamming state
	uint8_t antStatus;
	uint8_t antPower;
	uint32_t postStatus;
	uint8_t reserved2[4];
	uint16_t noisePerMS;
	uint16_t agcCnt;
	uint8_t jamInd;
	int8_t ofsI;
	uint8_t magI;
	int8_t ofsQ;
	uint8_t magQ;
	uint8_t reserved3[3];
};
static_assert(sizeof(MonRfBlock) == 24, "MON-RF block");

// MON-HW of 60 bytes (u-blox 7 and later).
struct MonHw7 {
	uint32_t pinSel;
	uint32_t pinBank;
	uint32_t pinDir;
	uint32_t pinVal;
	uint16_t noisePerMS;
	uint16_t agcCnt;
	uint8_t aStatus;
	uint8_t aPower;
	uint8_t flags;
	uint8_t reserved1;
	uint32_t usedMask;
	uint8_t VP[17];
	uint8_t jamInd;
	uint8_t reserved3[2];
	uint32_t pinIrq;
	uint32_t pullH;
	uint32_t pullL;
};
static_assert(sizeof(MonHw7) == 60, "MON-HW (60)");

// MON-HW of 68 bytes (u-blox 6: a longer pin-mapping table).
struct MonHw6 {
	uint32_t pinSel;
	uint32_t pinBank;
	uint32_t pinDir;
	uint32_t pinVal;
	uint16_t noisePerMS;
	uint16_t agcCnt;
	uint8_t aStatus;
	uint8_t aPower;
	uint8_t flags;
	uint8_t reserved1;
	uint32_t usedMask;
	// The 8 extra bytes move jamInd from offset 45 in MonHw7 to 53 here. Members before VP have
	// the same offsets in both, so the payload length has to decide which struct applies.
	uint8_t VP[25];
	uint8_t jamInd;
	uint8_t reserved3[2];
	uint32_t pinIrq;
	uint32_t pullH;
	uint32_t pullL;
};
static_assert(sizeof(MonHw6) == 68, "MON-HW (68)");

// A MON-VER payload is the software text, the hardware text and then any number of extension
// texts, so the count of extensions is (length - 40) / 30. A length of 130 means three.
constexpr unsigned kMonVerSwLength = 30;
constexpr unsigned kMonVerHwLength = 10;
constexpr unsigned kMonVerExtLength = 30;

// Names the message being answered, not the answer itself. msg(clsID, msgID) rebuilds its number:
// bytes 0x06 and 0x8A give 0x8A06, which is CFG_VALSET.
struct Ack {
	uint8_t clsID;
	uint8_t msgID;
};

struct CfgPrt {
	uint8_t portID;
	uint8_t reserved0;
	uint16_t txReady;
	uint32_t mode;
	uint32_t baudRate;
	uint16_t inProtoMask;
	uint16_t outProtoMask;
	uint16_t flags;
	uint16_t reserved5;
};
static_assert(sizeof(CfgPrt) == 20, "CFG-PRT port block");

constexpr uint32_t kCfgPrtMode8N1 = 0x000008D0;
// Bits for inProtoMask and outProtoMask, combined with OR: UBX with RTCM3 is 0x21.
constexpr uint16_t kProtoUbx = 0x01;
constexpr uint16_t kProtoNmea = 0x02;
constexpr uint16_t kProtoRtcm3 = 0x20;

// measRate is the time between measurements in ms, and navRate the number of measurements per
// solution. 200 and 1 give 5 solutions a second.
struct CfgRate {
	uint16_t measRate;
	uint16_t navRate;
	uint16_t timeRef;
};
static_assert(sizeof(CfgRate) == 6, "CFG-RATE");

// The receiver applies only the settings whose bit is set in mask, so filling in a field without
// its bit changes nothing.
struct CfgNav5 {
	uint16_t mask;
	uint8_t dynModel;
	uint8_t fixMode;
	int32_t fixedAlt;
	uint32_t fixedAltVar;
	int8_t minElev;
	uint8_t drLimit;
	uint16_t pDop;
	uint16_t tDop;
	uint16_t pAcc;
	uint16_t tAcc;
	uint8_t staticHoldThresh;
	uint8_t dgpsTimeOut;
	uint8_t cnoThreshNumSVs;
	uint8_t cnoThresh;
	uint16_t reserved;
	uint16_t staticHoldMaxDist;
	uint8_t utcStandard;
	uint8_t reserved3[5];
};
static_assert(sizeof(CfgNav5) == 36, "CFG-NAV5");

struct CfgGnssBlock {
	uint8_t gnssId;
	uint8_t resTrkCh;
	uint8_t maxTrkCh;
	uint8_t reserved1;
	uint32_t flags;       // bit 0: enable; bits 16-23: signals
};

// On the wire the length is 4 + 8 * numConfigBlocks. It equals sizeof only when all 7 blocks are
// used; with 4 blocks it is 36 bytes.
struct CfgGnss {
	uint8_t msgVer;
	uint8_t numTrkChHw;
	uint8_t numTrkChUse;
	uint8_t numConfigBlocks;
	CfgGnssBlock block[7];
};
static_assert(sizeof(CfgGnss) == 60, "CFG-GNSS");

// Sets the rate on the port that receives the message. The first two bytes are the low and high
// byte of a message number: NAV_PVT, 0x0701, splits into class 0x01 and id 0x07.
struct CfgMsg {
	uint8_t msgClass;
	uint8_t msgID;
	uint8_t rate;
};

// The receiver does not acknowledge this message, so waiting for an Ack after it can only time
// out.
struct CfgRst {
	uint16_t navBbrMask;
	uint8_t resetMode;
	uint8_t reserved1;
};

// Packing matters here: with natural alignment the struct would be 16 bytes, and the three extra
// bytes would make the payload length wrong.
struct CfgCfg {
	uint32_t clearMask;
	uint32_t saveMask;
	uint32_t loadMask;
	uint8_t deviceMask;
};
static_assert(sizeof(CfgCfg) == 13, "CFG-CFG");

// Pairs follow with no padding, each a four-byte key and value_size(key) bytes of value. Setting
// UART1_BAUDRATE and RATE_MEAS takes 4 + (4 + 4) + (4 + 2) = 18 bytes.
struct CfgValsetHeader {
	uint8_t version;
	uint8_t layers;       // bit 0: RAM
	uint8_t reserved[2];
};

#pragma pack(pop)

} // namespace ubx
