/*
 * What the board's timer outputs show in tests of the output drivers, read from the host timer
 * models (vyr/tim_model.h) by output index (0-11, as the drivers count channels): the timer's
 * state, the channel's state, the 16-bit DShot frame of an output in its timer's last burst, and
 * a reset of the timer layer, the DShot state and the models between tests (with no driver
 * running).
 */
#pragma once

#include "../../platforms/nuttx/src/io_timer/io_timer_internal.h"
#include <vyr/tim_model.h>
#include <vyr_arch/io_timer.h>

#include <gtest/gtest.h>

#include <stdint.h>
#include <vector>

namespace vyr_test
{

inline vyr_tim_view output_timer_view(unsigned output)
{
	vyr_tim_view view{};
	EXPECT_EQ(vyr_tim_model_view(io_timers[timer_io_channels[output].timer_index].base, &view), 0);
	return view;
}

inline vyr_tim_channel_view output_channel_view(unsigned output)
{
	return output_timer_view(output).ch[timer_io_channels[output].timer_channel - 1];
}

/* The frame an output's timer burst carries (14 counts for a one, 7 for a zero), or -1 when no
 * burst is set up for the output's timer. */
inline int output_dshot_frame(unsigned output)
{
	const timer_io_channels_t &chan = timer_io_channels[output];
	const uint32_t base = io_timers[chan.timer_index].base;
	const uint32_t *words = nullptr;
	uint32_t count = 0;

	if (vyr_tim_model_burst(base, &words, &count) != 0) {
		return -1;
	}

	const io_timers_channel_mapping_element_t &map = io_timers_channel_mapping.element[chan.timer_index];
	const unsigned columns = map.channel_count_including_gaps;
	const unsigned column = chan.timer_channel - map.lowest_timer_channel;
	int frame = 0;

	for (unsigned k = 0; k < 16 && (k * columns + column) < count; k++) {
		frame = frame << 1 | (words[k * columns + column] == 14 ? 1 : 0);
	}

	return frame;
}

/* The answer a bidirectional ESC gives: the captured counts of its edges (20 counts per answer
 * bit, the first entry unused) for a 16-bit value (12-bit eRPM period field and checksum), GCR
 * coded as the ESC sends it. */
inline std::vector<uint16_t> bdshot_esc_answer(uint16_t value)
{
	static const uint8_t code_of_nibble[16] = {
		0x19, 0x1b, 0x12, 0x13, 0x1d, 0x15, 0x16, 0x17, 0x1a, 0x09, 0x0a, 0x0b, 0x1e, 0x0d, 0x0e, 0x0f,
	};
	uint32_t code = 0;

	for (int nibble = 3; nibble >= 0; nibble--) {
		code = code << 5 | code_of_nibble[(value >> (4 * nibble)) & 0xf];
	}

	const uint16_t start = 600;
	std::vector<uint16_t> counts{100, start};
	int line = 1;

	for (int bit = 0; bit < 20; bit++) {
		if ((code >> (19 - bit)) & 1) {
			line ^= 1;
			counts.push_back(static_cast<uint16_t>(start + 20 * (bit + 1)));
		}
	}

	if (line == 1) {
		counts.push_back(static_cast<uint16_t>(start + 20 * 21));
	}

	return counts;
}

/* Every output free, no timer claimed, no DShot set up, the models at power-on. */
inline void reset_timer_outputs()
{
	dshot_reset_state();
	io_timer_reset_state();
	vyr_tim_model_reset();
}

} // namespace vyr_test
