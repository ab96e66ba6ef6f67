/*
 * DShot frames on the board's timer outputs, for the DShot output driver.
 *
 * A frame is 16 bits (11-bit throttle or command, telemetry request, 4-bit checksum) sent by
 * one DMA burst per timer. With bidirectional DShot the checksum is inverted, the line idles
 * high, and after each frame one output of timer 0 in turn listens for its ESC's answer, which
 * is decoded to an electrical RPM (eRPM) value; only the outputs of timer 0 are used then.
 *
 * Calls from the driver's task; the read-back runs in the DMA completion and a timer callout.
 */
#pragma once

#include <stdint.h>

/* Sets up the outputs of the mask at dshot_pwm_freq bit/s (e.g. 600000). Returns the mask of
 * outputs set up (outputs on a timer without DShot DMA are left out), or -EINVAL when the
 * burst buffers do not fit. */
int up_dshot_init(uint32_t channel_mask, unsigned dshot_pwm_freq, bool enable_bidirectional_dshot);

/* Sends the frames set with dshot_motor_data_set on every timer in use. */
void up_dshot_trigger(void);

/* Enables or disables all DShot outputs. 0 or a negative errno. */
int up_dshot_arm(bool armed);

/* Sets the next frame of an output: throttle 48-2047 or a command 0-47, and the telemetry
 * request. A throttle above 2047 is sent as 2047. No effect on an output not set up. */
void dshot_motor_data_set(unsigned channel, uint16_t throttle, bool telemetry);

/* Number of outputs with an eRPM value not read yet. */
int up_bdshot_num_erpm_ready(void);

/* The last eRPM value of an output (0 for a stopped motor or a failed read), marking it read.
 * 0, or -1 for an output not set up. */
int up_bdshot_get_erpm(uint8_t output_channel, uint32_t *erpm);

/* 1 when the output is set up for DShot, else 0. */
int up_bdshot_channel_status(uint8_t channel);

/* Prints the read-back statistics. */
void up_bdshot_status(void);
