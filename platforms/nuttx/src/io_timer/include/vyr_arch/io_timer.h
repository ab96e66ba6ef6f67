/*
 * Timer layer of the actuator outputs: which output belongs to which timer channel, which mode
 * each output is in, and the register work of each mode.
 *
 * Every output is in exactly one mode at a time (the free set is mode IOTimerChanMode_NotUsed);
 * a timer serves one mode family at a time (PWM and OneShot are one family, every other mode is
 * its own), because the modes program the timer's rate differently. A timer is taken from the
 * board (claimed, vyr/tim.h) when its first output is allocated and given back when it is
 * released (io_timer_unallocate_timer, or the release of its last output); a timer claimed by
 * another user of the board (TIM5 as the CAN clock) makes the allocation fail with -EBUSY.
 *
 * Allocation state and register updates that span several timers are changed with interrupts
 * masked; every function may be called from tasks and from interrupt handlers (the DShot
 * read-back switches modes from its DMA and callout handlers).
 */
#pragma once

#include <drivers/drv_hrt.h>
#include <timer_config.h>

#include <stdint.h>

typedef enum io_timer_channel_mode_t {
	IOTimerChanMode_NotUsed = 0,
	IOTimerChanMode_PWMOut = 1,
	IOTimerChanMode_PWMIn = 2,
	IOTimerChanMode_Capture = 3,
	IOTimerChanMode_OneShot = 4,
	IOTimerChanMode_Trigger = 5,
	IOTimerChanMode_Dshot = 6,
	IOTimerChanMode_LED = 7,
	IOTimerChanMode_PPS = 8,
	IOTimerChanMode_RPM = 9,
	IOTimerChanMode_Other = 10,
	IOTimerChanMode_DshotInverted = 11,
	IOTimerChanMode_CaptureDMA = 12,
	IOTimerChanModeSize
} io_timer_channel_mode_t;

/* One bit per output. */
typedef uint16_t io_timer_channel_allocation_t;

/* DMA of a timer for DShot: controller (1 or 2, 0 = no DShot on this timer), the update request
 * line that paces the bursts and the capture request line of each timer channel (0 = none). */
typedef struct dshot_dma_map_t {
	uint8_t controller;
	uint8_t update_request;
	uint8_t capture_request[4];
} dshot_dma_map_t;

typedef struct io_timers_t {
	uint32_t base;            /* register base address */
	uint32_t clock_register;  /* clock control enable register and bit */
	uint32_t clock_bit;
	uint32_t clock_freq;      /* input clock of the timer, Hz */
	uint32_t vectorno;        /* interrupt number */
	dshot_dma_map_t dshot;
} io_timers_t;

typedef struct timer_io_channels_t {
	uint32_t gpio_out;        /* pin as the timer's output */
	uint32_t gpio_in;         /* pin as the timer's input */
	uint8_t timer_index;
	uint8_t timer_channel;    /* 1-4 */
	uint16_t masks;           /* the channel's interrupt enable and over-capture flag bits */
	uint8_t ccr_offset;       /* compare register offset */
} timer_io_channels_t;

typedef struct io_timers_channel_mapping_element_t {
	uint32_t first_channel_index;
	uint32_t channel_count;
	uint32_t lowest_timer_channel;
	uint32_t channel_count_including_gaps;
} io_timers_channel_mapping_element_t;

typedef struct io_timers_channel_mapping_t {
	io_timers_channel_mapping_element_t element[MAX_IO_TIMERS];
} io_timers_channel_mapping_t;

/* Board tables (timer_config.cpp). */
extern const io_timers_t io_timers[MAX_IO_TIMERS];
extern const timer_io_channels_t timer_io_channels[MAX_TIMER_IO_CHANNELS];
extern const io_timers_channel_mapping_t io_timers_channel_mapping;

/* Called from the timer interrupt for a captured edge: the timer, the output, its channel data,
 * the time the interrupt started and the captured count. */
typedef void (*channel_handler_t)(void *context, const io_timers_t *timer, uint32_t chan_index,
				  const timer_io_channels_t *chan, hrt_abstime isrs_time, uint32_t capture);

/*
 * Allocates output `channel` (0-11) to `mode` and its timer to the mode's family, and configures
 * the channel (see the implementation for each mode); the output stays disabled until
 * io_timer_set_enable. 0; -EINVAL for an output without timer or pin or for the modes LED, PPS,
 * RPM and Other; -EBUSY when the output is in another mode, or its timer serves another family
 * or is claimed by another user (the output is then left as it was).
 */
int io_timer_channel_init(unsigned channel, io_timer_channel_mode_t mode, channel_handler_t channel_handler,
			  void *context);

/* Enables or disables the outputs of `mode` in `masks` (0 = all outputs of the mode); a timer
 * left with an enabled channel runs, one with none is stopped. 0 or -EINVAL for the modes LED,
 * PPS, RPM, Other and unknown modes. */
int io_timer_set_enable(bool state, io_timer_channel_mode_t mode, io_timer_channel_allocation_t masks);

/* Writes the compare value of an output in a pulse mode (PWMOut, OneShot, Trigger, Dshot,
 * DshotInverted). 0, -EINVAL for an invalid output, -EIO for an output in another mode. */
int io_timer_set_ccr(unsigned channel, uint16_t value);

/*
 * Sets the rate of a timer in PWM or OneShot use. rate > 0: its OneShot outputs become PWM
 * outputs, counting at 1 MHz with a period of 1000000 / rate counts. rate 0: its PWM outputs
 * become OneShot outputs, counting at 8 MHz with the longest period; a pulse then starts only
 * with io_timer_trigger. 0; -EINVAL for a timer not in PWM or OneShot use; -ERANGE for a rate
 * whose period does not fit the 16-bit counters (below 16 Hz or above 1 MHz).
 */
int io_timer_set_pwm_rate(unsigned timer, unsigned rate);

/* Starts the pulses of the OneShot outputs in the mask together: one update event per timer
 * concerned, all with interrupts masked. */
void io_timer_trigger(unsigned channel_mask);

/* Outputs of a timer (computed once). */
uint32_t io_timer_get_group(unsigned timer);
uint32_t get_timer_channels(unsigned timer);

/* Outputs currently in `mode` (0 for an unknown mode). */
uint32_t io_timer_get_mode_channels(io_timer_channel_mode_t mode);

/* Mode of an output, or -EINVAL for an invalid output. */
int io_timer_get_channel_mode(unsigned channel);

/* Returns the output to the free set; its timer is released with its last output. Returns the
 * output's previous mode, or -EINVAL for an invalid output. */
int io_timer_unallocate_channel(unsigned channel);

/* Releases the timer (its outputs keep their modes): the next allocation sets it up anew.
 * 0 or -EINVAL. */
int io_timer_unallocate_timer(unsigned timer);

/* The output's pin as a plain output driven low (0 for an invalid output). */
uint32_t io_timer_channel_get_gpio_output(unsigned channel);

/* Capture statistics of an output: interrupts with a captured edge and over-captures. 0 or
 * -EINVAL. */
int io_timer_get_channel_stats(unsigned channel, uint32_t *isr_cout, uint32_t *overflows);

/* DShot register work of a timer. */

/* Sets the timer up for one DShot frame at `dshot_pwm_freq` bit/s: auto-reload 20, a count of
 * 20 per bit, an update event, and a DMA burst of `dma_burst_length` (1-4) registers from the
 * compare register of the timer's lowest channel. 0, or -1 for another burst length or a timer
 * not allocated. */
int io_timer_set_dshot_burst_mode(unsigned timer, unsigned dshot_pwm_freq, uint8_t dma_burst_length);

/* Sets the timer up to capture the ESC's answer on one timer channel (index 0-3): 20 counts per
 * telemetry bit (5/4 of the DShot bit rate), the longest period, both edges, the channel's DMA
 * request on. 0 or -1. */
int io_timer_set_dshot_capture_mode(unsigned timer, unsigned timer_channel_index, unsigned dshot_pwm_freq);

/* Turns the timer's update DMA request on or off. */
void io_timer_update_dma_req(unsigned timer, bool enable);

/* Turns a timer channel's (index 0-3) capture DMA request on or off. */
void io_timer_capture_dma_req(unsigned timer, unsigned timer_channel_index, bool enable);
