/*
 * Tests only: returns the timer layer and the DShot state to their start-up state (every output
 * free, no timer claimed, no DShot set up). Call with the output code idle, then reset the chip
 * models (vyr_tim_model_reset) so both sides agree.
 */
#pragma once

void io_timer_reset_state(void);
void dshot_reset_state(void);
