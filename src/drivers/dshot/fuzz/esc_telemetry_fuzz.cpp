/*
 * Runs one fuzz input through two decoders: the leading bytes go to bdshot_decode, and whatever is
 * left drives a DShotTelemetry over the in-memory serial line. run() sets the clock first, so time
 * starts from the same value for each input. Results are not compared with expected answers; a
 * value outside its allowed range traps, which the fuzzer sees as a crash.
 */
#include "esc_telemetry_fuzz.h"
#include "serial_line.h"

#include "../DShotTelemetry.hpp"

#include <io_timer/dshot_frame.h>
#include <lib/fuzz/stand_ins.h>

#include <string.h>

namespace esc_fuzz
{
namespace
{

// The decoded eRPM of a period of one unit: the most an answer can give.
constexpr uint32_t kMaxErpm = 600000;

void check_answer(const uint8_t *data, size_t size)
{
	uint16_t captures[BDSHOT_CAPTURE_COUNTS] {};
	memcpy(captures, data, size < kCaptureBytes ? size : kCaptureBytes);
	// Starts above kMaxErpm, so a decoder that returns without writing the output trips the range
	// check below.
	uint32_t erpm = 0xdeadbeef;
	const bdshot_result_t result = bdshot_decode(captures, &erpm);

	if (result != BDSHOT_OK && result != BDSHOT_FAIL_ZERO && result != BDSHOT_FAIL_NIBBLE && result != BDSHOT_FAIL_CRC) {
		__builtin_trap();
	}

	if ((result != BDSHOT_OK && erpm != 0) || erpm > kMaxErpm) {
		__builtin_trap();
	}
}

void read_line(const uint8_t *data, size_t size)
{
	if (size == 0) {
		return;
	}

	const int motors = data[0] & 0x0f;
	DShotTelemetry telemetry;

	if (telemetry.init("/dev/ttyS3", (data[0] & 0x10) != 0) != 0) {
		__builtin_trap();
	}

	for (size_t at = 1; at < size;) {
		const uint8_t control = data[at++];
		size_t length = control & 0x0f;

		// The last record may announce more bytes than remain; it is cut to what is there.
		if (length > size - at) {
			length = size - at;
		}

		if (control & 0x10) {
			fuzz_support::advance_time_us(31000);
		}

		if (control & 0x20) {
			const int asked = telemetry.getRequestMotorIndex();

			if (asked < -1 || (motors > 0 && asked >= motors)) {
				__builtin_trap();
			}
		}

		line_put(data + at, length);
		at += length;
		const int motor = telemetry.update(motors);

		if (motor < -2 || (motors > 0 && motor >= motors)) {
			__builtin_trap();
		}

		fuzz_support::advance_time_us(1000);
	}

	// Drops the pointer into the fuzzer's buffer, which the line's globals would otherwise keep
	// after this call.
	line_put(nullptr, 0);
}

} // namespace

int run(const uint8_t *data, size_t size)
{
	fuzz_support::set_time_us(1000000);
	check_answer(data, size);

	if (size > kCaptureBytes) {
		read_line(data + kCaptureBytes, size - kCaptureBytes);
	}

	return 0;
}

} // namespace esc_fuzz
