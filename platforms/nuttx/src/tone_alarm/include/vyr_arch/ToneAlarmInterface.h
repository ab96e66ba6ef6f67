/*
 * The buzzer behind the tone alarm driver. This board's buzzer makes its own tone while its pin
 * is high, so a note is only switched on and off; its frequency cannot be chosen.
 * Callable from the tone alarm driver's task and its callouts.
 */
#pragma once

#include <drivers/drv_hrt.h>

namespace ToneAlarmInterface
{

/* Configures the buzzer pin as an output, buzzer off. */
void init();

/* Switches the buzzer on (`frequency` is not used) and returns the time it started. */
hrt_abstime start_note(unsigned frequency);

/* Switches the buzzer off. */
void stop_note();

} // namespace ToneAlarmInterface
