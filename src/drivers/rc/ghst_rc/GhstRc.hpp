/*
 * ghst_rc: a GHST receiver on one serial port (420000 baud, 8N1), with telemetry back to it.
 *
 * Every 4 ms reads up to 64 bytes, decodes them and publishes each decoded frame on input_rc
 * (input_source GHST) with the signal strength, dBm and link quality of the receiver's last link
 * frame. With RC_GHST_TEL_EN set, the first decoded frame (before the lock) starts the battery and
 * GPS telemetry (GHSTTelemetry), which every later decoded frame gives its turn. Reads
 * parameter_update (and, for telemetry, battery_status and vehicle_gps_position). Port life cycle
 * and lock: SingleProtocolRc.
 */
#pragma once

#include <drivers/rc/common/SingleProtocolRc.hpp>
#include <lib/rc/ghst_telemetry.hpp>
#include <vEDO/SubscriptionInterval.hpp>
#include <vEDO/topics/parameter_update.h>
#include <vyr_platform_common/module_params.h>

class GhstRc : public SingleProtocolRc<GhstRc>, public ModuleParams
{
public:
	static constexpr const char *kName = "ghst_rc";
	static constexpr unsigned kReadSize = 64;
	static constexpr RcDecoderFamily kFamily = RC_DECODER_GHST;
	static constexpr uint8_t kInputSource = input_rc_s::RC_INPUT_SOURCE_VYRFMU_GHST;

	explicit GhstRc(const char *device);
	~GhstRc() override;

	void update_inputs();
	int configure_port(int fd);
	bool decode(hrt_abstime now, const uint8_t *bytes, unsigned n, input_rc_s &rc);
	void port_closed();

private:
	vEDO::SubscriptionInterval _parameter_update_sub{ORB_ID(parameter_update), 1000000};
	GHSTTelemetry *_ghst_telemetry{nullptr};

	DEFINE_PARAMETERS(
		(ParamBool<vyr::params::RC_GHST_TEL_EN>) _param_rc_ghst_tel_en
	)
};
