/*
 * msp_osd: the on-screen display of digital video goggles over a serial port, in MSP version 1
 * frames at 115200 baud. A work item on lp_default, every 100 ms.
 *
 * Each cycle sends, in this order: a channel change asked for by the `channel` verb (message 88);
 * a request for the transmitter's configuration (an empty message 88) until one came; then, while
 * OSD_SYMBOLS is not 0, the display-port heartbeat and clear, the scrolling status line, the
 * flight-controller identifier, the elements and records below, and the draw command. Received
 * frames bring the transmitter's configuration (89), its band table (227) and power levels (228),
 * which the `channel` verb uses to switch the video channel by band letter and number.
 *
 * Reads battery_status, home_position, input_rc, log_message, vehicle_attitude,
 * vehicle_global_position, vehicle_gps_position, vehicle_local_position, vehicle_status and
 * parameter_update; publishes nothing. No allocation after start.
 */
#pragma once

#include "MessageDisplay.hpp"
#include "MspV1.hpp"
#include "msp_defines.h"
#include "vedo_to_msp.hpp"

#include <drivers/drv_hrt.h>
#include <vEDO/Subscription.hpp>
#include <vEDO/SubscriptionInterval.hpp>
#include <vEDO/topics/parameter_update.h>
#include <vyr/sem.h>
#include <vyr_common/atomic.h>
#include <vyr_common/workqueue/ScheduledWorkItem.hpp>
#include <vyr_platform_common/module.h>
#include <vyr_platform_common/module_params.h>

#include <stdint.h>

class MspOsd : public ModuleBase<MspOsd>, public ModuleParams, public vyr::ScheduledWorkItem
{
public:
	static constexpr uint32_t kCycleUs = 100000;
	static constexpr uint32_t kBaudrate = 115200;

	explicit MspOsd(const char *device);
	~MspOsd() override;

	static int task_spawn(int argc, char *argv[]);
	static int custom_command(int argc, char *argv[]);
	static int print_usage(const char *reason = nullptr);

	int print_status() override;

	/*
	 * Selects a video channel by band letter (case ignored) and channel number ("R3"), from the
	 * band table the transmitter sent; the next cycle sends it. 0, -1 when no band with that
	 * letter has that channel, -2 without a band table.
	 */
	int set_channel(const char *channel);

	/* Completed cycles (tests wait on it). */
	uint32_t runs() const { return _runs.load(); }

	struct PerformanceData {
		bool initialization_problems{false};
		unsigned long successful_sends{0};
		unsigned long unsuccessful_sends{0};
	};

private:
	static constexpr int kBands = 7;
	static constexpr int kPowerLevels = 5;

	void Run() override;
	void updateParams() override;

	bool open_port();
	void Receive();
	void send_vtx_channel();
	void draw();

	bool Send(uint8_t message_id, const void *payload);
	bool Send(uint8_t message_id, const void *payload, uint32_t size);
	bool enabled(int symbol_bit) const { return (_param_osd_symbols.get() & (1 << symbol_bit)) != 0; }

	MspV1 _msp;
	int _msp_fd{-1};
	msp_osd::MessageDisplay _display;
	msp_osd::StatusLineState _status_line;
	bool _is_initialized{false};
	char _device[64] {};
	PerformanceData _performance_data{};

	// The transmitter's state: written by the cycle (received records) and by the channel verb
	// in the shell's thread, read by both and by the status verb.
	vyr_mutex_t _vtx_mutex;
	msp_osd::msp_set_vtx_config_t vtx_config{};
	msp_osd::msp_set_vtxtable_powerlevel_t power_levels[kPowerLevels] {};
	msp_osd::msp_set_vtxtable_band_t vtx_bands[kBands] {};
	bool has_vtx_config{false};
	bool has_power_config{false};
	bool has_vtx_bands{false};
	bool change_channel{false};

	vEDO::Subscription _battery_status_sub{ORB_ID(battery_status)};
	vEDO::Subscription _home_position_sub{ORB_ID(home_position)};
	vEDO::Subscription _input_rc_sub{ORB_ID(input_rc)};
	vEDO::Subscription _log_message_sub{ORB_ID(log_message)};
	vEDO::Subscription _vehicle_attitude_sub{ORB_ID(vehicle_attitude)};
	vEDO::Subscription _vehicle_global_position_sub{ORB_ID(vehicle_global_position)};
	vEDO::Subscription _vehicle_gps_position_sub{ORB_ID(vehicle_gps_position)};
	vEDO::Subscription _vehicle_local_position_sub{ORB_ID(vehicle_local_position)};
	vEDO::Subscription _vehicle_status_sub{ORB_ID(vehicle_status)};
	vEDO::SubscriptionInterval _parameter_update_sub{ORB_ID(parameter_update), 1000000};

	vyr::atomic<uint32_t> _runs{0};

	DEFINE_PARAMETERS(
		(ParamInt<vyr::params::OSD_SYMBOLS>) _param_osd_symbols,
		(ParamInt<vyr::params::OSD_CH_HEIGHT>) _param_osd_ch_height,
		(ParamInt<vyr::params::OSD_SCROLL_RATE>) _param_osd_scroll_rate,
		(ParamInt<vyr::params::OSD_DWELL_TIME>) _param_osd_dwell_time,
		(ParamInt<vyr::params::OSD_LOG_LEVEL>) _param_osd_log_level,
		(ParamInt<vyr::params::OSD_RC_STICK>) _param_osd_rc_stick
	)
};
