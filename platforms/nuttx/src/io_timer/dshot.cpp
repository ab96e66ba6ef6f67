/*
 * DShot outputs: frames written into per-timer burst buffers and sent by one DMA burst per timer,
 * and the bidirectional read-back of the ESCs' electrical RPM on timer 0.
 *
 * Burst buffer layout: bit k (most significant first) of an output on timer channel c is word
 * k * n + (c - lowest channel) of its timer's slice, n being the timer's channel count including
 * gaps, so each timer period one burst of n words updates all compare registers of the timer at
 * once; the 17th word of every output stays 0 (the line idles after the frame).
 *
 * Bidirectional read-back, one output of timer 0 per frame in turn: when the frame's burst has
 * gone out (DMA completion, interrupt context) the output's timer channel is switched to capture
 * its ESC's answer by DMA, and a callout shortly after the answer decodes it and puts the
 * outputs back to DShot. Output and capture share the timer's DMA stream, so it is allocated
 * afresh for every frame.
 */
#define MODULE_NAME "dshot"

#include <drivers/drv_dshot.h>
#include <vyr_arch/io_timer.h>

#include "dshot_frame.h"
#include "io_timer_internal.h"

#include <drivers/drv_hrt.h>
#include <lib/perf/perf_counter.h>
#include <vyr/dma.h>
#include <vyr/irq.h>
#include <vyr/tim.h>
#include <vyr_common/atomic.h>
#include <vyr_common/log.h>

#include <errno.h>
#include <string.h>

namespace
{
constexpr unsigned kFrameWords = 17;            // 16 bits and the idle word
constexpr unsigned kChannelBytes = kFrameWords * 4;
constexpr unsigned kBurstBufferBytes = 1152;
constexpr unsigned kCacheLine = 32;
constexpr unsigned kBidirectionalTimer = 0;     // the only timer that reads answers back
// The answer starts about 30 µs after the frame and lasts 21 bits at 5/4 of the bit rate:
// decoding waits 16 frame bit times plus 40 µs.
constexpr uint32_t kCaptureWaitBits = 16000000;
constexpr uint32_t kCaptureWaitExtraUs = 40;

struct timer_config_t {
	vyr_dma_handle_t dma_handle;
	bool enabled;
	bool enabled_channels[4];
	bool initialized;
	bool initialized_channels[4];
	bool bidirectional;
	uint8_t capture_channel_index;
	uint8_t timer_index;
};

alignas(kCacheLine) uint32_t dshot_burst_buffer_array[kBurstBufferBytes / 4];
uint32_t *dshot_burst_buffer[MAX_IO_TIMERS];
unsigned dshot_burst_words[MAX_IO_TIMERS];
alignas(kCacheLine) uint16_t dshot_capture_buffer[4][BDSHOT_CAPTURE_COUNTS];

timer_config_t timer_configs[MAX_IO_TIMERS];

vyr::atomic<uint32_t> dshot_output_erpm[MAX_TIMER_IO_CHANNELS];
vyr::atomic<bool> dshot_output_ready[MAX_TIMER_IO_CHANNELS];

uint32_t read_ok[4];
uint32_t read_fail_nibble[4];
uint32_t read_fail_crc[4];
uint32_t read_fail_zero[4];

unsigned dshot_pwm_freq = 0;
bool bidirectional_dshot_enabled = false;
perf_counter_t callback_perf = nullptr;

hrt_call capture_call{};
vyr::atomic<bool> capture_in_progress{false};
unsigned capture_timer_channel = 0;     // timer channel index (0-3) being captured
// A stream allocation that failed in the DMA handler, reported from the next trigger (the log
// cannot be written from an interrupt handler): timer channel index, or -1.
vyr::atomic<int> capture_alloc_failed{-1};

io_timer_channel_mode_t dshot_mode()
{
	return bidirectional_dshot_enabled ? IOTimerChanMode_DshotInverted : IOTimerChanMode_Dshot;
}

uint32_t channels_including_gaps(unsigned timer)
{
	return io_timers_channel_mapping.element[timer].channel_count_including_gaps;
}

unsigned timer_channel_index(unsigned output)
{
	return timer_io_channels[output].timer_channel - 1u;
}

int output_of(unsigned timer, unsigned channel_index)
{
	for (unsigned o = 0; o < MAX_TIMER_IO_CHANNELS; o++) {
		if (timer_io_channels[o].timer_index == timer && timer_channel_index(o) == channel_index) {
			return static_cast<int>(o);
		}
	}

	return -1;
}

bool output_initialized(unsigned output)
{
	return output < MAX_TIMER_IO_CHANNELS &&
	       timer_configs[timer_io_channels[output].timer_index].initialized_channels[timer_channel_index(output)];
}

uint32_t initialized_outputs(unsigned timer)
{
	uint32_t mask = 0;

	for (unsigned o = 0; o < MAX_TIMER_IO_CHANNELS; o++) {
		if (timer_io_channels[o].timer_index == timer && output_initialized(o)) {
			mask |= 1u << o;
		}
	}

	return mask;
}

void free_stream(timer_config_t &config)
{
	if (config.dma_handle != nullptr) {
		vyr_dma_stop(config.dma_handle);
		vyr_dma_free(config.dma_handle);
		config.dma_handle = nullptr;
	}
}

unsigned next_capture_channel(const timer_config_t &config, unsigned from)
{
	for (unsigned step = 1; step <= 4; step++) {
		const unsigned index = (from + step) % 4;

		if (config.initialized_channels[index]) {
			return index;
		}
	}

	return from;
}

// Puts every set-up output of the timer back to inverted DShot and enables them.
void restore_dshot_outputs(unsigned timer)
{
	(void)io_timer_unallocate_timer(timer);
	const uint32_t outputs = initialized_outputs(timer);

	for (unsigned o = 0; o < MAX_TIMER_IO_CHANNELS; o++) {
		if (outputs & (1u << o)) {
			(void)io_timer_unallocate_channel(o);
			(void)io_timer_channel_init(o, IOTimerChanMode_DshotInverted, nullptr, nullptr);
		}
	}

	(void)io_timer_set_enable(true, IOTimerChanMode_DshotInverted, static_cast<io_timer_channel_allocation_t>(outputs));
}

// Callout after the answer: decode and go back to sending frames.
void capture_complete_callback(void *arg)
{
	perf_begin(callback_perf);
	const unsigned timer = static_cast<unsigned>(reinterpret_cast<uintptr_t>(arg));
	timer_config_t &config = timer_configs[timer];
	const unsigned index = capture_timer_channel;

	(void)io_timer_unallocate_timer(timer);

	if (config.dma_handle != nullptr) {
		vyr_dma_stop(config.dma_handle);
	}

	restore_dshot_outputs(timer);

	vyr_dcache_invalidate(dshot_capture_buffer[index], sizeof(dshot_capture_buffer[index]));
	uint32_t erpm = 0;

	switch (bdshot_decode(dshot_capture_buffer[index], &erpm)) {
	case BDSHOT_OK: read_ok[index]++; break;
	case BDSHOT_FAIL_ZERO: read_fail_zero[index]++; break;
	case BDSHOT_FAIL_NIBBLE: read_fail_nibble[index]++; break;
	case BDSHOT_FAIL_CRC: read_fail_crc[index]++; break;
	}

	const int output = output_of(timer, index);

	if (output >= 0) {
		dshot_output_erpm[output].store(erpm);
		dshot_output_ready[output].store(true);
	}

	capture_in_progress.store(false);
	perf_end(callback_perf);
}

// DMA completion of a bidirectional frame: listen for the answer of the next output in turn.
void dma_burst_finished_callback(vyr_dma_handle_t handle, uint8_t status, void *arg)
{
	const unsigned timer = static_cast<unsigned>(reinterpret_cast<uintptr_t>(arg));
	timer_config_t &config = timer_configs[timer];

	free_stream(config);
	io_timer_update_dma_req(timer, false);
	(void)io_timer_unallocate_timer(timer);
	memset(dshot_capture_buffer, 0, sizeof(dshot_capture_buffer));

	const unsigned index = config.capture_channel_index;
	const int output = output_of(timer, index);
	config.capture_channel_index = static_cast<uint8_t>(next_capture_channel(config, index));

	const unsigned request = io_timers[timer].dshot.capture_request[index];
	config.dma_handle = request != 0 && output >= 0 ? vyr_dma_alloc(io_timers[timer].dshot.controller, request) : nullptr;

	if (config.dma_handle == nullptr) {
		capture_alloc_failed.store(static_cast<int>(index));
		restore_dshot_outputs(timer);
		return;
	}

	(void)io_timer_unallocate_channel(static_cast<unsigned>(output));

	if (io_timer_channel_init(static_cast<unsigned>(output), IOTimerChanMode_CaptureDMA, nullptr, nullptr) != 0 ||
	    io_timer_set_dshot_capture_mode(timer, index, dshot_pwm_freq) != 0) {
		free_stream(config);
		restore_dshot_outputs(timer);
		return;
	}

	const vyr_dma_config capture{
		io_timers[timer].base + timer_io_channels[output].ccr_offset, dshot_capture_buffer[index],
		BDSHOT_CAPTURE_COUNTS, VYR_DMA_MEM_INCREMENT | VYR_DMA_SIZE_16};

	if (vyr_dma_setup(config.dma_handle, &capture) != 0) {
		free_stream(config);
		restore_dshot_outputs(timer);
		return;
	}

	vyr_dma_start(config.dma_handle, nullptr, nullptr);
	(void)io_timer_set_enable(true, IOTimerChanMode_CaptureDMA, static_cast<io_timer_channel_allocation_t>(1u << output));

	capture_timer_channel = index;
	capture_in_progress.store(true);
	hrt_call_after(&capture_call, kCaptureWaitBits / dshot_pwm_freq + kCaptureWaitExtraUs, capture_complete_callback,
		       arg);
}

void report_failed_capture_allocation()
{
	const int index = capture_alloc_failed.load();

	if (index >= 0) {
		capture_alloc_failed.store(-1);
		VYR_WARN("failed to allocate dma for timer %u channel %u", kBidirectionalTimer, static_cast<unsigned>(index));
	}
}

} // namespace

int up_dshot_init(uint32_t channel_mask, unsigned dshot_pwm_freq_hz, bool enable_bidirectional_dshot)
{
	if (dshot_pwm_freq_hz == 0) {
		return -EINVAL;
	}

	dshot_pwm_freq = dshot_pwm_freq_hz;
	bidirectional_dshot_enabled = enable_bidirectional_dshot;

	if (enable_bidirectional_dshot) {
		VYR_INFO("Bidirectional DShot enabled, only one timer will be used");

		if (callback_perf == nullptr) {
			callback_perf = perf_alloc(PC_ELAPSED, "dshot: callback perf");
		}
	}

	for (unsigned t = 0; t < MAX_IO_TIMERS; t++) {
		timer_configs[t].enabled = false;
		timer_configs[t].initialized = false;
		timer_configs[t].timer_index = static_cast<uint8_t>(t);
		timer_configs[t].bidirectional = enable_bidirectional_dshot;

		for (unsigned i = 0; i < 4; i++) {
			timer_configs[t].enabled_channels[i] = false;
			timer_configs[t].initialized_channels[i] = false;
		}
	}

	// Outputs of timers with DShot DMA; with the read-back only those of timer 0.
	for (unsigned o = 0; o < MAX_TIMER_IO_CHANNELS; o++) {
		const unsigned t = timer_io_channels[o].timer_index;

		if (!(channel_mask & (1u << o)) || io_timers[t].dshot.controller == 0 ||
		    (enable_bidirectional_dshot && t != kBidirectionalTimer)) {
			continue;
		}

		timer_configs[t].enabled = true;
		timer_configs[t].enabled_channels[timer_channel_index(o)] = true;
	}

	// Burst buffer slices, one per timer in use, each on its own cache lines. Laid out before
	// anything is allocated, so that a layout that does not fit changes nothing.
	unsigned offset = 0;
	uint32_t *slices[MAX_IO_TIMERS] = {};
	unsigned words[MAX_IO_TIMERS] = {};

	for (unsigned t = 0; t < MAX_IO_TIMERS; t++) {
		if (!timer_configs[t].enabled) {
			continue;
		}

		const unsigned bytes = (channels_including_gaps(t) * kChannelBytes + kCacheLine - 1) / kCacheLine * kCacheLine;

		if (offset + bytes > kBurstBufferBytes) {
			for (timer_config_t &config : timer_configs) {
				config.enabled = false;
			}

			return -EINVAL;
		}

		slices[t] = &dshot_burst_buffer_array[offset / 4];
		words[t] = channels_including_gaps(t) * kFrameWords;
		offset += bytes;
	}

	memset(dshot_burst_buffer_array, 0, sizeof(dshot_burst_buffer_array));

	for (unsigned t = 0; t < MAX_IO_TIMERS; t++) {
		dshot_burst_buffer[t] = slices[t];
		dshot_burst_words[t] = words[t];
		timer_config_t &config = timer_configs[t];

		if (!config.enabled) {
			continue;
		}

		if (enable_bidirectional_dshot) {
			if (config.dma_handle != nullptr) {
				free_stream(config);
				VYR_INFO("Freed DMA UP Timer Index %u", t);
			}

			continue;
		}

		free_stream(config);
		config.dma_handle = vyr_dma_alloc(io_timers[t].dshot.controller, io_timers[t].dshot.update_request);

		if (config.dma_handle == nullptr) {
			// Without its stream the timer cannot send a frame: its outputs are not set up.
			VYR_WARN("Failed to allocate Timer %u DMA UP", t);
			config.enabled = false;

		} else {
			VYR_INFO("Allocated DMA UP Timer Index %u", t);
		}
	}

	uint32_t initialised = 0;

	for (unsigned o = 0; o < MAX_TIMER_IO_CHANNELS; o++) {
		const unsigned t = timer_io_channels[o].timer_index;
		timer_config_t &config = timer_configs[t];

		if (!config.enabled || !config.enabled_channels[timer_channel_index(o)]) {
			continue;
		}

		if (io_timer_channel_init(o, dshot_mode(), nullptr, nullptr) != 0) {
			VYR_WARN("io_timer_channel_init %u failed", o);
			continue;
		}

		config.initialized = true;
		config.initialized_channels[timer_channel_index(o)] = true;
		initialised |= 1u << o;
	}

	for (timer_config_t &config : timer_configs) {
		for (unsigned i = 0; i < 4; i++) {
			if (config.initialized_channels[i]) {
				config.capture_channel_index = static_cast<uint8_t>(i);
				break;
			}
		}
	}

	return static_cast<int>(initialised);
}

void dshot_motor_data_set(unsigned channel, uint16_t throttle, bool telemetry)
{
	if (!output_initialized(channel)) {
		return;
	}

	const unsigned t = timer_io_channels[channel].timer_index;
	const unsigned n = channels_including_gaps(t);
	const unsigned column = timer_io_channels[channel].timer_channel - io_timers_channel_mapping.element[t].lowest_timer_channel;
	const uint16_t packet = dshot_packet(throttle, telemetry, bidirectional_dshot_enabled);
	uint32_t *slice = dshot_burst_buffer[t];

	for (unsigned k = 0; k < 16; k++) {
		slice[k * n + column] = (packet & (0x8000u >> k)) ? DSHOT_BIT_ONE_COUNTS : DSHOT_BIT_ZERO_COUNTS;
	}
}

void up_dshot_trigger(void)
{
	report_failed_capture_allocation();

	if (bidirectional_dshot_enabled && capture_in_progress.load()) {
		return; // still listening for the previous frame's answer on the only timer in use
	}

	(void)io_timer_set_enable(true, dshot_mode(), 0);

	for (unsigned t = 0; t < MAX_IO_TIMERS; t++) {
		timer_config_t &config = timer_configs[t];

		if (!config.initialized) {
			continue;
		}

		const uint32_t n = channels_including_gaps(t);

		if (io_timer_set_dshot_burst_mode(t, dshot_pwm_freq, static_cast<uint8_t>(n)) != 0) {
			continue;
		}

		if (bidirectional_dshot_enabled) {
			free_stream(config);
			config.dma_handle = vyr_dma_alloc(io_timers[t].dshot.controller, io_timers[t].dshot.update_request);

			if (config.dma_handle == nullptr) {
				VYR_WARN("DMA allocation for timer %u failed", t);
				continue;
			}

		} else if (config.dma_handle == nullptr) {
			continue;

		} else {
			vyr_dma_stop(config.dma_handle); // the previous frame's burst has long gone out
		}

		vyr_dcache_clean(dshot_burst_buffer[t], dshot_burst_words[t] * sizeof(uint32_t));
		const vyr_dma_config burst{
			io_timers[t].base + VYR_TIM_DMAR, dshot_burst_buffer[t], dshot_burst_words[t],
			VYR_DMA_MEM_TO_PERIPH | VYR_DMA_MEM_INCREMENT | VYR_DMA_SIZE_32};

		if (vyr_dma_setup(config.dma_handle, &burst) != 0) {
			continue;
		}

		vyr_dma_start(config.dma_handle, bidirectional_dshot_enabled ? dma_burst_finished_callback : nullptr,
			      reinterpret_cast<void *>(static_cast<uintptr_t>(t)));
		io_timer_update_dma_req(t, true);
	}
}

int up_dshot_arm(bool armed)
{
	return io_timer_set_enable(armed, dshot_mode(), 0);
}

int up_bdshot_num_erpm_ready(void)
{
	int ready = 0;

	for (unsigned o = 0; o < MAX_TIMER_IO_CHANNELS; o++) {
		ready += dshot_output_ready[o].load() ? 1 : 0;
	}

	return ready;
}

int up_bdshot_get_erpm(uint8_t output_channel, uint32_t *erpm)
{
	if (!output_initialized(output_channel)) {
		return -1;
	}

	*erpm = dshot_output_erpm[output_channel].load();
	dshot_output_ready[output_channel].store(false);
	return 0;
}

int up_bdshot_channel_status(uint8_t channel)
{
	return output_initialized(channel) ? 1 : 0;
}

void up_bdshot_status(void)
{
	VYR_INFO("dshot driver stats:");

	if (bidirectional_dshot_enabled) {
		VYR_INFO("Bidirectional DShot enabled");
	}

	const timer_config_t &config = timer_configs[kBidirectionalTimer];

	for (unsigned i = 0; i < 4; i++) {
		if (config.initialized_channels[i]) {
			VYR_INFO("Timer %u, Channel %u: read %lu, failed nibble %lu, failed CRC %lu, invalid/zero %lu",
				 kBidirectionalTimer, i, static_cast<unsigned long>(read_ok[i]),
				 static_cast<unsigned long>(read_fail_nibble[i]), static_cast<unsigned long>(read_fail_crc[i]),
				 static_cast<unsigned long>(read_fail_zero[i]));
		}
	}
}

void dshot_reset_state(void)
{
	hrt_cancel(&capture_call);

	for (timer_config_t &config : timer_configs) {
		free_stream(config);
		config = timer_config_t{};
	}

	for (unsigned t = 0; t < MAX_IO_TIMERS; t++) {
		dshot_burst_buffer[t] = nullptr;
		dshot_burst_words[t] = 0;
	}

	for (unsigned o = 0; o < MAX_TIMER_IO_CHANNELS; o++) {
		dshot_output_erpm[o].store(0);
		dshot_output_ready[o].store(false);
	}

	for (unsigned i = 0; i < 4; i++) {
		read_ok[i] = read_fail_nibble[i] = read_fail_crc[i] = read_fail_zero[i] = 0;
	}

	memset(dshot_capture_buffer, 0, sizeof(dshot_capture_buffer));
	dshot_pwm_freq = 0;
	bidirectional_dshot_enabled = false;
	capture_in_progress.store(false);
	capture_alloc_failed.store(-1);

	if (callback_perf != nullptr) {
		perf_free(callback_perf);
		callback_perf = nullptr;
	}
}
