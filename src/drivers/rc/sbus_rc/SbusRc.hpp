/*
 * sbus_rc: an SBUS receiver on one serial port (100000 baud, 8E2, RX and TX inverted).
 *
 * Every 4 ms reads up to 37 bytes, decodes them and publishes each decoded frame on input_rc
 * (input_source SBUS) with the receiver's failsafe flag and the decoder's frame-drop count. The
 * signal strength comes from the channel RC_RSSI_PWM_CHAN names (scaled by RC_RSSI_PWM_MIN/MAX),
 * else it is -1. Reads parameter_update. Port life cycle and lock: SingleProtocolRc.
 */
#pragma once

#include <drivers/rc/common/SingleProtocolRc.hpp>
#include <vEDO/SubscriptionInterval.hpp>
#include <vEDO/topics/parameter_update.h>
#include <vyr_platform_common/module_params.h>

class SbusRc : public SingleProtocolRc<SbusRc>, public ModuleParams
{
public:
	static constexpr const char *kName = "sbus_rc";
	static constexpr unsigned kReadSize = 37;
	static constexpr RcDecoderFamily kFamily = RC_DECODER_SBUS;
	static constexpr uint8_t kInputSource = input_rc_s::RC_INPUT_SOURCE_VYRFMU_SBUS;

	explicit SbusRc(const char *device);

	void update_inputs();
	int configure_port(int fd);
	bool decode(hrt_abstime now, const uint8_t *bytes, unsigned n, input_rc_s &rc);

private:
	vEDO::SubscriptionInterval _parameter_update_sub{ORB_ID(parameter_update), 1000000};

	DEFINE_PARAMETERS(
		(ParamInt<vyr::params::RC_RSSI_PWM_CHAN>) _param_rc_rssi_pwm_chan,
		(ParamInt<vyr::params::RC_RSSI_PWM_MIN>) _param_rc_rssi_pwm_min,
		(ParamInt<vyr::params::RC_RSSI_PWM_MAX>) _param_rc_rssi_pwm_max
	)
};
