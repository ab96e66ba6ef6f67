/*
 * Feeds arbitrary bytes to the GNSS parsers and traps as soon as a result breaks one of the rules
 * checked here. For six targets a Port plays the receiver: it answers the driver's writes during
 * set-up and, after feed(), hands out the input until it is exhausted. Time is simulated and
 * advances through the driver's sleeps and reads, so time-outs pass without real waiting. The
 * unicore and rtcm3 targets push the bytes straight into their parser.
 */
#include "gps_fuzz.h"

#include "../devices/ashtech.h"
#include "../devices/emlid_reach.h"
#include "../devices/femtomes.h"
#include "../devices/mtk.h"
#include "../devices/nmea.h"
#include "../devices/rtcm.h"
#include "../devices/ubx.h"
#include "../devices/unicore.h"

#include <stdio.h>
#include <string.h>

// Grows with decoded results, so a caller can tell whether an input got past the parser's framing.
unsigned gps_fuzz_decodes = 0;

namespace
{

void check(bool condition)
{
	if (!condition) {
		__builtin_trap();
	}
}

// The targets' time: it moves only when a driver waits.
uint64_t g_now_us = 0;

void install_platform()
{
	GPSPlatform p{};
	p.now_us = [] { return g_now_us; };
	p.sleep_us = [](uint32_t us) { g_now_us += us; };
	p.log = [](int, const char *) {};
	gps_platform_install(p);
}

// The length is the low 10 bits of bytes 1 and 2: D3 00 13 declares 19 payload bytes, so the frame
// must have 25 bytes and the CRC covers the first 22. The minimum of 6 comes first, because the
// later reads index from both ends.
void check_rtcm_frame(const uint8_t *frame, int length)
{
	check(length >= 6);
	const int declared = ((frame[1] & 0x03) << 8) | frame[2];
	check(length == declared + 6);
	const uint32_t sent = (static_cast<uint32_t>(frame[length - 3]) << 16) | (static_cast<uint32_t>(frame[length - 2]) << 8)
			      | frame[length - 1];
	check(crc24(frame, static_cast<uint32_t>(length - 3)) == sent);
}

// The receiver's side of the port: answers the driver's set-up as the protocol's stand-in
// decides, then hands out the input in pieces of 1 to 150 bytes.
class Port
{
public:
	using Responder = void (*)(Port &port, const uint8_t *written, int length);

	Port(const uint8_t *data, size_t size, Responder responder) : _data(data), _size(size), _responder(responder) {}

	static int callback(GPSCallbackType type, void *data1, int data2, void *user)
	{
		Port &port = *static_cast<Port *>(user);

		switch (type) {
		case GPSCallbackType::readDeviceData: {
				int timeout_ms;
				// The buffer is used both ways: the driver puts the time-out in its first bytes
				// and the read overwrites it with data, so the value is copied out first.
				memcpy(&timeout_ms, data1, sizeof(timeout_ms));
				return port.read(static_cast<uint8_t *>(data1), data2, timeout_ms);
			}

		case GPSCallbackType::writeDeviceData:
			// Answers are given only during set-up. Once the input is being fed, writes are
			// swallowed, so the parser sees nothing but leftover answers and the input.
			if (port._responder != nullptr && !port._feeding) {
				port._responder(port, static_cast<const uint8_t *>(data1), data2);
			}

			return data2;

		case GPSCallbackType::gotRTCMMessage:
			check_rtcm_frame(static_cast<const uint8_t *>(data1), data2);
			gps_fuzz_decodes++;
			return 0;

		case GPSCallbackType::gotRelativePositionMessage:
			check(data2 == static_cast<int>(sizeof(sensor_gnss_relative_s)));
			return 0;

		default:
			return 0;
		}
	}

	// An answer that doesn't fit whole is dropped, so no frame is cut in the middle.
	void answer(const void *bytes, size_t length)
	{
		if (_answers_len + length <= sizeof(_answers)) {
			memcpy(_answers + _answers_len, bytes, length);
			_answers_len += length;
		}
	}

	/* From now on reads hand out the input. */
	void feed() { _feeding = true; }
	bool exhausted() const { return _feeding && _pos >= _size && _answers_pos >= _answers_len; }

private:
	// Queued answers come first and are never mixed with input in the same read. Before feed(), a
	// port without answers is silent and returns 0.
	int read(uint8_t *buf, int size, int timeout_ms)
	{
		int n = 0;

		while (n < size && _answers_pos < _answers_len) {
			buf[n++] = _answers[_answers_pos++];
		}

		if (_answers_pos >= _answers_len) {
			_answers_pos = 0;
			_answers_len = 0;
		}

		if (n == 0 && _feeding && _pos < _size) {
			// The piece's length comes from the input itself, so a fuzzer explores the splits.
			const size_t piece = 1 + (_data[_pos] % 150);
			const size_t left = _size - _pos;
			n = static_cast<int>(piece < left ? piece : left);
			n = n < size ? n : size;
			memcpy(buf, _data + _pos, static_cast<size_t>(n));
			_pos += static_cast<size_t>(n);
		}

		// Reading takes time: a silent port lets the driver's time-outs pass.
		g_now_us += n > 0 ? 100 : static_cast<uint64_t>(timeout_ms > 0 ? timeout_ms : 1) * 1000;
		return n;
	}

	const uint8_t *_data;
	size_t _size;
	size_t _pos{0};
	Responder _responder;
	bool _feeding{false};
	uint8_t _answers[2048];
	size_t _answers_len{0};
	size_t _answers_pos{0};
};

// Apart from -1, the result is a two-bit set: 1 for a new solution, 2 for satellite information,
// so 3 is the largest valid value.
void check_result(int ret)
{
	check(ret == -1 || (ret >= 0 && ret <= 3));

	if (ret > 0) {
		gps_fuzz_decodes++;
	}
}

void check_satellites(const satellite_info_s &sat)
{
	check(sat.count <= GPS_SAT_INFO_MAX);
}

// Receives until the input is used up (and a little beyond, for the time-outs).
template<typename Driver>
void receive_all(Driver &driver, Port &port, const satellite_info_s *sat)
{
	port.feed();

	// The cap ends the loop even if a driver stops reading and the input never runs out.
	for (int i = 0; i < 100000 && !port.exhausted(); i++) {
		check_result(driver.receive(50));

		if (sat != nullptr) {
			check_satellites(*sat);
		}
	}

	check_result(driver.receive(50));
}

// ---- u-blox ----

void answer_ubx(Port &port, uint8_t cls, uint8_t id, const uint8_t *payload, uint16_t length)
{
	uint8_t f[6 + 128 + 2] = {0xB5, 0x62, cls, id, static_cast<uint8_t>(length & 0xFF), static_cast<uint8_t>(length >> 8)};
	memcpy(f + 6, payload, length);
	uint8_t a = 0;
	uint8_t b = 0;

	for (size_t i = 2; i < 6u + length; i++) {
		a = static_cast<uint8_t>(a + f[i]);
		b = static_cast<uint8_t>(b + a);
	}

	f[6 + length] = a;
	f[7 + length] = b;
	port.answer(f, 8u + length);
}

// Acknowledges every CFG message and answers the identity poll as a ZED-F9P.
void ubx_responder(Port &port, const uint8_t *w, int length)
{
	// Only a write that starts with a whole header is answered; payload or checksum bytes sent in
	// a write of their own are ignored.
	if (length < 6 || w[0] != 0xB5 || w[1] != 0x62) {
		return;
	}

	if (w[2] == 0x06) {
		const uint8_t ack[2] = {w[2], w[3]};
		answer_ubx(port, 0x05, 0x01, ack, 2);

	} else if (w[2] == 0x0A && w[3] == 0x04) {
		uint8_t ver[40 + 2 * 30] {};
		memcpy(ver, "EXT CORE 1.00", 13);
		memcpy(ver + 30, "00190000", 8);
		memcpy(ver + 40, "FWVER=HPG 1.32", 14);
		memcpy(ver + 70, "MOD=ZED-F9P", 11);
		answer_ubx(port, 0x0A, 0x04, ver, sizeof(ver));
	}
}

// ---- Ashtech ----

void nmea_answer(Port &port, const char *body)
{
	uint8_t cs = 0;

	for (const char *c = body; *c != '\0'; c++) {
		cs ^= static_cast<uint8_t>(*c);
	}

	char s[96];
	const int n = snprintf(s, sizeof(s), "$%s*%02X\r\n", body, cs);
	port.answer(s, static_cast<size_t>(n));
}

bool starts(const uint8_t *w, int length, const char *prefix)
{
	const size_t n = strlen(prefix);
	return static_cast<size_t>(length) >= n && memcmp(w, prefix, n) == 0;
}

void ashtech_responder(Port &port, const uint8_t *w, int length)
{
	if (starts(w, length, "$PASHQ,PRT\r\n")) {
		nmea_answer(port, "PASHR,PRT,A,9");

	} else if (starts(w, length, "$PASHQ,RID\r\n")) {
		nmea_answer(port, "PASHR,RID,MB2,30,00,NP00,AB02,BA12");

	} else if (starts(w, length, "$PASHS,")) {
		nmea_answer(port, "PASHR,ACK");
	}
}

// ---- Femtomes ----

void femtomes_responder(Port &port, const uint8_t *w, int length)
{
	const char *reply = starts(w, length, "UNLOGALL") ? "<UNLOGALL OK\r\n"
			    : starts(w, length, "VERSION") ? "<VERSION OK\r\n" : starts(w, length, "LOG") ? "<LOG OK\r\n" : nullptr;

	if (reply != nullptr) {
		port.answer(reply, strlen(reply));
	}
}

constexpr GPSHelper::GPSConfig kConfig{GPSHelper::OutputMode::GPSAndRTCM, GPSHelper::RECEIVER_DEFAULTS,
				       GPSHelper::ALL_DISABLED, false};
constexpr GPSHelper::GPSConfig kGpsOnly{GPSHelper::OutputMode::GPS, GPSHelper::RECEIVER_DEFAULTS,
					GPSHelper::ALL_DISABLED, false};

// A first byte of 0x01 asks for set-up before the input. It also stays in the input, where it
// makes the first piece at most 1 + 1 = 2 bytes long.
bool set_up_first(const uint8_t *data, size_t size)
{
	return size > 0 && data[0] == 0x01;
}

} // namespace

int gps_fuzz_ubx(const uint8_t *data, size_t size)
{
	install_platform();
	Port port(data, size, ubx_responder);
	sensor_gps_s gps{};
	satellite_info_s sat{};
	// The rover mode also lets relative positions set the heading.
	GPSDriverUBX driver(GPSHelper::Interface::UART, Port::callback, &port, &gps, &sat, 7, 0.f, 230400,
			    size > 1 && (data[1] & 1) ? GPSDriverUBX::UBXMode::RoverWithMovingBase : GPSDriverUBX::UBXMode::Normal);

	if (set_up_first(data, size)) {
		unsigned baud = 115200;
		check(driver.configure(baud, kConfig) == 0);
	}

	receive_all(driver, port, &sat);
	return 0;
}

int gps_fuzz_nmea(const uint8_t *data, size_t size)
{
	install_platform();
	Port port(data, size, nullptr);
	sensor_gps_s gps{};
	satellite_info_s sat{};
	GPSDriverNMEA driver(Port::callback, &port, &gps, &sat, 0.1f);

	if (set_up_first(data, size)) {
		unsigned baud = 9600;
		check(driver.configure(baud, kConfig) == 0); // with an RTCM splitter
	}

	receive_all(driver, port, &sat);
	return 0;
}

int gps_fuzz_unicore(const uint8_t *data, size_t size)
{
	UnicoreParser parser;

	for (size_t i = 0; i < size; i++) {
		const UnicoreParser::Result r = parser.parseChar(static_cast<char>(data[i]));
		check(static_cast<int>(r) <= static_cast<int>(UnicoreParser::Result::UnknownSentence));

		if (r == UnicoreParser::Result::GotHeading || r == UnicoreParser::Result::GotAgrica) {
			gps_fuzz_decodes++;
		}
	}

	return 0;
}

int gps_fuzz_ashtech(const uint8_t *data, size_t size)
{
	install_platform();
	Port port(data, size, ashtech_responder);
	sensor_gps_s gps{};
	satellite_info_s sat{};
	GPSDriverAshtech driver(Port::callback, &port, &gps, &sat, 0.1f);

	if (set_up_first(data, size)) {
		unsigned baud = 115200;
		check(driver.configure(baud, kConfig) == 0);
	}

	receive_all(driver, port, &sat);
	return 0;
}

int gps_fuzz_erb(const uint8_t *data, size_t size)
{
	install_platform();
	Port port(data, size, nullptr);
	sensor_gps_s gps{};
	GPSDriverEmlidReach driver(Port::callback, &port, &gps);
	receive_all(driver, port, nullptr);
	return 0;
}

int gps_fuzz_femtomes(const uint8_t *data, size_t size)
{
	install_platform();
	Port port(data, size, femtomes_responder);
	sensor_gps_s gps{};
	satellite_info_s sat{};
	GPSDriverFemto driver(Port::callback, &port, &gps, &sat, 0.1f);

	if (set_up_first(data, size)) {
		unsigned baud = 115200;
		check(driver.configure(baud, kGpsOnly) == 0);
	}

	receive_all(driver, port, &sat);
	return 0;
}

int gps_fuzz_mtk(const uint8_t *data, size_t size)
{
	install_platform();
	Port port(data, size, nullptr);
	sensor_gps_s gps{};
	GPSDriverMTK driver(Port::callback, &port, &gps);
	receive_all(driver, port, nullptr);
	return 0;
}

int gps_fuzz_rtcm3(const uint8_t *data, size_t size)
{
	RTCMParsing parser;

	for (size_t i = 0; i < size; i++) {
		if (parser.addByte(data[i])) {
			// 1029 is the longest frame: 3 header bytes, 1023 of payload and 3 of CRC. The reset
			// comes last, after the frame has been checked and counted.
			check(parser.messageLength() <= 1029);
			check_rtcm_frame(parser.message(), parser.messageLength());
			gps_fuzz_decodes++;
			parser.reset();
		}
	}

	return 0;
}

int (*gps_fuzz_target(const std::string &name))(const uint8_t *data, size_t size)
{
	static const struct {
		const char *name;
		int (*target)(const uint8_t *, size_t);
	} targets[] = {
		{"ubx", gps_fuzz_ubx}, {"nmea", gps_fuzz_nmea}, {"unicore", gps_fuzz_unicore}, {"ashtech", gps_fuzz_ashtech},
		{"erb", gps_fuzz_erb}, {"femtomes", gps_fuzz_femtomes}, {"mtk", gps_fuzz_mtk}, {"rtcm3", gps_fuzz_rtcm3},
	};

	for (const auto &t : targets) {
		if (name == t.name) {
			return t.target;
		}
	}

	return nullptr;
}
