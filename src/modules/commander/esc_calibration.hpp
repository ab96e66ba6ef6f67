/*
 * ESC calibration: every motor output is driven to its maximum while the operator connects the
 * battery, held there 3 s (the ESCs learn the top of their range), then to the minimum for 5 s
 * (the bottom), then given back to the mixer. Outputs are driven through actuator_test
 * (motors 1..12); battery_status tells when the battery is connected and whether current flows.
 *
 * Runs on the commander's worker thread (do_esc_calibration blocks for about 10 s); the battery
 * check runs in the commander's command handling before the job is accepted.
 */
#pragma once

#include <vEDO/Publication.hpp>
#include <vEDO/topics/actuator_test.h>
#include <vEDO/vEDO.h>

/* False (with "[cal] calibration failed: Disconnect battery and try again") when a battery
 * reported connected within the last second: the ESCs must be powered only after the high
 * signal is on. */
bool check_battery_disconnected(orb_advert_t *mavlink_log_pub);

/* 0 done, -1 failed (current rose by more than 1 A after the first second: something spins). */
int do_esc_calibration(orb_advert_t *mavlink_log_pub);

/* One actuator_test record per motor function 101..112 with the value; release_control gives
 * the outputs back to the mixer. */
void set_motor_actuators(vEDO::Publication<actuator_test_s> &publication, float value, bool release_control);
