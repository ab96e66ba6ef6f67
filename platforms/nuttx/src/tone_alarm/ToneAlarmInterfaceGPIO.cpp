/*
 * Buzzer on a plain output pin.
 */
#include <vyr_arch/ToneAlarmInterface.h>

#include <timer_config.h>
#include <vyr/gpio.h>

namespace ToneAlarmInterface
{

// Sounds the buzzer by driving its pin high and silences it by driving it low; init must configure
// the pin before a note.
void init()
{
	(void)vyr_gpio_config(GPIO_TONE_ALARM_GPIO);
}

hrt_abstime start_note(unsigned frequency)
{
	(void)frequency;
	const hrt_abstime now = hrt_absolute_time();
	vyr_gpio_write(GPIO_TONE_ALARM_GPIO, true);
	return now;
}

void stop_note()
{
	vyr_gpio_write(GPIO_TONE_ALARM_GPIO, false);
}

} // namespace ToneAlarmInterface
