/*
 * rc_input: the radio-control receiver on one serial port, whatever protocol it speaks.
 *
 * Every 4 ms on the port's work queue it reads what arrived and hands it to the decoder of the
 * protocol it is trying (SBUS, DSM, ST24, SUMD, CRSF, GHST in turn, 0.5 s each, with the port set
 * up for each) until one yields channels; then it stays on that protocol (for good while armed,
 * otherwise until the receiver has been silent for 1 s). RC_INPUT_PROTO fixes the protocol; left
 * at -1, it learns the protocol found after 3 s of lock while disarmed. CRSF and GHST receivers
 * get telemetry back on the same wire.
 *
 * Reads parameter_update, vehicle_status (armed), vehicle_command (receiver pairing, refused),
 * and for telemetry battery_status, vehicle_gps_position, vehicle_attitude. Publishes input_rc
 * (one record per decoded frame) and vehicle_command_ack.
 */
#pragma once

#include <drivers/drv_hrt.h>
#include <lib/perf/perf_counter.h>
#include <lib/rc/crsf_telemetry.hpp>
#include <lib/rc/ghst_telemetry.hpp>
#include <vEDO/Publication.hpp>
#include <vEDO/PublicationMulti.hpp>
#include <vEDO/Subscription.hpp>
#include <vEDO/SubscriptionInterval.hpp>
#include <vEDO/topics/input_rc.h>
#include <vEDO/topics/parameter_update.h>
#include <vEDO/topics/vehicle_command.h>
#include <vEDO/topics/vehicle_command_ack.h>
#include <vEDO/topics/vehicle_status.h>
#include <vyr_common/atomic.h>
#include <vyr_common/workqueue/ScheduledWorkItem.hpp>
#include <vyr_platform_common/module.h>
#include <vyr_platform_common/module_params.h>

#include <stdint.h>

class RCInput : public ModuleBase<RCInput>, public ModuleParams, public vyr::ScheduledWorkItem
{
public:
	enum RC_SCAN : uint8_t {
		RC_SCAN_NONE = 0,
		RC_SCAN_PPM,
		RC_SCAN_SBUS,
		RC_SCAN_DSM,
		RC_SCAN_SUMD,
		RC_SCAN_ST24,
		RC_SCAN_CRSF,
		RC_SCAN_GHST,
	};

	static constexpr const char *RC_SCAN_STRING[8] {"None", "PPM", "SBUS", "DSM", "SUMD", "ST24", "CRSF", "GHST"};

	explicit RCInput(const char *device);
	~RCInput() override;

	static int task_spawn(int argc, char *argv[]);
	static int custom_command(int argc, char *argv[]);
	static int print_usage(const char *reason = nullptr);

	int print_status() override;

	/* Schedules the cycle every 4 ms, the first at once. */
	void start();

	/* Completed runs of the work item, the first (which opens the port) included. */
	uint32_t runs() const { return _runs.load(); }
	RC_SCAN scan_state() const { return _rc_scan_state; }
	bool scan_locked() const { return _rc_scan_locked; }

private:
	static constexpr unsigned RC_MAX_BUFFER_SIZE = 37;
	static constexpr hrt_abstime _current_update_interval = 4000;
	static constexpr hrt_abstime kScanWindowUs = 500000;
	static constexpr hrt_abstime kSignalLostUs = 1000000;
	static constexpr hrt_abstime kRememberProtocolUs = 3000000;

	void Run() override;

	/* Opens the port (115200 baud, then the SBUS framing, no inversion); 0 or -1. */
	int init();

	/* The next protocol to try; RC_INPUT_PROTO, when set, wins. Starts its window anew. */
	void set_rc_scan_state(RC_SCAN new_state);

	/* First cycle of a protocol's window: note its start and empty the port. */
	void begin_window(hrt_abstime now);

	/* Whether the current protocol's window is still open (or it is locked). */
	bool window_open(hrt_abstime now) const { return _rc_scan_locked || now - _rc_scan_begin <= kScanWindowUs; }

	void rc_io_invert(bool invert);

	/* Puts decoded channels into _input_rc; the number of valid channels. */
	int fill_rc_in(uint16_t raw_rc_count_local, uint16_t raw_rc_values_local[input_rc_s::RC_INPUT_MAX_CHANNELS],
		       hrt_abstime now, bool frame_drop, bool failsafe, unsigned frame_drops, int rssi = -1);

	bool decode_sbus(hrt_abstime now, int bytes);
	bool decode_dsm(hrt_abstime now, int bytes);
	bool decode_st24(hrt_abstime now, int bytes);
	bool decode_sumd(hrt_abstime now, int bytes);
	bool decode_crsf(hrt_abstime now, int bytes);
	bool decode_ghst(hrt_abstime now, int bytes);

	RC_SCAN _rc_scan_state{RC_SCAN_SBUS};

	input_rc_s _input_rc{};
	hrt_abstime _rc_scan_begin{0};
	bool _initialized{false};
	bool _rc_scan_locked{false};
	bool _armed{false};

	vEDO::SubscriptionInterval _parameter_update_sub{ORB_ID(parameter_update), 1000000};
	vEDO::Subscription _vehicle_cmd_sub{ORB_ID(vehicle_command)};
	vEDO::Subscription _vehicle_status_sub{ORB_ID(vehicle_status)};
	vEDO::PublicationMulti<input_rc_s> _input_rc_pub{ORB_ID(input_rc)};
	vEDO::Publication<vehicle_command_ack_s> _vehicle_command_ack_pub{ORB_ID(vehicle_command_ack)};

	int _rcs_fd{-1};
	char _device[20] {};
	uint8_t _rcs_buf[RC_MAX_BUFFER_SIZE] {};
	uint16_t _raw_rc_values[input_rc_s::RC_INPUT_MAX_CHANNELS] {};
	uint16_t _raw_rc_count{0};

	CRSFTelemetry *_crsf_telemetry{nullptr};
	GHSTTelemetry *_ghst_telemetry{nullptr};

	perf_counter_t _cycle_perf;
	perf_counter_t _publish_interval_perf;
	uint32_t _bytes_rx{0};
	vyr::atomic<uint32_t> _runs{0};

	DEFINE_PARAMETERS(
		(ParamInt<vyr::params::RC_RSSI_PWM_CHAN>) _param_rc_rssi_pwm_chan,
		(ParamInt<vyr::params::RC_RSSI_PWM_MIN>) _param_rc_rssi_pwm_min,
		(ParamInt<vyr::params::RC_RSSI_PWM_MAX>) _param_rc_rssi_pwm_max,
		(ParamInt<vyr::params::RC_INPUT_PROTO>) _param_rc_input_proto
	)
};
