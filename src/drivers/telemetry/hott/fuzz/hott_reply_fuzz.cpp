/*
 * The hott_sensors reply fuzz target and its seeds (hott_reply_fuzz.h).
 */
#include "hott_reply_fuzz.h"

#include "../protocol.h"

#include <string.h>

// Counts reports from the fuzz input only; those from the good replies appended afterwards are
// left out.
unsigned hott_reply_fuzz_reports = 0;

namespace
{

void hott_check(bool condition)
{
	if (!condition) {
		__builtin_trap();
	}
}

// Feeds bytes to the parser, reading each complete reply; the reports made.
unsigned feed(hott::ReplyParser &parser, const uint8_t *data, size_t size)
{
	unsigned reports = 0;

	for (size_t i = 0; i < size; i++) {
		if (!parser.add(data[i])) {
			// A reply that reaches the full message size must have been declared complete by
			// add().
			hott_check(parser.size() < hott::MESSAGE_SIZE);
			continue;
		}

		const uint8_t *reply = parser.data();
		const size_t n = parser.size();
		hott_check(n >= 2 && n <= hott::MESSAGE_SIZE && reply[0] == hott::START_BYTE);
		// A reply ends in one of two ways: its second-last byte is the stop byte, with the
		// checksum after it, or the message is full.
		hott_check(reply[n - 2] == hott::STOP_BYTE || n == hott::MESSAGE_SIZE);

		esc_status_s esc{};
		// 7 is a marker: a successful conversion sets the count to 1, and a refused reply must
		// leave it alone.
		esc.esc_count = 7;

		if (hott::gam_to_esc_status(reply, n, 1234, esc)) {
			hott_check(n == hott::MESSAGE_SIZE && reply[1] == hott::GAM_SENSOR_ID);
			hott_check(reply[n - 1] == hott::checksum(reply));
			hott_check(esc.esc_count == 1 && esc.timestamp == 1234 && esc.esc[0].actuator_function == 101);
			// The limits follow from the field widths: a 16-bit 65535 gives 655350 rpm, 6553.5 V
			// or 6553.5 A, and a temperature byte of 0 to 255 less 20 gives -20 to 235.
			hott_check(esc.esc[0].esc_rpm >= 0 && esc.esc[0].esc_rpm <= 655350);
			hott_check(esc.esc[0].esc_voltage >= 0.f && esc.esc[0].esc_voltage <= 6553.5f);
			hott_check(esc.esc[0].esc_current >= 0.f && esc.esc[0].esc_current <= 6553.5f);
			hott_check(esc.esc[0].esc_temperature >= -20.f && esc.esc[0].esc_temperature <= 235.f);
			reports++;

		} else {
			hott_check(esc.esc_count == 7);
		}

		// Reset comes after the last use of reply, which comes from the parser.
		parser.reset();
	}

	return reports;
}

} // namespace

int hott_reply_fuzz(const uint8_t *data, size_t size)
{
	hott::ReplyParser parser;
	hott_reply_fuzz_reports += feed(parser, data, size);

	// Whatever the input left in the parser, a good reply appended ends what it began and then
	// is read whole: one report within two replies.
	const std::vector<uint8_t> good = hott_gam_reply(1200, 160, 25, 45);
	unsigned reports = 0;

	for (int i = 0; i < 2; i++) {
		reports += feed(parser, good.data(), good.size());
	}

	// An empty parser reports both replies; leftover input may spoil the first, so only one is
	// demanded.
	hott_check(reports >= 1);
	return 0;
}

// For example, 1200, 160, 25 and 45 read back as 12000 rpm, 16 V, 2.5 A and 25 degrees; 1200 is
// 0x04B0, so rpm_L is 0xB0 and rpm_H 0x04.
std::vector<uint8_t> hott_gam_reply(uint16_t rpm_tenth, uint16_t voltage_dV, uint16_t current_dA, uint8_t temperature1)
{
	hott::gam_module_msg msg;
	memset(&msg, 0, sizeof(msg));
	msg.start = hott::START_BYTE;
	msg.gam_sensor_id = hott::GAM_SENSOR_ID;
	msg.sensor_text_id = hott::GAM_SENSOR_TEXT_ID;
	msg.rpm_L = static_cast<uint8_t>(rpm_tenth);
	msg.rpm_H = static_cast<uint8_t>(rpm_tenth >> 8);
	msg.main_voltage_L = static_cast<uint8_t>(voltage_dV);
	msg.main_voltage_H = static_cast<uint8_t>(voltage_dV >> 8);
	msg.current_L = static_cast<uint8_t>(current_dA);
	msg.current_H = static_cast<uint8_t>(current_dA >> 8);
	msg.temperature1 = temperature1;
	msg.temperature2 = 20;
	msg.stop = hott::STOP_BYTE;
	std::vector<uint8_t> out(reinterpret_cast<const uint8_t *>(&msg), reinterpret_cast<const uint8_t *>(&msg) + sizeof(msg));
	// The checksum goes in last because it depends on the fields set above.
	out.back() = hott::checksum(out.data());
	return out;
}

std::vector<std::vector<uint8_t>> hott_reply_fuzz_seeds()
{
	std::vector<uint8_t> eam = hott_gam_reply(0, 0, 0, 0);
	eam[1] = hott::EAM_SENSOR_ID;
	// The changed id alters the sum; with it redone, the id is what sets this reply apart from a
	// good GAM one.
	eam.back() = hott::checksum(eam.data());
	const std::vector<uint8_t> gam = hott_gam_reply(1200, 160, 25, 45);
	// Stray bytes, a whole reply, then the first 20 bytes of another, so the input ends inside a
	// message.
	std::vector<uint8_t> noisy = {0x80, 0x8D, 0x00, 0x7D};
	noisy.insert(noisy.end(), gam.begin(), gam.end());
	noisy.insert(noisy.end(), gam.begin(), gam.begin() + 20);
	return {gam, eam, noisy};
}
