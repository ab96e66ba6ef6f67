/*
 * Test helpers for the RC decoders and drivers: frames from hex text, frame builders, and the
 * reference frames whose bytes were worked out by hand from the protocol definitions.
 */
#pragma once

#include "common_rc.h"

#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <vector>

namespace rc_test
{

using Bytes = std::vector<uint8_t>;

/* "0F AC 00" -> {0x0F, 0xAC, 0x00}. */
inline Bytes hex(const std::string &text)
{
	Bytes out;
	const char *p = text.c_str();

	while (*p != '\0') {
		char *end;
		const unsigned long v = strtoul(p, &end, 16);

		if (end == p) {
			p++;
			continue;
		}

		out.push_back(static_cast<uint8_t>(v));
		p = end;
	}

	return out;
}

inline Bytes concat(std::initializer_list<Bytes> parts)
{
	Bytes out;

	for (const Bytes &b : parts) {
		out.insert(out.end(), b.begin(), b.end());
	}

	return out;
}

/* 16 channels of 11 bits packed least significant bit first into 22 bytes. */
inline Bytes pack11(const std::vector<unsigned> &raw)
{
	Bytes out(22, 0);

	for (size_t ch = 0; ch < 16 && ch < raw.size(); ch++) {
		for (unsigned bit = 0; bit < 11; bit++) {
			if (raw[ch] & (1u << bit)) {
				const unsigned pos = 11 * static_cast<unsigned>(ch) + bit;
				out[pos / 8] |= static_cast<uint8_t>(1u << (pos % 8));
			}
		}
	}

	return out;
}

inline Bytes sbus_frame(const std::vector<unsigned> &raw, uint8_t flags, uint8_t end_byte = 0x00,
			uint8_t start_byte = 0x0F)
{
	return concat({{start_byte}, pack11(raw), {flags, end_byte}});
}

/* A CRSF RC channels frame with its checksum. */
inline Bytes crsf_rc_frame(const std::vector<unsigned> &raw)
{
	Bytes body = concat({{0x16}, pack11(raw)});
	return concat({{0xC8, 24}, body, {crc8_dvb_s2_buf(body.data(), body.size())}});
}

/* Raw values of the reference frames and what they decode to. */
inline const std::vector<unsigned> kRaw = {172, 992, 1811, 1000, 500, 1500, 0, 2047, 992, 992, 992, 992, 992, 992, 992, 992};

inline const Bytes kSbusFrame = hex("0F AC 00 DF C4 D1 47 1F EE 02 E0 FF E0 03 1F F8 C0 07 3E F0 81 0F 7C 03 00");
inline const std::vector<uint16_t> kSbusValues = {982, 1494, 2006, 1499, 1187, 1812, 874, 2153,
						  1494, 1494, 1494, 1494, 1494, 1494, 1494, 1494};

inline const Bytes kCrsfFrame = hex("C8 18 16 AC 00 DF C4 D1 47 1F EE 02 E0 FF E0 03 1F F8 C0 07 3E F0 81 0F 7C 72");
inline const Bytes kCrsfLinkStatistics = hex("C8 0C 14 3C 00 64 05 00 02 03 46 5A 08 0F");
inline const std::vector<uint16_t> kCrsfValues = {988, 1500, 2012, 1505, 1192, 1817, 880, 2159,
						  1500, 1500, 1500, 1500, 1500, 1500, 1500, 1500};

inline const Bytes kGhstFrame5to8 = hex("82 0C 10 C0 87 15 26 0E 7D 7C 16 E2 00 E2");
inline const std::vector<uint16_t> kGhstValues1to8 = {1500, 988, 2012, 1505, 1500, 990, 2010, 880};
inline const Bytes kGhstFrameRssi = hex("82 0C 13 C0 87 15 26 0E 7D 5F 3C 00 00 48");

inline const Bytes kSumdPacket = hex("A8 01 08 2E E0 22 60 3B 60 1F 40 3E 80 2E E0 2E E0 26 90 AE 25");
inline const std::vector<uint16_t> kSumdValues = {1100, 1900, 1500, 1000, 2000, 1500, 1500, 1234};

inline const Bytes kSt24Packet = hex("55 55 18 00 00 00 FF 00 00 0F FF 7D 43 E8 7D 0B B8 FA 00 64 0C 81 2C 19 01 F4 45");
inline const std::vector<uint16_t> kSt24Values = {832, 2197, 1500, 1165, 1499, 1832, 2165, 865, 899, 932, 965, 999};

inline const Bytes kDsm2048Frame = hex("C4 B2 04 00 08 00 17 FF 1C 00 22 00 2E 00 30 64");
inline const Bytes kDsm1024Frame = hex("00 01 02 00 04 00 0B FF 0E 00 11 00 17 00 18 32");
inline const std::vector<uint16_t> kDsmValues = {903, 2096, 1500, 1500, 1201, 1798, 961};

} // namespace rc_test
