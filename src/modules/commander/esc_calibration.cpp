// Teaches the ESCs their throttle range by timing motor requests against the moment the battery
// appears. The check comes before the job and turns down a start while a fresh report shows a
// battery. The routine then sends the maximum, polls battery_status until a connection, a current
// rise or a timeout, and on success steps down to the minimum. Success and failure both end by
// releasing the outputs.
#define MODULE_NAME "commander"

#include "esc_calibration.hpp"
#include "calibration_messages.h"
#include "calibration_routines.hpp"

#include <drivers/drv_hrt.h>
#include <vEDO/Subscription.hpp>
#include <vEDO/topics/battery_status.h>

bool check_battery_disconnected(orb_advert_t *mavlink_log_pub)
{
	vEDO::SubscriptionData<battery_status_s> battery_sub{ORB_ID(battery_status)};
	const battery_status_s &battery = battery_sub.get();
	// Timestamp 0 means no record has arrived, so a vehicle that reports no battery passes the
	// check; so does a record one second old or older.
	const bool recent = battery.timestamp != 0 && hrt_elapsed_time(&battery.timestamp) < 1000000;

	if (recent && battery.connected) {
		calibration_log_critical(mavlink_log_pub, CAL_GCS_FAILED_MSG, "Disconnect battery and try again");
		return false;
	}

	return true;
}

void set_motor_actuators(vEDO::Publication<actuator_test_s> &publication, float value, bool release_control)
{
	actuator_test_s actuator_test{};
	actuator_test.timestamp = hrt_absolute_time();
	actuator_test.value = value;
	actuator_test.timeout_ms = 0;
	actuator_test.action = release_control ? actuator_test_s::ACTION_RELEASE_CONTROL : actuator_test_s::ACTION_DO_CONTROL;

	for (int i = 0; i < actuator_test_s::MAX_NUM_MOTORS; i++) {
		actuator_test.function = static_cast<uint16_t>(actuator_test_s::FUNCTION_MOTOR1 + i);
		publication.publish(actuator_test);
	}
}

int do_esc_calibration(orb_advert_t *mavlink_log_pub)
{
	// Advertised first, so the output driver subscribes before the burst of requests.
	vEDO::Publication<actuator_test_s> actuator_test_pub{ORB_ID(actuator_test)};
	actuator_test_pub.advertise();

	vEDO::Subscription battery_sub{ORB_ID(battery_status)};
	battery_status_s battery{};
	battery_sub.copy(&battery);
	const bool battery_connected_at_start = battery.connected;
	const float current_at_start = battery.current_a;

	calibration_log_info(mavlink_log_pub, CAL_GCS_STARTED_MSG, "esc");
	calibration_pause_ms(10);

	set_motor_actuators(actuator_test_pub, 1.f, false);
	calibration_log_info(mavlink_log_pub, "[cal] Connect battery now");

	const hrt_abstime start = hrt_absolute_time();
	bool failed = false;

	for (;;) {
		battery_sub.copy(&battery);
		const hrt_abstime elapsed = hrt_elapsed_time(&start);
	
		// Measured against the current before the start: 0.5 A then gives a limit of 1.5 A. This
		// test precedes the connection test, so when both hold in one pass the calibration fails.
		if (elapsed > 1000000 && battery.current_a > current_at_start + 1.f) {
			failed = true;
			break;
		}

		// A battery already reported at the start cannot signal a new connection, so that case
		// runs on to the 6 s limit unless the current rises first.
		if (!battery_connected_at_start && battery.connected) {
			break;
		}

		if (elapsed > 6000000) {
			break; // no battery detection on this vehicle: go on as if it was connected
		}

		calibration_pause_ms(50);
	}

	if (!failed) {
		calibration_log_info(mavlink_log_pub, "[cal] Battery connected");
		calibration_pause_ms(3000);
		set_motor_actuators(actuator_test_pub, 0.f, false);
		calibration_pause_ms(5000);
	}

	// Also reached after a failure, when the last request was still the maximum.
	set_motor_actuators(actuator_test_pub, 0.f, true);

	if (failed) {
		calibration_log_critical(mavlink_log_pub, CAL_GCS_FAILED_MSG, "Timeout waiting for battery");
		return -1;
	}

	calibration_log_info(mavlink_log_pub, CAL_GCS_DONE_MSG, "esc");
	return 0;
}
