/*
 * Starting inputs of the GNSS parser fuzzing targets: valid messages of each protocol.
 */
#include "gps_fuzz.h"

#include "../devices/rtcm.h"

#include <stdio.h>
#include <string.h>

namespace
{

using Bytes = std::vector<uint8_t>;

// Copies the value in the host's byte order, which matches these little-endian formats on a
// little-endian host. The caller makes sure that offset plus the size of T stays inside p.
template<typename T>
void put(Bytes &p, size_t offset, T value)
{
	memcpy(p.data() + offset, &value, sizeof(T));
}

void append(Bytes &to, const Bytes &more)
{
	to.insert(to.end(), more.begin(), more.end());
}

// Joins head and payload and adds the two 8-bit Fletcher sums. The first adds up the bytes, the
// second the successive values of the first: bytes 01 02 give 3 and 1 + 3 = 4. Counting starts at
// checked_from, so a 2 leaves out the two sync bytes.
Bytes fletcher_frame(const Bytes &head, const Bytes &payload, size_t checked_from)
{
	Bytes f = head;
	append(f, payload);
	uint8_t a = 0;
	uint8_t b = 0;

	for (size_t i = checked_from; i < f.size(); i++) {
		a = static_cast<uint8_t>(a + f[i]);
		b = static_cast<uint8_t>(b + a);
	}

	f.push_back(a);
	f.push_back(b);
	return f;
}

Bytes ubx(uint8_t cls, uint8_t id, const Bytes &payload)
{
	return fletcher_frame({0xB5, 0x62, cls, id, static_cast<uint8_t>(payload.size() & 0xFF),
			       static_cast<uint8_t>(payload.size() >> 8)}, payload, 2);
}

// A frame is three header bytes, the payload and a three-byte CRC over all before it. The length
// must not exceed 1023, as its field has ten bits. The message number fills the first 12 payload
// bits, 1005 (0x3ED) becoming 3E D0, and is left out when the payload is too short for it.
Bytes rtcm(uint16_t message, uint16_t length)
{
	Bytes f(length + 6u, 0);
	f[0] = 0xD3;
	f[1] = static_cast<uint8_t>(length >> 8);
	f[2] = static_cast<uint8_t>(length & 0xFF);

	if (length >= 2) {
		f[3] = static_cast<uint8_t>(message >> 4);
		f[4] = static_cast<uint8_t>((message & 0x0F) << 4);
	}

	const uint32_t crc = crc24(f.data(), length + 3u);
	f[length + 3u] = static_cast<uint8_t>(crc >> 16);
	f[length + 4u] = static_cast<uint8_t>(crc >> 8);
	f[length + 5u] = static_cast<uint8_t>(crc);
	return f;
}

Bytes text(const std::string &s)
{
	return Bytes(s.begin(), s.end());
}

// The checksum is the exclusive or of the characters between '$' and '*', so body must contain
// neither sign.
Bytes nmea(const std::string &body)
{
	uint8_t cs = 0;

	for (char c : body) {
		cs ^= static_cast<uint8_t>(c);
	}

	char tail[8];
	snprintf(tail, sizeof(tail), "*%02X\r\n", cs);
	return text("$" + body + tail);
}

// Uses the same CRC-32 with start value 0 as UnicoreParser. Leading zeros are kept because the
// parser counts exactly eight characters after '*'.
Bytes unicore(const std::string &body)
{
	char tail[16];
	snprintf(tail, sizeof(tail), "*%08x\r\n",
		 static_cast<unsigned>(calculateCRC32(static_cast<uint32_t>(body.size()),
				       reinterpret_cast<const uint8_t *>(body.data()), 0)));
	return text("#" + body + tail);
}

Bytes ubx_epoch()
{
	Bytes s;
	Bytes pvt(92, 0);
	pvt[4] = 0xE8; // 2024
	pvt[5] = 0x07;
	pvt[6] = 2;
	pvt[7] = 14;
	pvt[11] = 0x07;
	pvt[20] = 3;
	pvt[21] = 0x01 | (2u << 6); // fixed carrier solution
	pvt[23] = 16;
	// Latitude and longitude are in 1e-7 degrees: 47.1234560 and 7.6543210.
	put<int32_t>(pvt, 28, 471234560);
	put<int32_t>(pvt, 24, 76543210);
	put<int32_t>(pvt, 60, 5000);
	append(s, ubx(0x01, 0x07, pvt));
	Bytes hp(36, 0);
	// The high-precision latitude comes in two parts, 47.1234567 degrees and 89 units of 1e-9,
	// together 47.123456789.
	put<int32_t>(hp, 12, 471234567);
	hp[25] = 89;
	append(s, ubx(0x01, 0x14, hp));
	append(s, ubx(0x01, 0x04, Bytes(18, 1)));
	append(s, ubx(0x01, 0x03, Bytes(16, 8)));
	Bytes rf(28, 0);
	rf[1] = 1;
	append(s, ubx(0x0A, 0x38, rf));
	// An RTCM frame in the middle of the UBX messages makes the parser separate the two protocols
	// and find its way back.
	append(s, rtcm(1077, 40));
	// Eight bytes of header and twelve for each of 45 satellites, 548 in all. That is more than
	// the 40 a satellite record holds, so the seed reaches the cut-off.
	Bytes sat(8 + 12 * 45, 0);
	sat[5] = 45;

	for (int i = 0; i < 45; i++) {
		sat[8 + 12 * i] = static_cast<uint8_t>(i % 7);
		sat[8 + 12 * i + 1] = static_cast<uint8_t>(i + 1);
		sat[8 + 12 * i + 8] = 0x08;
	}

	append(s, ubx(0x01, 0x35, sat));
	Bytes rel(64, 0);
	put<int32_t>(rel, 20, 50);
	// 0x115 includes the bits for a valid position (0x004), a fixed carrier solution (0x010) and a
	// valid heading (0x100); with a length of 50 cm this is a baseline that can give a heading.
	put<uint32_t>(rel, 60, 0x115);
	append(s, ubx(0x01, 0x3C, rel));
	append(s, ubx(0x02, 0x32, Bytes(8, 2)));
	append(s, ubx(0x0A, 0x09, Bytes(60, 3)));
	append(s, ubx(0x04, 0x01, text("antenna short")));
	append(s, ubx(0x02, 0x15, Bytes(16, 0))); // asked to stop
	return s;
}

Bytes nmea_epoch()
{
	Bytes s;

	// The sentences share the time 123519 where they have one, except the last two, GLL and GNS,
	// which are one and two seconds later.
	for (const char *body : {
		     "GPGGA,123519.00,4707.40736,N,00739.25926,E,4,16,0.90,512.250,M,48.000,M,,",
		     "GPGSA,A,3,01,02,03,04,05,06,07,08,09,10,11,12,1.60,0.90,1.30",
		     "GPGST,123519.00,1.0,0.566,0.566,0.0,0.5657,0.5657,1.2000",
		     "GPRMC,123519.00,A,4707.40736,N,00739.25926,E,9.71923,53.1301,140224,,,A",
		     "GPGSV,3,1,10,01,40,083,46,02,17,308,41,12,07,344,39,14,22,228,45",
		     "GPGSV,3,2,10,15,30,100,30,17,50,150,00,19,20,200,35,22,60,250,42",
		     "GPGSV,3,3,10,24,10,300,33,25,70,350,44",
		     "GPVTG,90.0,T,,M,19.4384,N,36.0,K,A",
		     "GPZDA,123519.00,14,02,2024,00,00",
		     "GPHDT,123.4,T",
		     "GPGLL,4707.40736,N,00739.25926,E,123520.00,A,A",
		     "GNGNS,123521.00,4707.40736,N,00739.25926,E,AA,14,0.9,512.2,48.0,,",
	     }) {
		append(s, nmea(body));
	}

	append(s, rtcm(1005, 19));
	return s;
}

Bytes unicore_sentences()
{
	std::string agrica = "AGRICA,88,GPS,FINE,2270,1000,0,0,18;";

	// These 22 fields bring the speed to index 22 after the ';', where UnicoreParser starts to
	// read. Speed and components agree: sqrt(3² + 4² + 1²) is about 5.1.
	for (int i = 0; i < 22; i++) {
		agrica += "0,";
	}

	agrica += "5.100,3.000,4.000,1.000,0.030,0.040,0.050,0";
	Bytes s = unicore("UNIHEADINGA,97,GPS,FINE,2190,1000,0,0,18;SOL_COMPUTED,NARROW_INT,0.5000,10.0,0.0,0.0,0.2,0.3");
	append(s, unicore(agrica));
	// A right CRC with a name the parser does not handle, for its unknown-sentence path.
	append(s, unicore("VERSIONA,1,2,3;UB4B0"));
	return s;
}

Bytes ashtech_epoch()
{
	Bytes s;

	for (const char *body : {
		     "GPGGA,120000.00,4800.0,N,00800.0,E,1,10,1.0,200.0,M,0.0,M,,",
		     "PASHR,POS,13,10,120000.00,4700.00000,N,00700.00000,E,100.000,,90.00,1.9438,0.500,1.6,0.9,1.3,1.0,FW01",
		     "GPZDA,120000.00,14,02,2024,00,00",
		     "GPGST,120000.00,1.0,0.566,0.566,0.0,0.5657,0.5657,1.2000",
		     "GPGSV,2,1,05,01,40,083,46,02,17,308,41,12,07,344,39,14,22,228,45",
		     "GPGSV,2,2,05,15,30,100,30",
		     "GPHDT,123.4,T",
		     "PASHR,ACK",
		     "PASHR,PRT,A,9",
		     "PASHR,RID,MB2,30,00,NP00,AB02,BA12",
	     }) {
		append(s, nmea(body));
	}

	append(s, rtcm(1230, 4));
	return s;
}

// Framed like UBX, with 'E' 'R' as the sync bytes that the checksum leaves out.
Bytes erb(uint8_t id, const Bytes &payload)
{
	return fletcher_frame({'E', 'R', id, static_cast<uint8_t>(payload.size() & 0xFF),
			       static_cast<uint8_t>(payload.size() >> 8)}, payload, 2);
}

Bytes erb_epoch()
{
	Bytes s;
	Bytes stat(9, 0);
	stat[6] = 3;
	stat[7] = 1;
	stat[8] = 12;
	append(s, erb(3, stat));
	append(s, erb(4, Bytes(12, 1)));
	Bytes pos(44, 0);
	// Position and velocity carry the same time, 1000, and so belong to one epoch.
	put<uint32_t>(pos, 0, 1000);
	put<double>(pos, 12, 47.123456);
	append(s, erb(2, pos));
	Bytes vel(28, 0);
	put<uint32_t>(vel, 0, 1000);
	append(s, erb(5, vel));
	append(s, erb(1, Bytes(7, 0)));
	return s;
}

Bytes femto(uint16_t id, const Bytes &payload)
{
	Bytes f(28, 0);
	f[0] = 0xAA;
	f[1] = 0x44;
	f[2] = 0x12;
	f[3] = 28;
	put<uint16_t>(f, 4, id);
	put<uint16_t>(f, 8, static_cast<uint16_t>(payload.size()));
	append(f, payload);
	// The CRC covers header and payload. It must be computed before the frame grows by the four
	// bytes that then hold it.
	const uint32_t crc = calculateCRC32(static_cast<uint32_t>(f.size()), f.data(), 0);
	f.resize(f.size() + 4);
	put<uint32_t>(f, f.size() - 4, crc);
	return f;
}

Bytes femtomes_epoch()
{
	Bytes solution(88, 0);
	put<int32_t>(solution, 8, 471234560);
	solution[84] = 3;
	solution[87] = 6;
	Bytes s = femto(8001, solution);
	Bytes status(36 + 8 * 20, 0);
	// The count of 20 matches the room made above for 20 entries of eight bytes after the first
	// 36.
	put<uint32_t>(status, 32, 20);
	append(s, femto(8017, status));
	return s;
}

Bytes mtk_packet(uint8_t sync)
{
	Bytes body(35, 0);
	// The two packet versions scale the latitude differently, by 1e-6 degrees after 0xD0 and by
	// 1e-7 after 0xD1, so both say 47.123456.
	put<int32_t>(body, 1, sync == 0xD0 ? 47123456 : 471234560);
	put<uint32_t>(body, 23, 140224);
	put<uint32_t>(body, 27, 123456789);
	uint8_t a = 0;
	uint8_t b = 0;

	// The sums cover the first 33 bytes of the body and are stored in the two after them; the sync
	// bytes are added later and do not count.
	for (int i = 0; i < 33; i++) {
		a = static_cast<uint8_t>(a + body[i]);
		b = static_cast<uint8_t>(b + a);
	}

	body[33] = a;
	body[34] = b;
	Bytes f{sync, 0xDD};
	append(f, body);
	return f;
}

} // namespace

std::vector<std::vector<uint8_t>> gps_fuzz_seeds(const std::string &name)
{
	// For the drivers with a set-up, the first byte chooses it (0x01: set up first); the second
	// byte chooses the u-blox rover mode (odd).
	if (name == "ubx") {
		Bytes configured{0x01, 0x00};
		append(configured, ubx_epoch());
		Bytes rover{0x01, 0x01};
		append(rover, ubx_epoch());
		uint8_t ver[40] {};
		// The hardware text starts at byte 30, after an empty software text. The next message
		// acknowledges a CFG-VALSET (0x06 0x8A).
		memcpy(ver + 30, "00080000", 8);
		Bytes fresh{0x00, 0x00};
		append(fresh, ubx(0x0A, 0x04, Bytes(ver, ver + sizeof(ver))));
		append(fresh, ubx(0x05, 0x01, Bytes{0x06, 0x8A}));
		return {configured, rover, fresh};
	}

	if (name == "nmea") {
		Bytes with_rtcm{0x01};
		append(with_rtcm, nmea_epoch());
		append(with_rtcm, unicore_sentences());
		Bytes plain{0x00};
		append(plain, nmea_epoch());
		return {with_rtcm, plain};
	}

	if (name == "unicore") {
		return {unicore_sentences()};
	}

	if (name == "ashtech") {
		Bytes configured{0x01};
		append(configured, ashtech_epoch());
		Bytes fresh{0x00};
		append(fresh, ashtech_epoch());
		return {configured, fresh};
	}

	if (name == "erb") {
		return {erb_epoch()};
	}

	if (name == "femtomes") {
		Bytes configured{0x01};
		append(configured, femtomes_epoch());
		Bytes fresh{0x00};
		append(fresh, femtomes_epoch());
		return {configured, fresh};
	}

	if (name == "mtk") {
		Bytes both = mtk_packet(0xD0);
		append(both, mtk_packet(0xD1));
		return {both};
	}

	if (name == "rtcm3") {
		Bytes frames = rtcm(1005, 19);
		// Two stray bytes between frames make the parser search for the next start byte.
		append(frames, Bytes{0x00, 0x55});
		append(frames, rtcm(1077, 300));
		// 1023 is the longest payload the ten-bit length can state.
		append(frames, rtcm(1230, 1023));
		return {frames};
	}

	// An unknown name gives no seeds, so a caller has to check the name or the size before it
	// picks one.
	return {};
}
