// Drives the vehicle's tunes and lights. Tunes and the RGB LED are requested by publishing control
// records, while the board LEDs are switched through ioctl calls on a device file. The tune_*
// functions go through notify(), which starts a fast blink, notes when it ends, and optionally
// asks set_tune() for a sound. State is kept at file scope and shared by these functions: the
// current tune and its end, the blink end, the publishers and the LED descriptor.
#define MODULE_NAME "commander"

#include "indication.hpp"

#include <drivers/drv_hrt.h>
#include <lib/drivers/led/drv_led.h>
#include <vEDO/vEDO.h>
#include <vEDO/topics/led_control.h>
#include <vEDO/topics/tune_control.h>
#include <vyr/fs.h>
#include <vyr_common/log.h>

#include <errno.h>
#include <fcntl.h>

namespace indication
{
namespace
{

constexpr hrt_abstime kBlinkMsgTime = 700'000;

tune_control_s tune_control{};
orb_advert_t tune_control_pub{nullptr};
// Play times in microseconds, indexed by tune id. Zero marks a repeating tune, which has no end of
// its own.
uint32_t tune_durations[tune_control_s::NUMBER_OF_TUNES] {};
// No tune yet: the first request of any tune, a stop too, goes out.
constexpr uint8_t kNoTune = UINT8_MAX;
uint8_t tune_current{kNoTune};
// Zero means that the current tune repeats, or that none was requested yet. Otherwise it is the
// time at which the current tune finishes.
hrt_abstime tune_end{0};

led_control_s led_control{};
orb_advert_t led_control_pub{nullptr};
int fd_leds{-1};
hrt_abstime blink_msg_end{0};

void publish_tune()
{
	// Advertises on first use, so a tune requested before buzzer_init() or after buzzer_deinit()
	// is still sent.
	if (tune_control_pub == nullptr) {
		tune_control_pub = orb_advertise(ORB_ID(tune_control), &tune_control);

	} else {
		orb_publish(ORB_ID(tune_control), tune_control_pub, &tune_control);
	}
}

void notify(uint8_t color, uint8_t tune, bool use_buzzer)
{
	// The blink is recorded and shown even when the buzzer is not wanted.
	blink_msg_end = hrt_absolute_time() + kBlinkMsgTime;
	rgbled_set_color_and_mode(color, led_control_s::MODE_BLINK_FAST);

	if (use_buzzer) {
		set_tune(tune);
	}
}

} // namespace

int buzzer_init()
{
	for (uint32_t &d : tune_durations) {
		d = 0;
	}

	// Tunes not listed here keep a duration of 0 and are therefore treated as repeating. A new
	// one-shot tune needs an entry, or set_tune() would refuse to play it twice in a row.
	tune_durations[tune_control_s::TUNE_ID_NOTIFY_POSITIVE] = 800'000;
	tune_durations[tune_control_s::TUNE_ID_NOTIFY_NEUTRAL] = 500'000;
	tune_durations[tune_control_s::TUNE_ID_NOTIFY_NEGATIVE] = 900'000;
	tune_durations[tune_control_s::TUNE_ID_ARMING_WARNING] = 3'000'000;
	tune_durations[tune_control_s::TUNE_ID_BATTERY_WARNING_SLOW] = 800'000;
	tune_durations[tune_control_s::TUNE_ID_BATTERY_WARNING_FAST] = 800'000;
	tune_durations[tune_control_s::TUNE_ID_SINGLE_BEEP] = 300'000;
	tune_durations[tune_control_s::TUNE_ID_HOME_SET] = 800'000;

	tune_current = kNoTune;
	tune_end = 0;
	// Advertised without a first record, so that starting up makes no sound.
	tune_control_pub = orb_advertise(ORB_ID(tune_control), nullptr);
	return 0;
}

int buzzer_deinit()
{
	if (tune_control_pub == nullptr) {
		return -EINVAL;
	}

	orb_unadvertise(tune_control_pub);
	tune_control_pub = nullptr;
	return 0;
}

// Bypasses the checks of set_tune() and leaves tune_current and tune_end alone, so later
// set_tune() calls are judged as if the override had not happened.
void set_tune_override(int tune)
{
	tune_control.tune_id = static_cast<uint8_t>(tune);
	tune_control.volume = tune_control_s::VOLUME_LEVEL_DEFAULT;
	tune_control.tune_override = true;
	tune_control.timestamp = hrt_absolute_time();
	publish_tune();
}

void set_tune(int tune)
{
	const uint32_t duration = tune >= 0 && tune < tune_control_s::NUMBER_OF_TUNES ? tune_durations[tune] : 0;

	// A repeating tune is not restarted.
	if (tune_end == 0 && tune == tune_current) {
		return;
	}

	const hrt_abstime now = hrt_absolute_time();

	// A non-repeating tune is not cut by a repeating one or by itself.
	if (tune_end != 0 && now <= tune_end && (duration == 0 || tune == tune_current)) {
		return;
	}

	tune_control.tune_id = static_cast<uint8_t>(tune);
	tune_control.volume = tune_control_s::VOLUME_LEVEL_DEFAULT;
	tune_control.tune_override = false;
	tune_control.timestamp = now;
	publish_tune();

	tune_current = static_cast<uint8_t>(tune);
	tune_end = duration != 0 ? now + duration : 0;
}

int led_init()
{
	blink_msg_end = 0;

	led_control = {};
	led_control.led_mask = 0xff;
	led_control.mode = led_control_s::MODE_OFF;
	led_control.priority = 0;
	led_control.timestamp = hrt_absolute_time();
	// The "off" record prepared above is not sent here; it only supplies defaults such as the LED
	// mask for later requests.
	led_control_pub = orb_advertise(ORB_ID(led_control), nullptr);

	fd_leds = vyr_open(LED0_DEVICE_PATH, O_RDWR);

	if (fd_leds < 0) {
		// Handles both error conventions: -1 with the cause in errno, or the negated error code as
		// the return value. The descriptor is then set to -1, which turns the LED calls into
		// no-ops.
		const int err = fd_leds == -1 ? errno : -fd_leds;
		VYR_INFO("LED: open %s failed (%i)", LED0_DEVICE_PATH, err);
		fd_leds = -1;
		return -err;
	}

	// The blue LED may be missing on some boards: its request result is not looked at.
	vyr_ioctl(fd_leds, LED_ON, 3);
	vyr_ioctl(fd_leds, LED_ON, 0);
	led_off(0);

	// Switching the amber LED on doubles as a test that it exists. On failure the device stays
	// open until led_deinit().
	if (vyr_ioctl(fd_leds, LED_ON, 1) != 0) {
		VYR_WARN("Amber LED: ioctl fail");
		return -1;
	}

	led_off(1);
	return 0;
}

void led_deinit()
{
	// The two resources are released independently, so this also works after a partly failed
	// led_init() or when called twice.
	if (led_control_pub != nullptr) {
		orb_unadvertise(led_control_pub);
		led_control_pub = nullptr;
	}

	if (fd_leds >= 0) {
		vyr_close(fd_leds);
		fd_leds = -1;
	}
}

void led_toggle(int led)
{
	if (fd_leds >= 0) {
		vyr_ioctl(fd_leds, LED_TOGGLE, static_cast<unsigned long>(led));
	}
}

void led_off(int led)
{
	if (fd_leds >= 0) {
		vyr_ioctl(fd_leds, LED_OFF, static_cast<unsigned long>(led));
	}
}

// Sets each field except led_mask, which keeps the value from led_init(). The record is reused
// between calls, so a field added here must be written each time or it carries over.
void rgbled_set_color_and_mode(uint8_t color, uint8_t mode, uint8_t blinks, uint8_t prio)
{
	led_control.mode = mode;
	led_control.color = color;
	led_control.num_blinks = blinks;
	led_control.priority = prio;
	led_control.timestamp = hrt_absolute_time();

	if (led_control_pub == nullptr) {
		led_control_pub = orb_advertise(ORB_ID(led_control), &led_control);

	} else {
		orb_publish(ORB_ID(led_control), led_control_pub, &led_control);
	}
}

void rgbled_set_color_and_mode(uint8_t color, uint8_t mode)
{
	rgbled_set_color_and_mode(color, mode, 0, 0);
}

// Returns 0 with no message, 1 while one blinks, and 2 once when it has ended. After a
// notification at 1.0 s, calls up to 1.7 s give 1, the first later call gives 2, and the next
// gives 0. The 2 is consumed by whoever reads it, so a second caller could miss it.
int blink_msg_state()
{
	if (blink_msg_end == 0) {
		return 0;
	}

	if (hrt_absolute_time() > blink_msg_end) {
		blink_msg_end = 0;
		return 2;
	}

	return 1;
}

void tune_home_set(bool use_buzzer) { notify(led_control_s::COLOR_GREEN, tune_control_s::TUNE_ID_HOME_SET, use_buzzer); }
void tune_mission_ok(bool use_buzzer) { notify(led_control_s::COLOR_GREEN, tune_control_s::TUNE_ID_NOTIFY_POSITIVE, use_buzzer); }
void tune_mission_warn(bool use_buzzer) { notify(led_control_s::COLOR_YELLOW, tune_control_s::TUNE_ID_NOTIFY_NEUTRAL, use_buzzer); }
void tune_mission_fail(bool use_buzzer) { notify(led_control_s::COLOR_RED, tune_control_s::TUNE_ID_NOTIFY_NEGATIVE, use_buzzer); }
void tune_positive(bool use_buzzer) { tune_mission_ok(use_buzzer); }
void tune_neutral(bool use_buzzer) { notify(led_control_s::COLOR_WHITE, tune_control_s::TUNE_ID_NOTIFY_NEUTRAL, use_buzzer); }
void tune_negative(bool use_buzzer) { tune_mission_fail(use_buzzer); }
// Borrows the fast battery warning tune, which has a duration of 0.8 s here and so counts as
// non-repeating.
void tune_failsafe(bool use_buzzer) { notify(led_control_s::COLOR_PURPLE, tune_control_s::TUNE_ID_BATTERY_WARNING_FAST, use_buzzer); }

} // namespace indication
