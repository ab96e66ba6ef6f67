/*
 * What every sensor calibration of the commander shares: the operator texts (all start with
 * "[cal] ", which ground stations read as a small protocol: started, pending, orientation
 * detected, side done, progress, done, failed, cancelled), detection of the side of the vehicle
 * that points up, the loop that collects data side by side, and the check for a cancel (or
 * another calibration request) from a ground station.
 *
 * Reads vehicle_acceleration (orientation) and vehicle_command (cancel check); publishes
 * mavlink_log (through the caller's handle), vehicle_command_ack (the cancel check's answer),
 * tune_control and led_control (feedback to the operator).
 *
 * Everything here runs on the commander's calibration worker thread and blocks: each call waits
 * for sensor records and pauses so the ground link can carry the texts in order. The tune and LED
 * requests go out through this file's own publications (not the commander's indication state,
 * which belongs to the commander's task).
 */
#pragma once

#include <drivers/drv_hrt.h>
#include <vEDO/vEDO.h>

#include <stdint.h>

/* Which body axis points up, from the measured specific force. */
enum detect_orientation_return {
	ORIENTATION_TAIL_DOWN = 0,   // +X up
	ORIENTATION_NOSE_DOWN = 1,   // -X up
	ORIENTATION_LEFT = 2,        // +Y up
	ORIENTATION_RIGHT = 3,       // -Y up
	ORIENTATION_UPSIDE_DOWN = 4, // +Z up
	ORIENTATION_RIGHTSIDE_UP = 5, // -Z up
	ORIENTATION_ERROR = 6,
};

static constexpr unsigned detect_orientation_side_count = 6;

enum calibrate_return {
	calibrate_return_ok = 0,
	calibrate_return_error = 1,
	calibrate_return_cancelled = 2,
};

/* Collects one side's data for the detected orientation. */
typedef calibrate_return (*calibration_from_orientation_worker_t)(detect_orientation_return orientation,
		void *worker_data);

/* The side names of every text: "back", "front", "left", "right", "up", "down", "error". */
const char *detect_orientation_str(enum detect_orientation_return orientation);

/*
 * Waits until the vehicle rests (dispersion of the specific force below 0.25 m/s^2 on every axis
 * for 1.3 s; lenient: 0.75 m/s^2 for 0.5 s) and tells which side points up (each axis within
 * 5 m/s^2 of +-g or 0). ORIENTATION_ERROR with "ERROR: invalid orientation" when the resting
 * vehicle is tilted too far from every axis, or with "[cal] calibration failed: reading sensor"
 * after 1000 error counts (100 ms waits without a record, samples past the 90 s time-out).
 */
enum detect_orientation_return detect_orientation(orb_advert_t *mavlink_log_pub, bool lenient_still_position);

/*
 * The side loop: prompts for a pending side, detects it and runs the worker on each new side
 * until all six flags are set. Five failures in a row (no orientation, a side already done) end
 * it with "[cal] calibration failed: timeout: no motion". A worker's error or cancel result is
 * returned at once; a cancel seen by calibrate_cancel_check returns calibrate_return_cancelled.
 */
enum calibrate_return calibrate_from_orientation(orb_advert_t *mavlink_log_pub,
		bool side_data_collected[detect_orientation_side_count],
		calibration_from_orientation_worker_t calibration_worker, void *worker_data, bool lenient_still_detection);

/*
 * Looks at the latest vehicle_command for a preflight-calibration request from a ground station
 * newer than calibration_started: with every parameter 0 it cancels (answered ACCEPTED, true);
 * any other is refused ("command denied during calibration: 241\t", answered DENIED, false).
 * Internal, older or other commands are ignored (false).
 */
bool calibrate_cancel_check(orb_advert_t *mavlink_log_pub, const hrt_abstime &calibration_started);

/*
 * Operator texts of the calibrations: published on mavlink_log through the caller's handle
 * (severity info 6, critical 2, emergency 0) and printed as a console line of module
 * "commander" (INFO, WARN, ERROR), then a 10 ms pause so the link can carry them in order.
 */
void calibration_log_info(orb_advert_t *mavlink_log_pub, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void calibration_log_critical(orb_advert_t *mavlink_log_pub, const char *fmt, ...)
__attribute__((format(printf, 2, 3)));
void calibration_log_emergency(orb_advert_t *mavlink_log_pub, const char *fmt, ...)
__attribute__((format(printf, 2, 3)));

/* Operator feedback of the calibrations: a tune (tune_control, default volume), and the RGB LED
 * (led_control); the notifications flash the LED fast (green, red, white) and play the positive,
 * negative or neutral tune. */
void calibration_set_tune(uint8_t tune_id);
void calibration_rgbled(uint8_t color, uint8_t mode, uint8_t blinks, uint8_t prio);
void calibration_tune_positive();
void calibration_tune_negative();
void calibration_tune_neutral();

/* The last text of a calibration, "[cal] calibration done: <sensor>" or "[cal] calibration
 * failed: <sensor>", and 600 ms for the ground station to show it; 0 or -1. */
int calibration_result(orb_advert_t *mavlink_log_pub, const char *sensor, bool ok);

/* Sleeps on the platform clock (a cancellation point of the worker task). */
void calibration_pause_ms(uint32_t ms);
