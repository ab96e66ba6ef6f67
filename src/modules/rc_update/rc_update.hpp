/*
 * rc_update: the radio-control channel mapper, a work item on hp_default woken by every input_rc
 * record (and by nothing else: without receiver frames it does not run).
 *
 * From each raw frame it publishes the calibrated channels (rc_channels, every frame), the
 * operator's stick record (manual_control_input with data source RC, when a raw value changed
 * and at least every 300 ms) and the debounced switch positions (manual_control_switches, after
 * two agreeing frames, repeated every second). It decides whether the signal is lost (receiver
 * flags, three channels or fewer, the fixed failsafe frame of PPM receivers, a threshold on one
 * channel; good again after 100 ms of good frames) and drives up to three parameters from
 * channels as rc_parameter_map asks. Reads parameter_update at most once a second.
 */
#pragma once

#include <lib/hysteresis/hysteresis.h>
#include <lib/parameters/param.h>
#include <lib/perf/perf_counter.h>
#include <vEDO/Publication.hpp>
#include <vEDO/PublicationMulti.hpp>
#include <vEDO/Subscription.hpp>
#include <vEDO/SubscriptionCallback.hpp>
#include <vEDO/SubscriptionInterval.hpp>
#include <vEDO/topics/input_rc.h>
#include <vEDO/topics/manual_control_setpoint.h>
#include <vEDO/topics/manual_control_switches.h>
#include <vEDO/topics/parameter_update.h>
#include <vEDO/topics/rc_channels.h>
#include <vEDO/topics/rc_parameter_map.h>
#include <vyr_common/workqueue/WorkItem.hpp>
#include <vyr_platform_common/module.h>
#include <vyr_platform_common/module_params.h>

#include <stdint.h>

namespace rc_update
{

class RCUpdate : public ModuleBase<RCUpdate>, public ModuleParams, public vyr::WorkItem
{
public:
	static constexpr uint8_t RC_MAX_CHAN_COUNT = 18;
	static constexpr uint64_t VALID_DATA_MIN_INTERVAL_US = 333333;

	RCUpdate();
	~RCUpdate() override;

	static int task_spawn(int argc, char *argv[]);
	static int custom_command(int argc, char *argv[]);
	static int print_usage(const char *reason = nullptr);

	/* Registers the input_rc callback; false (with "callback registration failed") when it
	 * cannot be. */
	bool init();

	int print_status() override;

	/* Frames wake the mapper; a stop request must too, or it would wait for the next frame. */
	void request_stop() override
	{
		ModuleBase::request_stop();
		ScheduleNow();
	}

	/* The parameter refresh: calibration, function map, RC considered configured. */
	void updateParams() override;

	/* One cycle. The work queue calls it on each input_rc record; a test or benchmark may call it
	 * on an instance it made itself and never started. */
	void Run() override;

	/* Completed cycles. */
	uint64_t cycles() const { return perf_event_count(_loop_perf); }

	/* The position of an on/off switch: NONE when the function is not mapped; a negative
	 * threshold inverts the switch. */
	uint8_t getRCSwitchOnOffPosition(uint8_t function, float threshold) const;

	/* The position of a three-way switch (ON, MIDDLE, OFF; NONE when not mapped). */
	uint8_t getRCSwitch3WayPosition(uint8_t function, float on_threshold, float mid_threshold) const;

	/* The calibrated channel of a function limited to [min_value, max_value]; 0 when not mapped. */
	float get_rc_value(uint8_t function, float min_value, float max_value) const;

	/* The mode slot of a calibrated flight-mode channel value (-1 gives 1, 0 gives 4, +1 gives 6). */
	static uint8_t mode_slot_of(float value);

private:
	struct Parameters {
		uint16_t min[RC_MAX_CHAN_COUNT];
		uint16_t trim[RC_MAX_CHAN_COUNT];
		uint16_t max[RC_MAX_CHAN_COUNT];
		bool rev[RC_MAX_CHAN_COUNT];
		int32_t rc_map_param[3];
	};

	struct ParameterHandles {
		param_t min[RC_MAX_CHAN_COUNT];
		param_t trim[RC_MAX_CHAN_COUNT];
		param_t max[RC_MAX_CHAN_COUNT];
		param_t rev[RC_MAX_CHAN_COUNT];
		param_t rc_map_param[3];
		param_t rc_param[3]; // the parameters driven by RC now
	};

	void process_frame(const input_rc_s &input_rc);

	/* Whether a frame (not flagged by the receiver) says the signal is lost. */
	bool frame_signal_lost(const input_rc_s &input_rc) const;

	/* The calibrated value of channel i for the raw value (microseconds). */
	float calibrated(uint8_t i, uint16_t raw) const;

	void rc_parameter_map_poll(bool forced = false);
	void set_params_from_rc();
	void UpdateManualControlInput(hrt_abstime timestamp_sample);
	void UpdateManualSwitches(hrt_abstime timestamp_sample);
	uint8_t mode_slot_from_buttons(hrt_abstime timestamp_sample);

	Parameters _parameters{};
	ParameterHandles _parameter_handles{};

	vEDO::SubscriptionCallbackWorkItem _input_rc_sub{this, ORB_ID(input_rc)};
	vEDO::SubscriptionInterval _parameter_update_sub{ORB_ID(parameter_update), 1000000};
	vEDO::Subscription _rc_parameter_map_sub{ORB_ID(rc_parameter_map)};

	vEDO::Publication<rc_channels_s> _rc_channels_pub{ORB_ID(rc_channels)};
	vEDO::PublicationMulti<manual_control_setpoint_s> _manual_control_input_pub{ORB_ID(manual_control_input)};
	vEDO::Publication<manual_control_switches_s> _manual_control_switches_pub{ORB_ID(manual_control_switches)};

	manual_control_switches_s _manual_switches_previous{};
	manual_control_switches_s _manual_switches_last_publish{};

	rc_channels_s _rc{};
	bool _rc_calibrated{false};

	rc_parameter_map_s _rc_parameter_map{};
	float _param_rc_values[3] {};

	hrt_abstime _last_manual_control_input_publish{0};
	hrt_abstime _last_rc_to_param_map_time{0};
	hrt_abstime _last_timestamp_signal{0};

	uint16_t _rc_values_previous[RC_MAX_CHAN_COUNT] {};

	uint8_t _channel_count_previous{0};
	uint8_t _input_source_previous{0};
	uint8_t _potential_button_press_slot{0};

	systemlib::Hysteresis _button_pressed_hysteresis{false};
	systemlib::Hysteresis _rc_signal_lost_hysteresis{true};

	uint8_t _channel_count_max{0};

	perf_counter_t _loop_perf;
	perf_counter_t _loop_interval_perf;
	perf_counter_t _valid_data_interval_perf;

	DEFINE_PARAMETERS(
		(ParamInt<vyr::params::RC_MAP_FAILSAFE>) _param_rc_map_failsafe,
		(ParamInt<vyr::params::RC_MAP_THROTTLE>) _param_rc_map_throttle,
		(ParamInt<vyr::params::RC_MAP_ROLL>) _param_rc_map_roll,
		(ParamInt<vyr::params::RC_MAP_PITCH>) _param_rc_map_pitch,
		(ParamInt<vyr::params::RC_MAP_YAW>) _param_rc_map_yaw,
		(ParamInt<vyr::params::RC_MAP_FLAPS>) _param_rc_map_flaps,
		(ParamInt<vyr::params::RC_MAP_RETURN_SW>) _param_rc_map_return_sw,
		(ParamInt<vyr::params::RC_MAP_LOITER_SW>) _param_rc_map_loiter_sw,
		(ParamInt<vyr::params::RC_MAP_OFFB_SW>) _param_rc_map_offb_sw,
		(ParamInt<vyr::params::RC_MAP_KILL_SW>) _param_rc_map_kill_sw,
		(ParamInt<vyr::params::RC_MAP_TERM_SW>) _param_rc_map_term_sw,
		(ParamInt<vyr::params::RC_MAP_ARM_SW>) _param_rc_map_arm_sw,
		(ParamInt<vyr::params::RC_MAP_TRANS_SW>) _param_rc_map_trans_sw,
		(ParamInt<vyr::params::RC_MAP_GEAR_SW>) _param_rc_map_gear_sw,
		(ParamInt<vyr::params::RC_MAP_ENG_MOT>) _param_rc_map_eng_mot,
		(ParamInt<vyr::params::RC_MAP_PAY_SW>) _param_rc_map_pay_sw,
		(ParamInt<vyr::params::RC_MAP_FLTMODE>) _param_rc_map_fltmode,
		(ParamInt<vyr::params::RC_MAP_FLTM_BTN>) _param_rc_map_fltm_btn,
		(ParamInt<vyr::params::RC_MAP_AUX1>) _param_rc_map_aux1,
		(ParamInt<vyr::params::RC_MAP_AUX2>) _param_rc_map_aux2,
		(ParamInt<vyr::params::RC_MAP_AUX3>) _param_rc_map_aux3,
		(ParamInt<vyr::params::RC_MAP_AUX4>) _param_rc_map_aux4,
		(ParamInt<vyr::params::RC_MAP_AUX5>) _param_rc_map_aux5,
		(ParamInt<vyr::params::RC_MAP_AUX6>) _param_rc_map_aux6,
		(ParamInt<vyr::params::RC_FAILS_THR>) _param_rc_fails_thr,
		(ParamFloat<vyr::params::RC_LOITER_TH>) _param_rc_loiter_th,
		(ParamFloat<vyr::params::RC_OFFB_TH>) _param_rc_offb_th,
		(ParamFloat<vyr::params::RC_KILLSWITCH_TH>) _param_rc_killswitch_th,
		(ParamFloat<vyr::params::RC_ARMSWITCH_TH>) _param_rc_armswitch_th,
		(ParamFloat<vyr::params::RC_TRANS_TH>) _param_rc_trans_th,
		(ParamFloat<vyr::params::RC_GEAR_TH>) _param_rc_gear_th,
		(ParamFloat<vyr::params::RC_RETURN_TH>) _param_rc_return_th,
		(ParamFloat<vyr::params::RC_ENG_MOT_TH>) _param_rc_eng_mot_th,
		(ParamFloat<vyr::params::RC_PAYLOAD_TH>) _param_rc_payload_th,
		(ParamFloat<vyr::params::RC_PAYLOAD_MIDTH>) _param_rc_payload_midth,
		(ParamInt<vyr::params::RC_CHAN_CNT>) _param_rc_chan_cnt
	)
};

} // namespace rc_update
