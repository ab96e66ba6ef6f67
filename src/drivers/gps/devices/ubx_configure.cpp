/*
 * GPSDriverUBX: finding the receiver's rate, setting it up, and sending messages.
 */
#include "ubx.h"

#include <new>
#include <string.h>

using namespace ubx;

namespace
{

// Finds the speed at which the receiver answers, moves the link to the wanted speed and sends the
// settings for the board and mode. configure() must learn the protocol generation and then the
// board before the device functions run, because both decide which keys or messages are sent.
// Newer receivers get lists of keys built in _tx_buf by cfgValsetBegin(), cfgValset() and
// cfgValsetSend(); older ones get one fixed structure per topic. Waiting for a reply runs the
// normal receive() loop, which records it in _ack_state.
constexpr unsigned kProbeAckTimeoutMs = 2000;
constexpr unsigned kAckTimeoutMs = 250;

constexpr unsigned kProbeRates[] = {38400, 57600, 9600, 115200, 230400, 460800, 921600};

} // namespace

// ---- configuration ----

int GPSDriverUBX::configure(unsigned &baudrate, const GPSConfig &config)
{
	// Has to be false during the whole set-up, since acknowledgements are ignored once it is true
	// and every waitForAck() would then time out.
	_configured = false;
	_output_mode = config.output_mode;

	if (_interface != Interface::UART) {
		return -1; // receivers are on serial ports here
	}

	const unsigned given = baudrate;
	// The rate to end up with, as opposed to the rates being probed. The UART1 moving-base modes
	// override even a rate given by the caller.
	unsigned desired = given != 0 ? given : 115200;

	if (_mode == UBXMode::RoverWithMovingBaseUART1 || _mode == UBXMode::MovingBaseUART1) {
		desired = 921600;
	}

	unsigned tested = 0;
	uint16_t last_msg = 0;
	bool found = false;

	for (unsigned rate : kProbeRates) {
		// A given rate limits the search to itself. One that is not in the list, such as 19200,
		// matches nothing and the function returns -1.
		if (given != 0 && rate != given) {
			continue;
		}

		tested = rate;

		if (setBaudrate(rate) != 0) {
			continue;
		}

		// Drops a partial frame made of bytes that were read at the previous rate.
		decodeInit();

		if (config.cfg_wipe) {
			CfgCfg cfg{};
			cfg.clearMask = 0xFFFFFFFFu;
			cfg.saveMask = 0;
			cfg.loadMask = 0xFFFFFFFFu;
			cfg.deviceMask = 0;

			// The wipe doubles as a probe: without an acknowledgement the rate is taken to be
			// wrong and the next one is tried.
			if (!sendMessage(CFG_CFG, &cfg, sizeof(cfg)) || waitForAck(CFG_CFG, kProbeAckTimeoutMs) != 0) {
				continue;
			}
		}

		int offset = 0;
		cfgValsetBegin(offset);
		cfgValset(key::UART1_STOPBITS, 1, offset);
		cfgValset(key::UART1_DATABITS, 0, offset);
		cfgValset(key::UART1_PARITY, 0, offset);
		cfgValset(key::UART1INPROT_UBX, 1, offset);
		cfgValset(key::UART1INPROT_NMEA, 0, offset);
		cfgValset(key::UART1OUTPROT_UBX, 1, offset);
		cfgValset(key::UART1OUTPROT_NMEA, 0, offset);

		// An acknowledged CFG-VALSET proves two things at once: the rate is right and the receiver
		// knows configuration items.
		if (cfgValsetSend(offset, false) == 0 && waitForAck(CFG_VALSET, kProbeAckTimeoutMs) == 0) {
			_proto_ver_27_or_higher = true;
			offset = 0;
			cfgValsetBegin(offset);
			// The new rate goes in a message of its own, after the probe was answered. Inside the
			// probe it could make the answer arrive at another speed and look like a failure.
			cfgValset(key::UART1_BAUDRATE, desired, offset);
			cfgValsetSend(offset, false);
			last_msg = CFG_VALSET;
			found = true;
			break;
		}

		// An older receiver: the port block.
		_proto_ver_27_or_higher = false;

		// Sends the port block with the rate being tested, so the link does not move before the
		// receiver has answered.
		if (!sendCfgPrt(rate) || waitForAck(CFG_PRT, kAckTimeoutMs) != 0) {
			continue;
		}

		if (given == 0) {
			// Replaces the target for older receivers found by searching. A u_blox8 is raised to
			// 115200 further down, once MON-VER has named the board.
			desired = 38400;
		}

		sendCfgPrt(desired);
		last_msg = CFG_PRT;
		found = true;
		break;
	}

	if (!found) {
		return -1;
	}

	// The answer to the rate change may come at either rate.
	waitForAck(last_msg, kAckTimeoutMs);

	if (tested != desired) {
		setBaudrate(desired);
		decodeInit();
	}

	// The caller learns the rate now in use through the reference, even if a later step fails.
	baudrate = desired;

	// Confirms that both sides now use the same rate, and sets _board, on which the choices in
	// configureDevice() depend.
	if (!sendMessage(MON_VER, nullptr, 0) || waitForAck(MON_VER, kAckTimeoutMs) != 0) {
		return -1;
	}

	if (_board == Board::u_blox8 && given == 0) {
		sendCfgPrt(115200);
		waitForAck(CFG_PRT, kAckTimeoutMs);
		setBaudrate(115200);
		decodeInit();
		baudrate = 115200;
	}

	if (_output_mode != OutputMode::GPS || _mode == UBXMode::MovingBaseUART1) {
		// A parser from an earlier call is reused. If the allocation fails the set-up goes on, and
		// parseChar() then decodes UBX only.
		if (_rtcm_parsing == nullptr) {
			_rtcm_parsing = new (std::nothrow) RTCMParsing();
		}

		if (_rtcm_parsing != nullptr) {
			_rtcm_parsing->reset();
		}

		if (_output_mode == OutputMode::RTCM) {
			_dyn_model = 2; // stationary
		}
	}

	const int ret = _proto_ver_27_or_higher ? configureDevice(config) : configureDevicePreV27(config);

	if (ret != 0) {
		return ret;
	}

	if (_output_mode == OutputMode::GPSAndRTCM && activateRTCMOutput(false) != 0) {
		return -1;
	}

	// Last step by necessity: from here on payloadRxInit() lets navigation data through and skips
	// acknowledgements.
	_configured = true;
	return 0;
}

bool GPSDriverUBX::sendCfgPrt(unsigned baudrate)
{
	uint16_t in = kProtoUbx | kProtoRtcm3;
	uint16_t out = kProtoUbx;

	if (_output_mode == OutputMode::GPSAndRTCM) {
		out = kProtoUbx | kProtoRtcm3;

	} else if (_output_mode == OutputMode::RTCM) {
		in = kProtoUbx;
		out = kProtoUbx | kProtoRtcm3;
	}

	CfgPrt ports[2] {};

	// One message carries the blocks for both ports, so the same protocols apply whether the
	// receiver is connected by UART1 or by USB.
	for (int i = 0; i < 2; i++) {
		ports[i].portID = i == 0 ? 1 : 3; // UART1, USB
		ports[i].mode = kCfgPrtMode8N1;
		ports[i].baudRate = baudrate;
		ports[i].inProtoMask = in;
		ports[i].outProtoMask = out;
	}

	return sendMessage(CFG_PRT, ports, sizeof(ports));
}

void GPSDriverUBX::cfgValsetUart2(bool rtcm_in, bool nmea_out, bool rtcm_out, int &offset)
{
	cfgValset(key::UART2_STOPBITS, 1, offset);
	cfgValset(key::UART2_DATABITS, 0, offset);
	cfgValset(key::UART2_PARITY, 0, offset);
	cfgValset(key::UART2INPROT_UBX, 0, offset);
	cfgValset(key::UART2INPROT_RTCM3X, rtcm_in ? 1 : 0, offset);
	cfgValset(key::UART2INPROT_NMEA, 0, offset);

	// When not asked for, the key is left out rather than sent as 0, so the receiver keeps the
	// setting it has.
	if (nmea_out) {
		cfgValset(key::UART2OUTPROT_NMEA, 1, offset);
	}

	cfgValset(key::UART2OUTPROT_UBX, 0, offset);
	cfgValset(key::UART2OUTPROT_RTCM3X, rtcm_out ? 1 : 0, offset);
	cfgValset(key::UART2_BAUDRATE, static_cast<uint32_t>(_uart2_baudrate), offset);
}

void GPSDriverUBX::cfgValsetUart1Protocols(bool rtcm_out, int &offset)
{
	cfgValset(key::UART1INPROT_UBX, 1, offset);
	cfgValset(key::UART1INPROT_RTCM3X, 1, offset);
	cfgValset(key::UART1INPROT_NMEA, 0, offset);
	cfgValset(key::UART1OUTPROT_UBX, 1, offset);
	cfgValset(key::UART1OUTPROT_RTCM3X, rtcm_out ? 1 : 0, offset);
}

template<size_t N>
void GPSDriverUBX::cfgValsetMovingBaseRtcm(const uint32_t (&keys)[N], uint32_t key_4072_0, int &offset)
{
	for (uint32_t k : keys) {
		// A key with a one-byte value takes 5 bytes of the message. Behind the UART2 settings of
		// cfgValsetUart2(), which end at byte 52 of 92, there is room for eight such keys,
		// including 4072.0.
		cfgValset(k, 1, offset);
	}

	if (_board == Board::u_blox9_F9P_L1L2) {
		cfgValset(key_4072_0, 1, offset);
	}
}

int GPSDriverUBX::configureDevice(const GPSConfig &config)
{
	int offset = 0;
	const bool rtcm_out = _output_mode != OutputMode::GPS;

	// Protocols on UART1 and USB.
	if (!isUblox10()) {
		// u-blox 10 boards skip this block. One key that a receiver refuses gets the whole message
		// rejected, so keys are sent only to boards that have them.
		cfgValsetBegin(offset);

		if (_output_mode != OutputMode::RTCM) {
			cfgValset(key::UART1INPROT_RTCM3X, 1, offset);
		}

		if (rtcm_out) {
			cfgValset(key::UART1OUTPROT_RTCM3X, 1, offset);
		}

		cfgValset(key::USBINPROT_UBX, 1, offset);

		if (_output_mode != OutputMode::RTCM) {
			cfgValset(key::USBINPROT_RTCM3X, 1, offset);
		}

		cfgValset(key::USBINPROT_NMEA, 0, offset);
		cfgValset(key::USBOUTPROT_UBX, 1, offset);

		if (rtcm_out) {
			cfgValset(key::USBOUTPROT_RTCM3X, 1, offset);
		}

		cfgValset(key::USBOUTPROT_NMEA, 0, offset);

		if (cfgValsetSend(offset, true) != 0) {
			return -1;
		}
	}

	// Navigation.
	uint16_t meas_period_ms = 100;

	// Time between measurements in milliseconds: 200 is 5 Hz, 143 about 7 Hz, 40 is 25 Hz and 100
	// is 10 Hz. RATE_NAV of 1 below gives one solution per measurement.
	switch (_board) {
	case Board::u_blox9_F9P_L1L2: meas_period_ms = 200; break;

	case Board::u_blox9_F9P_L1L5: meas_period_ms = 143; break;

	case Board::u_blox_X20: meas_period_ms = 40; break;

	default: meas_period_ms = 100; break;
	}

	cfgValsetBegin(offset);
	cfgValset(key::NAVSPG_FIXMODE, 3, offset);
	cfgValset(key::NAVSPG_UTCSTANDARD, 3, offset);
	cfgValset(key::NAVSPG_DYNMODEL, _dyn_model, offset);
	cfgValset(key::ODO_USE_ODO, 0, offset);
	cfgValset(key::ODO_USE_COG, 0, offset);
	cfgValset(key::ODO_OUTLPVEL, 0, offset);
	cfgValset(key::ODO_OUTLPCOG, 0, offset);
	cfgValset(key::RATE_MEAS, meas_period_ms, offset);
	cfgValset(key::RATE_NAV, 1, offset);
	cfgValset(key::RATE_TIMEREF, 0, offset);

	if (cfgValsetSend(offset, true) != 0) {
		return -1;
	}

	// Settings whose acknowledgement is not waited for (receivers without them answer NAK).
	cfgValsetBegin(offset);
	cfgValset(key::NAVHPG_DGNSSMODE, 3, offset);
	cfgValsetSend(offset, false);
	// A second message, so that a receiver refusing the first setting can still accept this one.
	cfgValsetBegin(offset);
	cfgValset(key::MOT_GNSSSPEED_THRS, 1, offset);
	cfgValsetSend(offset, false);

	if (configureDeviceGnss(config) != 0) {
		return -1;
	}

	// Message outputs.
	cfgValsetBegin(offset);
	cfgValsetPort(key::MSGOUT_NAV_PVT, 1, offset);

	// These boards get no NAV-HPPOSLLH. On the others it is required, because handleNavPvt()
	// leaves the position of an RTK fixed solution to it.
	if (_board != Board::u_blox9 && !isUblox10()) {
		cfgValsetPort(key::MSGOUT_NAV_HPPOSLLH, 1, offset);
		cfgValsetPort(key::MSGOUT_NAV_RELPOSNED, isRoverMode() ? 1 : 0, offset);
	}

	cfgValsetPort(key::MSGOUT_NAV_DOP, 1, offset);
	// One list per ten solutions, once a second at 100 ms, and none when there is no record to
	// fill.
	cfgValsetPort(key::MSGOUT_NAV_SAT, _satellite_info ? 10 : 0, offset);
	cfgValsetPort(key::MSGOUT_NAV_STATUS, 1, offset);
	cfgValsetPort(key::MSGOUT_MON_RF, 1, offset);

	// On the F9P boards this makes eight port pairs of 10 bytes behind a 4-byte header, 84 of 92
	// bytes. With a ninth pair the last key would not fit: cfgValset() would warn and drop it
	// while the message still went out. Further outputs need a second message.
	if (_board == Board::u_blox9 || _board == Board::u_blox9_F9P_L1L2 || _board == Board::u_blox9_F9P_L1L5) {
		cfgValsetPort(key::MSGOUT_RXM_RTCM, 1, offset);
	}

	if (cfgValsetSend(offset, true) != 0) {
		return -1;
	}

	// Makes payloadRxInit() accept NAV-PVT and ask the older position, velocity and time messages
	// to stop.
	_use_nav_pvt = true;

	// I2C protocols.
	const int32_t intf = config.interface_protocols;
	cfgValsetBegin(offset);
	cfgValset(key::I2CINPROT_UBX, (intf & I2C_IN_PROT_UBX) ? 1 : 0, offset);
	cfgValset(key::I2CINPROT_NMEA, (intf & I2C_IN_PROT_NMEA) ? 1 : 0, offset);

	if (!isUblox10()) {
		cfgValset(key::I2CINPROT_RTCM3X, (intf & I2C_IN_PROT_RTCM3X) ? 1 : 0, offset);
	}

	cfgValset(key::I2COUTPROT_UBX, (intf & I2C_OUT_PROT_UBX) ? 1 : 0, offset);
	cfgValset(key::I2COUTPROT_NMEA, (intf & I2C_OUT_PROT_NMEA) ? 1 : 0, offset);

	if (_board == Board::u_blox9_F9P_L1L2 || _board == Board::u_blox9_F9P_L1L5) {
		cfgValset(key::I2COUTPROT_RTCM3X, (intf & I2C_OUT_PROT_RTCM3X) ? 1 : 0, offset);
	}

	if (cfgValsetSend(offset, true) != 0) {
		return -1;
	}

	// The set-up of the mode.
	cfgValsetBegin(offset);

	switch (_mode) {
	case UBXMode::Normal:
		// Nothing to add in this mode. The message just begun is not sent, and the next
		// cfgValsetBegin() overwrites it.
		return 0;

	case UBXMode::MovingBase:
		cfgValsetUart2(true, false, true, offset);
		cfgValsetMovingBaseRtcm(key::MSGOUT_RTCM_MB_UART2, key::MSGOUT_RTCM_4072_0_UART2, offset);
		break;

	case UBXMode::RoverWithMovingBaseUART1:
		cfgValsetUart1Protocols(false, offset);
		break;

	case UBXMode::MovingBaseUART1:
		cfgValsetUart1Protocols(true, offset);
		cfgValsetMovingBaseRtcm(key::MSGOUT_RTCM_MB_UART1, key::MSGOUT_RTCM_4072_0_UART1, offset);
		break;

	case UBXMode::GroundControlStation:
		cfgValsetUart2(false, true, false, offset);
		break;

	case UBXMode::RoverWithMovingBase:
	case UBXMode::RoverWithStaticBaseUart2:
		// These rovers only take corrections in, so RTCM output is switched off on UART1 here and
		// on UART2 by the call below.
		cfgValset(key::UART1OUTPROT_UBX, 1, offset);
		cfgValset(key::UART1OUTPROT_RTCM3X, 0, offset);
		cfgValsetUart2(true, false, false, offset);
		break;
	}

	return cfgValsetSend(offset, true);
}

int GPSDriverUBX::configureDeviceGnss(const GPSConfig &config)
{
	const int32_t mask = config.gnss_systems;
	const bool f9p_l1l2 = _board == Board::u_blox9_F9P_L1L2;
	const bool l1l5 = _board == Board::u_blox9_F9P_L1L5 || _board == Board::u_blox10_L1L5;
	const bool x20 = _board == Board::u_blox_X20;
	int offset = 0;

	// Leaves the choice of constellations to the receiver. Only the L5 health override is sent, to
	// the boards listed, without waiting for the answer.
	if (mask == RECEIVER_DEFAULTS) {
		if (_board == Board::u_blox10_L1L5 || x20) {
			cfgValsetBegin(offset);
			cfgValset(key::SIGNAL_L5_HEALTH_OVERRIDE, 1, offset);
			cfgValsetSend(offset, false);
		}

		return 0;
	}

	cfgValsetBegin(offset);

	// QZSS follows GPS: it has no bit of its own in the mask and is switched on and off together
	// with it.
	if (mask & ENABLE_GPS) {
		cfgValset(key::SIGNAL_GPS_ENA, 1, offset);
		cfgValset(key::SIGNAL_QZSS_ENA, 1, offset);
		cfgValset(key::SIGNAL_QZSS_L1CA_ENA, 1, offset);
		cfgValset(key::SIGNAL_QZSS_L1S_ENA, 1, offset);

		if (f9p_l1l2 || x20) {
			cfgValset(key::SIGNAL_GPS_L2C_ENA, 1, offset);
			cfgValset(key::SIGNAL_QZSS_L2C_ENA, 1, offset);
		}

		if (l1l5) {
			cfgValset(key::SIGNAL_GPS_L5_ENA, 1, offset);
			cfgValset(key::SIGNAL_L5_HEALTH_OVERRIDE, 1, offset);
			cfgValset(key::SIGNAL_QZSS_L5_ENA, 1, offset);
		}

	} else {
		cfgValset(key::SIGNAL_GPS_ENA, 0, offset);
		cfgValset(key::SIGNAL_QZSS_ENA, 0, offset);

		if (f9p_l1l2 || x20) {
			cfgValset(key::SIGNAL_GPS_L2C_ENA, 0, offset);
		}

		if (l1l5) {
			cfgValset(key::SIGNAL_GPS_L5_ENA, 0, offset);
			cfgValset(key::SIGNAL_L5_HEALTH_OVERRIDE, 0, offset);
		}
	}

	const uint32_t galileo = (mask & ENABLE_GALILEO) ? 1 : 0;
	cfgValset(key::SIGNAL_GAL_ENA, galileo, offset);

	if (f9p_l1l2 || x20) {
		cfgValset(key::SIGNAL_GAL_E5B_ENA, galileo, offset);
	}

	if (l1l5) {
		cfgValset(key::SIGNAL_GAL_E5A_ENA, galileo, offset);
	}

	if (x20) {
		cfgValset(key::SIGNAL_GAL_E5B_ENA, galileo, offset);
		cfgValset(key::SIGNAL_GAL_E6_ENA, galileo, offset);
	}

	const uint32_t beidou = (mask & ENABLE_BEIDOU) ? 1 : 0;
	cfgValset(key::SIGNAL_BDS_ENA, beidou, offset);

	if (f9p_l1l2 || x20) {
		cfgValset(key::SIGNAL_BDS_B2_ENA, beidou, offset);
	}

	if (l1l5) {
		cfgValset(key::SIGNAL_BDS_B2A_ENA, beidou, offset);
	}

	if (x20) {
		cfgValset(key::SIGNAL_BDS_B3_ENA, beidou, offset);
	}

	// For the boards excluded here no GLONASS key is sent at all, so the mask bit has no effect on
	// them.
	if (_board != Board::u_blox10_L1L5 && !x20) {
		const uint32_t glonass = (mask & ENABLE_GLONASS) ? 1 : 0;

		if (glonass) {
			cfgValset(key::SIGNAL_GLO_ENA, 1, offset);
			cfgValset(key::SIGNAL_GLO_L1_ENA, 1, offset);

		} else {
			cfgValset(key::SIGNAL_GLO_ENA, 0, offset);
		}

		if (f9p_l1l2) {
			cfgValset(key::SIGNAL_GLO_L2_ENA, glonass, offset);
		}
	}

	if (l1l5 || x20) {
		const uint32_t navic = (mask & ENABLE_NAVIC) ? 1 : 0;
		cfgValset(key::SIGNAL_NAVIC_ENA, navic, offset);
		cfgValset(key::SIGNAL_NAVIC_L5_ENA, navic, offset);
	}

	// The longest list has 15 keys, on an L1L5 F9P with GPS and GLONASS on: 4 + 15 * 5 = 79 of 92
	// bytes, which leaves room for two more.
	if (cfgValsetSend(offset, true) != 0) {
		return -1;
	}

	// SBAS goes separately and unacknowledged, so a receiver that refuses it still keeps the
	// constellations set above and the set-up continues.
	cfgValsetBegin(offset);

	if (mask & ENABLE_SBAS) {
		cfgValset(key::SIGNAL_SBAS_ENA, 1, offset);
		cfgValset(key::SIGNAL_SBAS_L1CA_ENA, 1, offset);

	} else {
		cfgValset(key::SIGNAL_SBAS_ENA, 0, offset);
	}

	cfgValsetSend(offset, false);
	return 0;
}

int GPSDriverUBX::configureDevicePreV27(const GPSConfig &config)
{
	CfgRate rate{};
	rate.measRate = 200;
	rate.navRate = 1;
	rate.timeRef = 0;

	if (!sendMessage(CFG_RATE, &rate, sizeof(rate)) || waitForAck(CFG_RATE, kAckTimeoutMs) != 0) {
		return -1;
	}

	CfgNav5 nav5{};
	// Only the fields named in the mask are applied, so the zeros in the rest of the structure do
	// not change the receiver's settings.
	nav5.mask = 0x0005; // dynamic model and fix mode
	nav5.dynModel = _dyn_model;
	nav5.fixMode = 2;

	if (!sendMessage(CFG_NAV5, &nav5, sizeof(nav5)) || waitForAck(CFG_NAV5, kAckTimeoutMs) != 0) {
		return -1;
	}

	const int32_t mask = config.gnss_systems;

	if (mask != RECEIVER_DEFAULTS) {
		CfgGnss gnss{};
		gnss.msgVer = 0;
		gnss.numTrkChHw = 0;
		gnss.numTrkChUse = 0xFF;
		gnss.numConfigBlocks = 7;

		struct System {
			uint8_t id;
			uint8_t reserved;
			uint8_t max;
			bool on;
			uint32_t signals;
		};

		const System systems[7] = {
			{0, 8, 16, (mask & ENABLE_GPS) != 0, 0x01},        // GPS L1C/A
			{1, 1, 3, (mask & ENABLE_SBAS) != 0, 0x01},        // SBAS L1C/A
			{2, 4, 8, (mask & ENABLE_GALILEO) != 0, 0x01},     // Galileo E1
			{3, 8, 16, (mask & ENABLE_BEIDOU) != 0, 0x01},     // BeiDou B1I
			{4, 0, 0, false, 0},                               // IMES
			{5, 0, 3, (mask & ENABLE_GPS) != 0, 0x01},         // QZSS L1C/A with GPS
			{6, 8, 14, (mask & ENABLE_GLONASS) != 0, 0x01},    // GLONASS L1
		};

		for (int i = 0; i < 7; i++) {
			gnss.block[i].gnssId = systems[i].id;

			// A system that is off keeps the zeros of the initialised structure, so its enable bit
			// and channel numbers are 0. Its block is still sent, which is what switches it off.
			if (systems[i].on) {
				gnss.block[i].resTrkCh = systems[i].reserved;
				gnss.block[i].maxTrkCh = systems[i].max;
				// Bit 0 enables the system and the signals start at bit 16: signal mask 0x01 gives
				// 0x00010001.
				gnss.block[i].flags = 1u | (systems[i].signals << 16);
			}
		}

		if (!sendMessage(CFG_GNSS, &gnss, sizeof(gnss)) || waitForAck(CFG_GNSS, kAckTimeoutMs) != 0) {
			return -1;
		}
	}

	// A refusal, or no answer in time, is how a receiver without NAV-PVT is recognised. It then
	// gets the four older messages, of which position and velocity complete a solution in
	// receive().
	_use_nav_pvt = configureMessageRateAndAck(NAV_PVT, 1) == 0;

	if (!_use_nav_pvt) {
		if (configureMessageRateAndAck(NAV_TIMEUTC, 5) != 0 || configureMessageRateAndAck(NAV_POSLLH, 1) != 0
		    || configureMessageRateAndAck(NAV_SOL, 1) != 0 || configureMessageRateAndAck(NAV_VELNED, 1) != 0) {
			return -1;
		}
	}

	if (configureMessageRateAndAck(NAV_STATUS, 1) != 0 || configureMessageRateAndAck(NAV_DOP, 1) != 0
	    || configureMessageRateAndAck(NAV_SVINFO, _satellite_info ? 5 : 0) != 0
	    || configureMessageRateAndAck(MON_HW, 1) != 0) {
		return -1;
	}

	return 0;
}

int GPSDriverUBX::activateRTCMOutput(bool reduce_rate)
{
	if (_proto_ver_27_or_higher) {
		int offset = 0;
		cfgValsetBegin(offset);

		if (reduce_rate) {
			// One measurement per second. configure() passes false and keeps the rate that was set
			// for navigation.
			cfgValset(key::RATE_MEAS, 1000, offset);
		}

		// A rate of 5 sends the message with every fifth solution, a rate of 1 with each one.
		cfgValsetPort(key::MSGOUT_RTCM_1005, 5, offset);
		cfgValsetPort(key::MSGOUT_RTCM_1077, 1, offset);
		cfgValsetPort(key::MSGOUT_RTCM_1087, 1, offset);
		cfgValsetPort(key::MSGOUT_RTCM_1127, 1, offset);
		cfgValsetPort(key::MSGOUT_RTCM_1097, 1, offset);
		cfgValsetPort(key::MSGOUT_RTCM_1230, 1, offset);
		cfgValsetPort(key::MSGOUT_NAV_SVIN, 0, offset);
		return cfgValsetSend(offset, true);
	}

	if (reduce_rate) {
		CfgRate rate{};
		rate.measRate = 1000;
		rate.navRate = 1;
		rate.timeRef = 0;

		if (!sendMessage(CFG_RATE, &rate, sizeof(rate)) || waitForAck(CFG_RATE, kAckTimeoutMs) != 0) {
			return -1;
		}
	}

	const struct {
		uint16_t msg;
		uint8_t rate;
	} rates[] = {
		{NAV_SVIN, 0}, {RTCM3_1005, 5}, {RTCM3_1077, 1}, {RTCM3_1087, 1}, {RTCM3_1230, 1}, {RTCM3_1097, 1}, {RTCM3_1127, 1},
	};

	// Only the sending is checked here. Replies that arrive after configure() has finished are
	// skipped by payloadRxInit().
	for (const auto &r : rates) {
		if (!configureMessageRate(r.msg, r.rate)) {
			return -1;
		}
	}

	return 0;
}

// Requests the restart and does not wait, because receivers do not acknowledge CFG-RST. A result
// of 0 therefore means sent, not restarted; -2 stands for an unsupported type or a failed write.
int GPSDriverUBX::reset(GPSRestartType restart_type)
{
	CfgRst rst{};
	rst.resetMode = 1; // controlled software reset

	switch (restart_type) {
	case GPSRestartType::Hot: rst.navBbrMask = 0x0000; break;

	case GPSRestartType::Warm: rst.navBbrMask = 0x0001; break;

	case GPSRestartType::Cold: rst.navBbrMask = 0xFFFF; break;

	default: return -2;
	}

	return sendMessage(CFG_RST, &rst, sizeof(rst)) ? 0 : -2;
}

// ---- sending ----

bool GPSDriverUBX::sendMessage(uint16_t msg, const void *payload, uint16_t length)
{
	uint8_t header[6] = {kSync1, kSync2, static_cast<uint8_t>(msg & 0xFF), static_cast<uint8_t>(msg >> 8),
			     static_cast<uint8_t>(length & 0xFF), static_cast<uint8_t>(length >> 8)
			    };
	uint8_t ck_a = 0;
	uint8_t ck_b = 0;

	// The sum starts after the two sync bytes, as in the decoder. An empty MON-VER poll (0A 04 00
	// 00) gives the checksum 0E 34.
	for (int i = 2; i < 6; i++) {
		ck_a = static_cast<uint8_t>(ck_a + header[i]);
		ck_b = static_cast<uint8_t>(ck_b + ck_a);
	}

	const uint8_t *p = static_cast<const uint8_t *>(payload);

	for (uint16_t i = 0; i < length; i++) {
		ck_a = static_cast<uint8_t>(ck_a + p[i]);
		ck_b = static_cast<uint8_t>(ck_b + ck_a);
	}

	const uint8_t checksum[2] = {ck_a, ck_b};

	if (write(header, sizeof(header)) != static_cast<int>(sizeof(header))) {
		return false;
	}

	// A poll has no payload and passes a null pointer, so nothing may be read or written for
	// length 0.
	if (length > 0 && write(payload, length) != length) {
		return false;
	}

	return write(checksum, sizeof(checksum)) == static_cast<int>(sizeof(checksum));
}

int GPSDriverUBX::waitForAck(uint16_t msg, unsigned timeout)
{
	// Can be set after the request was sent without missing the reply, because incoming bytes are
	// decoded only in receive(), called below.
	_ack_state = UBX_ACK_WAITING;
	_ack_waiting_msg = msg;
	const uint64_t start = gps_absolute_time();

	while (_ack_state == UBX_ACK_WAITING && gps_absolute_time() < start + static_cast<uint64_t>(timeout) * 1000) {
		// receive() returns after each handled message, so unrelated ones just lead to another
		// round. Each round has its own full timeout: one that starts at 240 of 250 ms can make
		// the whole wait nearly twice as long.
		receive(timeout);
	}

	const int ret = _ack_state == UBX_ACK_GOT_ACK ? 0 : -1;
	// Back to idle, so a late reply cannot change the state before the next wait.
	_ack_state = UBX_ACK_IDLE;
	return ret;
}

void GPSDriverUBX::cfgValsetBegin(int &offset)
{
	CfgValsetHeader header{};
	header.version = 0;
	// Settings go to RAM only and are lost when the receiver loses power, so configure() has to
	// run again after that.
	header.layers = 1; // RAM
	memcpy(_tx_buf, &header, sizeof(header));
	offset = sizeof(header);
}

// Appends one key and its value and moves the offset on: a one-byte value at offset 4 moves it to
// 9. When the pair does not fit, nothing is written and the offset stays, so the message remains
// valid without that key.
bool GPSDriverUBX::cfgValset(uint32_t key_id, uint32_t value, int &offset)
{
	// The width comes from the key itself, so callers pass every value as 32 bits and must keep it
	// within that width.
	const unsigned size = key::value_size(key_id);

	if (size == 0 || size > 4 || offset + 4 + static_cast<int>(size) > static_cast<int>(kBufSize)) {
		GPS_WARN("buf for CFG_VALSET too small");
		return false;
	}

	memcpy(_tx_buf + offset, &key_id, sizeof(key_id));
	offset += 4;
	memcpy(_tx_buf + offset, &value, size); // little-endian: the low bytes
	offset += static_cast<int>(size);
	return true;
}

// Expects the key for the I2C port. The keys for UART1, UART2 and USB follow it in that order,
// hence the steps of 1 and 3.
bool GPSDriverUBX::cfgValsetPort(uint32_t key_base, uint8_t value, int &offset)
{
	if (!cfgValset(key_base + 1, value, offset)) { // UART1
		return false;
	}

	return isUblox10() || cfgValset(key_base + 3, value, offset); // USB
}

// The offset reached while building is the payload length. Without waiting, 0 only says that the
// bytes were written.
int GPSDriverUBX::cfgValsetSend(int offset, bool wait)
{
	if (!sendMessage(CFG_VALSET, _tx_buf, static_cast<uint16_t>(offset))) {
		return -1;
	}

	return wait ? waitForAck(CFG_VALSET, kAckTimeoutMs) : 0;
}

bool GPSDriverUBX::configureMessageRate(uint16_t msg, uint8_t rate)
{
	if (_proto_ver_27_or_higher) {
		GPS_WARN("FIXME: use of deprecated msg CFG_MSG (%i %i)", msg & 0xFF, msg >> 8);
	}

	// The short form with a single rate applies to the port on which the message arrives. A rate
	// of 0 stops the message, which is what disableMessage() uses.
	CfgMsg cfg{static_cast<uint8_t>(msg & 0xFF), static_cast<uint8_t>(msg >> 8), rate};
	return sendMessage(CFG_MSG, &cfg, sizeof(cfg));
}

int GPSDriverUBX::configureMessageRateAndAck(uint16_t msg, uint8_t rate)
{
	if (!configureMessageRate(msg, rate)) {
		return -1;
	}

	// The reply names CFG-MSG and not the message whose rate was set, so requests must be sent and
	// answered one at a time.
	return waitForAck(CFG_MSG, kAckTimeoutMs);
}
