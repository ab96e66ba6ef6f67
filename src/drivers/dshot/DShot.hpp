/*
 * dshot: the DShot digital ESC protocol on the timer groups whose PWM_MAIN_TIMx selects a DShot
 * rate (-5 DShot150, -4 DShot300, -3 DShot600; all groups run at the first DShot group's rate).
 *
 * An output driver of the mixing library with the PWM parameters' prefix PWM_MAIN (channel
 * functions, centres, reversal); disarmed, minimum, maximum and failsafe values are its own:
 * channel values are throttle steps 0 (stop) .. 1999, the minimum trunc(DSHOT_MIN x 1999), and
 * 48 is added on the wire (1..47 are commands). 3D scaling (DSHOT_3D_ENABLE, and always on
 * reversible motors) splits the range into two directions.
 *
 * Sends DShot commands (spin direction, 3D mode, beeps, save) from the shell or from the
 * configure-actuator vehicle command (311, acknowledged on vehicle_command_ack), reads ESC
 * telemetry from a serial line (`dshot telemetry -d <port>`) and, with DSHOT_BIDIR_EN, the
 * motors' eRPM from bidirectional DShot, and publishes esc_status (one multi-instance).
 *
 * Runs on wq:hp_default until a motor function moves it to wq:rate_ctrl; reads
 * parameter_update (at most once per second), vehicle_command and actuator_armed; publishes
 * actuator_outputs through its MixingOutput. When no group is set to DShot it stops itself as
 * soon as it starts, before `dshot start` returns.
 */
#pragma once

#include "DShotTelemetry.hpp"

#include <lib/mixer_module/mixer_module.hpp>
#include <lib/perf/perf_counter.h>
#include <vEDO/Publication.hpp>
#include <vEDO/PublicationMulti.hpp>
#include <vEDO/Subscription.hpp>
#include <vEDO/SubscriptionInterval.hpp>
#include <vEDO/topics/esc_status.h>
#include <vEDO/topics/parameter_update.h>
#include <vEDO/topics/vehicle_command.h>
#include <vEDO/topics/vehicle_command_ack.h>
#include <vyr_common/atomic.h>
#include <vyr_platform_common/module.h>

/* Values of the 11-bit DShot field: commands below 48, throttle 48..2047. */
enum dshot_command_t : uint16_t {
	DShot_cmd_motor_stop = 0,
	DShot_cmd_beacon1 = 1,
	DShot_cmd_beacon2 = 2,
	DShot_cmd_beacon3 = 3,
	DShot_cmd_beacon4 = 4,
	DShot_cmd_beacon5 = 5,
	DShot_cmd_esc_info = 6,
	DShot_cmd_spin_direction_1 = 7,
	DShot_cmd_spin_direction_2 = 8,
	DShot_cmd_3d_mode_off = 9,
	DShot_cmd_3d_mode_on = 10,
	DShot_cmd_settings_request = 11,
	DShot_cmd_save_settings = 12,
	DShot_cmd_spin_direction_normal = 20,
	DShot_cmd_spin_direction_reversed = 21,
	DShot_cmd_led0_on = 22,
	DShot_cmd_led1_on = 23,
	DShot_cmd_led2_on = 24,
	DShot_cmd_led3_on = 25,
	DShot_cmd_led0_off = 26,
	DShot_cmd_led1_off = 27,
	DShot_cmd_led2_off = 28,
	DShot_cmd_led4_off = 29,
	DShot_cmd_audio_stream_mode_on_off = 30,
	DShot_cmd_silent_mode_on_off = 31,
	DShot_cmd_signal_line_telemetry_disable = 32,
	DShot_cmd_signal_line_continuous_erpm_telemetry = 33,
	DShot_cmd_MAX = 47,
	DShot_cmd_MIN_throttle = 48,
	DShot_cmd_MAX_throttle = 2047,
};

class DShot : public ModuleBase<DShot>, public OutputModuleInterface
{
public:
	static constexpr unsigned NUM_OUTPUTS = 12;
	static constexpr int MAX_TELEMETRY_MOTORS = 8;

	DShot();
	~DShot() override;

	static int task_spawn(int argc, char *argv[]);
	static int custom_command(int argc, char *argv[]);
	static int print_usage(const char *reason = nullptr);

	int print_status() override;

	/* Runs the cycle once more, so that the driver stops without waiting for its next wake-up. */
	void request_stop() override
	{
		ModuleBase::request_stop();
		ScheduleNow();
	}

	void mixerChanged() override;

	bool updateOutputs(uint16_t outputs[MAX_ACTUATORS], unsigned num_outputs,
			   unsigned num_control_groups_updated) override;

	/*
	 * From the shell's task: hands a command to the driver (motor_index from 0, -1 for the first
	 * eight channels) and waits until the driver has taken it, at most 2 s ("DShot command
	 * timeout!"). Returns 0.
	 */
	int send_command_thread_safe(dshot_command_t command, int num_repetitions, int motor_index);

private:
	struct Command {
		dshot_command_t command{DShot_cmd_motor_stop};
		int num_repetitions{0};
		uint8_t motor_mask{0xff}; // bit i: channel i + 1
		bool save{false};
	};

	void Run() override;

	/* Reads the parameters; the minimum of every channel from DSHOT_MIN (1 for reversible
	 * motors). */
	void update_params();

	/* First call: the DShot groups, their rate and the timer set-up (tried again each cycle
	 * after a failure); then arms or disarms the outputs. */
	void enable_dshot_outputs(bool enabled);

	void init_telemetry(const char *device, bool swap_rxtx);

	/* Stores one ESC's serial telemetry; true when a round over all motors completed. */
	bool handle_new_telemetry_data(int telemetry_index, const DShotTelemetry::EscData &data, bool ignore_rpm);

	/* Reads the bidirectional eRPM values once every motor has a new one; how many were read. */
	int handle_new_bdshot_erpm();

	void publish_esc_status();

	void handle_vehicle_commands();

	uint16_t convert_output_to_3d_scaling(uint16_t value) const;

	int32_t esc_rpm(int32_t erpm_hundreds) const;

	int _last_telemetry_index{-1};
	uint8_t _actuator_functions[MAX_TELEMETRY_MOTORS] {};

	MixingOutput _mixing_output{"PWM_MAIN", NUM_OUTPUTS, *this, MixingOutput::SchedulingPolicy::Auto, false, false, 1};
	uint32_t _reversible_outputs{0};

	DShotTelemetry *_telemetry{nullptr};

	vEDO::PublicationMulti<esc_status_s> esc_status_pub{ORB_ID(esc_status)};
	esc_status_s _esc_status{};

	// Shared with the shell: the telemetry request (device name written before the flag).
	static char _telemetry_device[20];
	static bool _telemetry_swap_rxtx;
	static vyr::atomic<bool> _request_telemetry_init;

	vyr::atomic<Command *> _new_command{nullptr};

	bool _outputs_initialized{false};
	bool _outputs_on{false};
	bool _bidirectional_dshot_enabled{false};

	uint32_t _output_mask{(1u << NUM_OUTPUTS) - 1};
	int _num_motors{0};

	perf_counter_t _cycle_perf;
	perf_counter_t _bdshot_rpm_perf;
	perf_counter_t _dshot_telem_perf;

	Command _current_command{};

	vEDO::SubscriptionInterval _parameter_update_sub{ORB_ID(parameter_update), 1000000};
	vEDO::Subscription _vehicle_command_sub{ORB_ID(vehicle_command)};
	vEDO::Publication<vehicle_command_ack_s> _command_ack_pub{ORB_ID(vehicle_command_ack)};
	uint16_t _esc_status_counter{0};

	DEFINE_PARAMETERS(
		(ParamFloat<vyr::params::DSHOT_MIN>) _param_dshot_min,
		(ParamBool<vyr::params::DSHOT_3D_ENABLE>) _param_dshot_3d_enable,
		(ParamInt<vyr::params::DSHOT_3D_DEAD_H>) _param_dshot_3d_dead_h,
		(ParamInt<vyr::params::DSHOT_3D_DEAD_L>) _param_dshot_3d_dead_l,
		(ParamInt<vyr::params::MOT_POLE_COUNT>) _param_mot_pole_count,
		(ParamBool<vyr::params::DSHOT_BIDIR_EN>) _param_bidirectional_enable
	)
};
