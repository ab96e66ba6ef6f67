/*
 * DShot outputs against the output timer models: set-up, burst buffers, arming, and the
 * bidirectional read-back with an ESC answering through the capture model.
 */
#include "io_timer_fixture.h"

#include <drivers/drv_dshot.h>
#include <support/stdout_capture.h>
#include <support/timer_outputs.h>
#include <vyr/dma.h>

#include <errno.h>
#include <string>
#include <vector>

namespace
{

using DshotTest = IoTimerFixture;

// The 16-bit frames of a timer's burst, one per column (timer channel - lowest channel), read
// back from the compare values: 14 counts for a one, 7 for a zero.
struct Burst {
	// Rows of interleaved compare values, one row per frame bit and one word per column in each
	// row.
	const uint32_t *words = nullptr;
	uint32_t count = 0;

	// Bits go out most significant first. With 2 columns, column 1 is read from words 1, 3, 5 and
	// so on up to 31. A word that is neither 14 nor 7 fails the test but is still shifted in as a
	// zero.
	uint16_t frame(unsigned column, unsigned columns) const
	{
		uint16_t packet = 0;

		for (unsigned k = 0; k < 16; k++) {
			const uint32_t w = words[k * columns + column];
			EXPECT_TRUE(w == 14 || w == 7) << "bit " << k << " is " << w;
			packet = static_cast<uint16_t>(packet << 1 | (w == 14 ? 1 : 0));
		}

		// A 17th row of zeros follows the 16 bits: words 32 and 33 for a timer with two columns.
		EXPECT_EQ(words[16 * columns + column], 0u) << "the line idles after the frame";
		return packet;
	}
};

// A lookup that fails is recorded without ending the test, and `words` may then still be null, so
// check it before calling frame() where a missing burst is possible.
Burst burst_of(uint32_t base)
{
	Burst b;
	EXPECT_EQ(vyr_tim_model_burst(base, &b.words, &b.count), 0);
	return b;
}

TEST_F(DshotTest, InitSetsUpTheOutputsOfTimersWithDshotDma)
{
	struct Case {
		const char *name;
		uint32_t mask;
		bool bidirectional;
		int expected;
	};
	const Case cases[] = {
		{"all outputs: TIM15 (outputs 10-11) has no DShot DMA", 0xfff, false, 0x3ff},
		{"outputs of two timers", 0x03f, false, 0x03f},
		{"bidirectional with outputs on timers 0 and 2: timer 0 only", 0x03f, true, 0x003},
		{"bidirectional, timer 1 only: nothing", 0x3c0, true, 0},
		{"bits beyond the outputs are ignored", 0xf001, false, 0x001},
		{"no outputs", 0, false, 0},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// Each case needs a fresh driver and fresh models: the modes and the stream count checked
		// below would otherwise include what the case before set up.
		reset();
		EXPECT_EQ(up_dshot_init(c.mask, 600000, c.bidirectional), c.expected);
		const io_timer_channel_mode_t mode = c.bidirectional ? IOTimerChanMode_DshotInverted : IOTimerChanMode_Dshot;
		EXPECT_EQ(io_timer_get_mode_channels(mode), static_cast<uint32_t>(c.expected));

		for (unsigned o = 0; o < MAX_TIMER_IO_CHANNELS; o++) {
			EXPECT_EQ(up_bdshot_channel_status(static_cast<uint8_t>(o)), (c.expected >> o) & 1) << "output " << o;
		}

		// A stream is held per timer for plain DShot; bidirectional DShot takes one per frame.
		unsigned timers = 0;

		// Timers are counted from the expected outputs, not from the requested mask. For 0xfff
		// that gives three, as TIM15 is left without a stream.
		for (unsigned t = 0; t < MAX_IO_TIMERS; t++) {
			timers += (static_cast<uint32_t>(c.expected) & io_timer_get_group(t)) ? 1 : 0;
		}

		EXPECT_EQ(vyr_dma_model_allocated(), c.bidirectional ? 0u : timers);
	}

	// The mask is valid here, so the error can only come from the rate; an empty mask gives 0
	// instead, as in the last case above.
	EXPECT_EQ(up_dshot_init(0x3, 0, false), -EINVAL) << "no bit rate";
}

TEST_F(DshotTest, FramesGoOutAsOneBurstPerTimer)
{
	ASSERT_EQ(up_dshot_init(0xfff, 600000, false), 0x3ff);
	ASSERT_EQ(up_dshot_arm(true), 0);

	struct Frame {
		unsigned output;
		uint16_t throttle;
		bool telemetry;
		uint16_t packet;
	};
	// Entry i must belong to output i, because the checks below index this table by output number.
	const Frame frames[] = {
		{0, 0, false, 0x0000},      // motor stop
		{1, 5, false, 0x00aa},
		{2, 1046, false, 0x82c6},
		{3, 2047, false, 0xffee},
		{4, 12, true, 0x0198},      // command: save settings
		{5, 48, false, 0x0606},
		{6, 7, true, 0x00ff},       // command: spin direction
		{7, 1046, false, 0x82c6},
		{8, 3000, false, 0xffee},   // limited to full throttle
		{9, 100, false, 0x0c84},
	};

	for (const Frame &f : frames) {
		dshot_motor_data_set(f.output, f.throttle, f.telemetry);
	}

	dshot_motor_data_set(10, 1000, false); // TIM15: not a DShot output, nothing happens
	// The trigger comes after the values of all outputs are set, since one burst carries the
	// frames of a whole timer.
	up_dshot_trigger();

	struct TimerCase {
		const char *name;
		uint32_t base;
		unsigned columns;
		uint32_t first_compare;
		unsigned first_output;
	};
	// The outputs do not follow the order of the timers: TIM5 has outputs 2-5 and TIM4 has 6-9,
	// hence the explicit first output.
	const TimerCase timers[] = {
		{"TIM3, channels 3-4", VYR_TIM3_BASE, 2, VYR_TIM_CCR3, 0},
		{"TIM4, channels 1-4", VYR_TIM4_BASE, 4, VYR_TIM_CCR1, 6},
		{"TIM5, channels 1-4", VYR_TIM5_BASE, 4, VYR_TIM_CCR1, 2},
	};
	// Start and end address of each burst, the end exclusive, kept for the overlap check after the
	// loop.
	std::vector<std::pair<uintptr_t, uintptr_t>> slices;

	for (const TimerCase &t : timers) {
		SCOPED_TRACE(t.name);
		const Burst b = burst_of(t.base);
		ASSERT_NE(b.words, nullptr);
		// 16 bit rows plus the idle row: 34 words for TIM3, 68 each for TIM4 and TIM5.
		EXPECT_EQ(b.count, 17 * t.columns);
		EXPECT_EQ(reinterpret_cast<uintptr_t>(b.words) % 32, 0u) << "slices start on a cache line";
		slices.emplace_back(reinterpret_cast<uintptr_t>(b.words), reinterpret_cast<uintptr_t>(b.words + b.count));

		for (unsigned column = 0; column < t.columns; column++) {
			const Frame &f = frames[t.first_output + column];
			EXPECT_EQ(b.frame(column, t.columns), f.packet) << "output " << f.output;
		}

		const vyr_tim_view v = view(t.base);
		EXPECT_EQ(v.arr, 20u);
		// The division gives 20, and the prescaler register holds the divisor minus one.
		EXPECT_EQ(v.psc, 19u) << "240 MHz / 600 kbit/s / 20 counts per bit";
		EXPECT_EQ(v.burst_offset, t.first_compare);
		EXPECT_EQ(v.burst_length, t.columns);
		EXPECT_TRUE(v.update_dma);
		EXPECT_TRUE(v.running);

		for (unsigned column = 0; column < t.columns; column++) {
			// The compare registers are 4 bytes apart, so the offset from CCR1 becomes a channel
			// index: TIM3 starts at CCR3, 8 bytes on, and its columns 0 and 1 are ch[2] and ch[3].
			EXPECT_EQ(v.ch[column + (t.first_compare - VYR_TIM_CCR1) / 4].ocm, VYR_TIM_OCM_PWM1);
			EXPECT_TRUE(v.ch[column + (t.first_compare - VYR_TIM_CCR1) / 4].driving);
		}
	}

	for (size_t i = 0; i < slices.size(); i++) {
		for (size_t j = i + 1; j < slices.size(); j++) {
			// Slices may touch, as the ends are exclusive, but must not share a word: one timer's
			// frame would then overwrite another's.
			EXPECT_TRUE(slices[i].second <= slices[j].first || slices[j].second <= slices[i].first)
					<< "slices " << i << " and " << j << " overlap";
		}
	}

	const uint32_t *words = nullptr;
	uint32_t count = 0;
	// Output 10 was given a value above, yet its timer has no burst.
	EXPECT_EQ(vyr_tim_model_burst(VYR_TIM15_BASE, &words, &count), -ENODATA);

	// The next frame reuses the same stream.
	dshot_motor_data_set(1, 0, false);
	up_dshot_trigger();
	EXPECT_EQ(burst_of(VYR_TIM3_BASE).frame(1, 2), 0x0000);
	// Still one stream for each of the three timers, so the second trigger took no further one.
	EXPECT_EQ(vyr_dma_model_allocated(), 3u);

	// Disarmed, every DShot output stops driving its pin.
	ASSERT_EQ(up_dshot_arm(false), 0);

	for (unsigned o = 0; o < 10; o++) {
		EXPECT_FALSE(channel_view(o).enabled) << "output " << o;
	}
}

TEST_F(DshotTest, BitRateSetsTheTimerPrescaler)
{
	struct Case {
		unsigned rate;
		uint32_t psc;
	};
	// The prescaler is 240 MHz / rate / 20 - 1. For 150000 that is 80 - 1 = 79, for 1200000 it is
	// 10 - 1 = 9.
	const Case cases[] = {{150000, 79}, {300000, 39}, {600000, 19}, {1200000, 9}};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.rate);
		reset();
		// Mask 0x3c is outputs 2-5, which are the four channels of TIM5.
		ASSERT_EQ(up_dshot_init(0x3c, c.rate, false), 0x3c);
		up_dshot_trigger();
		EXPECT_EQ(view(VYR_TIM5_BASE).psc, c.psc);
		EXPECT_NEAR(view(VYR_TIM5_BASE).count_hz, 20.0 * c.rate, 1e-6) << "20 counts per bit, exact";
	}
}

TEST_F(DshotTest, TimerWithoutItsDmaStreamIsNotSetUp)
{
	// The refusal has to be armed before the set-up. It hits the first stream asked for, which is
	// timer 0's, and the later request for timer 1 succeeds.
	vyr_dma_model_fail_next_allocs(1);
	vyr_test::StdoutCapture out;
	// 0x3c3 asks for outputs 0-1 on timer 0 and 6-9 on timer 1. Only the first two drop out, so
	// one missing stream does not stop the other timer.
	EXPECT_EQ(up_dshot_init(0x3c3, 600000, false), 0x3c0) << "timer 0 got no stream";
	const std::string text = out.text();
	EXPECT_NE(text.find("WARN  [dshot] Failed to allocate Timer 0 DMA UP\n"), std::string::npos) << text;
	EXPECT_NE(text.find("INFO  [dshot] Allocated DMA UP Timer Index 1\n"), std::string::npos) << text;
	EXPECT_EQ(io_timer_get_channel_mode(0), IOTimerChanMode_NotUsed);
}

// The answer an ESC gives: captured counts of its edges (see dshot_frame_test.cpp).
std::vector<uint16_t> esc_answer(uint16_t value)
{
	return vyr_test::bdshot_esc_answer(value);
}

class BidirectionalDshotTest : public IoTimerFixture
{
protected:
	void SetUp() override
	{
		// The base fixture has to be ready before the driver is initialised on it. If the
		// assertion below fails, googletest does not run the test body.
		IoTimerFixture::SetUp();
		ASSERT_EQ(up_dshot_init(0x003, 600000, true), 0x003);
	}

	// One frame with an answer on the output whose turn it is (timer 0 channel 3 or 4).
	void frame_with_answer(unsigned timer_channel, const std::vector<uint16_t> &answer)
	{
		up_dshot_trigger();
		// The end of the burst is what turns the channel round to capture, so the reply can only
		// be fed in after this call. A failed assertion here leaves this helper, not the calling
		// test.
		ASSERT_EQ(vyr_dma_model_complete(VYR_DMAMUX1_TIM3_UP), 0) << "the frame's burst went out";

		const vyr_tim_view v = view(VYR_TIM3_BASE);
		EXPECT_EQ(v.ch[timer_channel - 1].ccs, 1) << "listening on its own pin";
		EXPECT_TRUE(v.ch[timer_channel - 1].dma_enabled);
		EXPECT_TRUE(v.ch[timer_channel - 1].polarity && v.ch[timer_channel - 1].npolarity) << "both edges";
		// 240 MHz / (750000 * 20) = 16, less one. The answer's bit rate is 5/4 of the frame's 600
		// kbit/s.
		EXPECT_EQ(v.psc, 15u) << "20 counts per answer bit at 750 kbit/s";
		EXPECT_TRUE(v.running);

		// An empty answer stands for a silent ESC. The clock still advances below, so the read
		// ends by time alone.
		if (!answer.empty()) {
			ASSERT_EQ(vyr_tim_model_esc_reply(VYR_TIM3_BASE, timer_channel, answer.data(), answer.size()), 0);
		}

		// The answer is decoded 16000000 / 600000 + 40 = 66 µs after the frame.
		vyr_test_clock_advance(65);
		// The division is an integer one, 26 + 40 = 66, so the channel must still listen at 65 µs
		// and be back to sending one microsecond later.
		EXPECT_EQ(view(VYR_TIM3_BASE).ch[timer_channel - 1].ccs, 1) << "still listening";
		vyr_test_clock_advance(1);
		EXPECT_EQ(view(VYR_TIM3_BASE).ch[timer_channel - 1].ccs, 0) << "back to sending";
	}
};

TEST_F(BidirectionalDshotTest, FramesAreInvertedAndTheLineIdlesHigh)
{
	dshot_motor_data_set(0, 0, false);
	dshot_motor_data_set(1, 5, false);
	up_dshot_trigger();

	const Burst b = burst_of(VYR_TIM3_BASE);
	EXPECT_EQ(b.count, 34u);
	EXPECT_EQ(b.frame(0, 2), 0x000f) << "motor stop with the inverted checksum";
	// 5 << 5 is 0x0a0, its checksum is 0xa, and inverted that is 0x5.
	EXPECT_EQ(b.frame(1, 2), 0x00a5);

	const vyr_tim_view v = view(VYR_TIM3_BASE);
	// PWM2 is the opposite of PWM1: the same compare values 14 and 7 give the inverted waveform on
	// the line.
	EXPECT_EQ(v.ch[2].ocm, VYR_TIM_OCM_PWM2);
	EXPECT_EQ(v.ch[3].ocm, VYR_TIM_OCM_PWM2);
	EXPECT_TRUE(v.ch[2].driving);
	EXPECT_EQ(vyr_dma_model_allocated(), 1u) << "the stream of this frame";
}

TEST_F(BidirectionalDshotTest, AnswersOfEachOutputInTurnGiveTheirErpm)
{
	struct Case {
		const char *name;
		unsigned output;
		std::vector<uint16_t> answer;
		uint32_t erpm;
	};
	// The outputs must alternate, starting with 0, because one output is listened to per frame.
	// 0x3f47 holds 500 with a shift of 1, so the period is 1000 and the speed 600000 / 1000 = 600.
	const Case cases[] = {
		{"output 0: period 100", 0, esc_answer(0x064d), 6000},
		{"output 1: period 1000", 1, esc_answer(0x3f47), 600},
		{"output 0: stopped motor", 0, esc_answer(0xfff0), 0},
		{"output 1: period 9", 1, esc_answer(0x0096), 66667},
	};

	EXPECT_EQ(up_bdshot_num_erpm_ready(), 0);

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		frame_with_answer(timer_io_channels[c.output].timer_channel, c.answer);
		EXPECT_EQ(up_bdshot_num_erpm_ready(), 1);
		// A start value that no case expects, so the 0 of the stopped motor must really have been
		// written.
		uint32_t erpm = 99;
		ASSERT_EQ(up_bdshot_get_erpm(static_cast<uint8_t>(c.output), &erpm), 0);
		EXPECT_EQ(erpm, c.erpm);
		// Reading the speed uses up the ready state, which lets the next round expect exactly 1
		// again.
		EXPECT_EQ(up_bdshot_num_erpm_ready(), 0) << "read";

		// Both outputs send again: inverted DShot, enabled, pins on the timer.
		for (unsigned o = 0; o < 2; o++) {
			EXPECT_EQ(io_timer_get_channel_mode(o), IOTimerChanMode_DshotInverted);
			EXPECT_TRUE(channel_view(o).driving);
			EXPECT_EQ(channel_view(o).ocm, VYR_TIM_OCM_PWM2);
		}
	}

	uint32_t erpm = 0;
	EXPECT_EQ(up_bdshot_get_erpm(2, &erpm), -1) << "output 2 is no DShot output";
	EXPECT_EQ(vyr_dma_model_allocated(), 1u) << "only the last capture's stream, freed by the next frame";

	vyr_test::StdoutCapture out;
	up_bdshot_status();
	// Channels are printed from 0, so timer channels 3 and 4 appear as 2 and 3. Four frames in
	// turn make two good reads each, the stopped motor included.
	EXPECT_EQ(out.text(),
		  "INFO  [dshot] dshot driver stats:\n"
		  "INFO  [dshot] Bidirectional DShot enabled\n"
		  "INFO  [dshot] Timer 0, Channel 2: read 2, failed nibble 0, failed CRC 0, invalid/zero 0\n"
		  "INFO  [dshot] Timer 0, Channel 3: read 2, failed nibble 0, failed CRC 0, invalid/zero 0\n");
}

TEST_F(BidirectionalDshotTest, CorruptAnswersAreCountedAndGiveNoSpeed)
{
	std::vector<uint16_t> bad_code = esc_answer(0x064d);
	// Three counts are left: the unused one, the first edge and one more. The single run decodes
	// to one bit with zeros after it, so the lowest 5-bit group is 0, which is no code.
	bad_code.resize(3); // the line stays low after one bit

	struct Case {
		const char *name;
		std::vector<uint16_t> answer;
	};
	const Case cases[] = {
		{"no answer", {}},                          // output 0: invalid/zero
		{"wrong checksum", esc_answer(0x064c)},     // output 1: failed CRC
		{"a run that is no code", bad_code},        // output 0: failed nibble
		{"zero period", esc_answer(0x000f)},        // output 1: invalid/zero
	};

	// A good answer first, so that a failed read visibly replaces it.
	frame_with_answer(3, esc_answer(0x064d));
	frame_with_answer(4, esc_answer(0x064d));

	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		SCOPED_TRACE(cases[i].name);
		// Follows the turn of the outputs: the two good answers above used one turn each, so
		// output 0 is next.
		const unsigned output = i % 2;
		frame_with_answer(timer_io_channels[output].timer_channel, cases[i].answer);
		uint32_t erpm = 99;
		// The call succeeds even after a failed read; the failure shows as speed 0 in place of the
		// earlier 6000 and in the counters below.
		ASSERT_EQ(up_bdshot_get_erpm(static_cast<uint8_t>(output), &erpm), 0);
		EXPECT_EQ(erpm, 0u);
	}

	vyr_test::StdoutCapture out;
	up_bdshot_status();
	const std::string text = out.text();
	// Output 0 had the good answer, the silence and the bad code. A missing answer and a zero
	// period share the last counter.
	EXPECT_NE(text.find("Timer 0, Channel 2: read 1, failed nibble 1, failed CRC 0, invalid/zero 1\n"), std::string::npos)
			<< text;
	EXPECT_NE(text.find("Timer 0, Channel 3: read 1, failed nibble 0, failed CRC 1, invalid/zero 1\n"), std::string::npos)
			<< text;
}

TEST_F(BidirectionalDshotTest, NextFrameWaitsForTheAnswer)
{
	up_dshot_trigger();
	// From here the driver listens on channel 3, output 0, whose turn comes first.
	ASSERT_EQ(vyr_dma_model_complete(VYR_DMAMUX1_TIM3_UP), 0);

	// A trigger while the answer is still due leaves the capture running.
	up_dshot_trigger();
	vyr_dma_view stream{};
	ASSERT_EQ(vyr_dma_model_find(VYR_DMAMUX1_TIM3_CH3, &stream), 0);
	EXPECT_TRUE(stream.running);
	// No stream is held for a burst, so the second trigger sent nothing.
	EXPECT_EQ(vyr_dma_model_find(VYR_DMAMUX1_TIM3_UP, &stream), -ENODATA);

	vyr_test_clock_advance(66);
	up_dshot_trigger();
	ASSERT_EQ(vyr_dma_model_find(VYR_DMAMUX1_TIM3_UP, &stream), 0);
	EXPECT_TRUE(stream.running);
	// The capture's stream was given back before the frame took its own, so the count stays at
	// one.
	EXPECT_EQ(vyr_dma_model_allocated(), 1u);
}

TEST_F(BidirectionalDshotTest, FailedCaptureStreamIsReportedAndSendingGoesOn)
{
	up_dshot_trigger();
	// Armed between trigger and completion so that it hits the capture's stream; the frame already
	// has its own.
	vyr_dma_model_fail_next_allocs(1);
	ASSERT_EQ(vyr_dma_model_complete(VYR_DMAMUX1_TIM3_UP), 0);

	// Without a stream there is nothing to wait for: the output is sending again at once, with no
	// clock advance.
	EXPECT_EQ(io_timer_get_channel_mode(0), IOTimerChanMode_DshotInverted);
	EXPECT_TRUE(channel_view(0).driving);

	vyr_test::StdoutCapture out;
	up_dshot_trigger();
	// The capture of the output began after the failure, so the warning is printed by the next
	// trigger and not when the burst completes.
	EXPECT_EQ(out.text(), "WARN  [dshot] failed to allocate dma for timer 0 channel 2\n");
	EXPECT_EQ(burst_of(VYR_TIM3_BASE).count, 34u) << "the next frame goes out";

	// A stream refused for the frame itself skips that frame.
	ASSERT_EQ(vyr_dma_model_complete(VYR_DMAMUX1_TIM3_UP), 0);
	// The read must be over first: a trigger during it would return without asking for a stream,
	// and the refusal below would not reach the frame.
	vyr_test_clock_advance(66);
	vyr_dma_model_fail_next_allocs(1);
	vyr_test::StdoutCapture out2;
	up_dshot_trigger();
	EXPECT_EQ(out2.text(), "WARN  [dshot] DMA allocation for timer 0 failed\n");
	const uint32_t *words = nullptr;
	uint32_t count = 0;
	// The skipped frame leaves no burst on the timer.
	EXPECT_EQ(vyr_tim_model_burst(VYR_TIM3_BASE, &words, &count), -ENODATA);
}

} // namespace
