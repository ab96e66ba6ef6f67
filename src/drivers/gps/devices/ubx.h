/*
 * GPSDriverUBX: the u-blox UBX protocol.
 *
 * configure() finds the receiver's baud rate, moves it to the rate wanted and sets it up: with
 * configuration items (CFG-VALSET, receivers of protocol version 27 and later) or with the
 * older per-message configuration. receive() decodes the navigation messages into the gps
 * record (NAV-PVT, or NAV-POSLLH/SOL/VELNED/TIMEUTC on receivers without it; NAV-HPPOSLLH for
 * RTK fixed positions; NAV-DOP, NAV-STATUS, MON-RF/MON-HW, RXM-RTCM), the satellite record
 * (NAV-SAT / NAV-SVINFO, when one was given) and relative antenna positions (NAV-RELPOSNED, which
 * also gives the vehicle heading in the rover modes of a moving-base set-up). With RTCM output
 * active, RTCM 3 frames on the same stream are split off and handed out.
 *
 * Messages the driver does not use are asked to stop (at most once a second).
 */
#pragma once

#include "gps_helper.h"
#include "rtcm.h"
#include "ubx_messages.h"

class GPSDriverUBX : public GPSBaseStationSupport
{
public:
	enum class UBXMode : uint8_t {
		Normal = 0,                    // plain receiver
		RoverWithMovingBase = 1,       // heading rover; corrections from the base on UART2
		MovingBase = 2,                // moving base; corrections out on UART2
		RoverWithMovingBaseUART1 = 3,  // heading rover; corrections from the base on UART1
		MovingBaseUART1 = 4,           // moving base; corrections out on UART1
		RoverWithStaticBaseUart2 = 5,  // rover; corrections from a static base on UART2
		GroundControlStation = 6,      // NMEA out on UART2
	};

	enum class Board : uint8_t {
		unknown = 0,
		u_blox5 = 5,
		u_blox6 = 6,
		u_blox7 = 7,
		u_blox8 = 8,
		u_blox9 = 9,
		u_blox9_F9P_L1L2 = 10,
		u_blox10 = 11,
		u_blox9_F9P_L1L5 = 12,
		u_blox10_L1L5 = 13,
		u_blox_X20 = 14,
	};

	GPSDriverUBX(Interface gpsInterface, GPSCallbackPtr callback, void *callback_user, sensor_gps_s *gps_position,
		     satellite_info_s *satellite_info, uint8_t dynamic_model = 7, float heading_offset = 0.f,
		     int32_t uart2_baudrate = 0, UBXMode mode = UBXMode::Normal);
	~GPSDriverUBX() override;

	int configure(unsigned &baudrate, const GPSConfig &config) override;
	int receive(unsigned timeout) override;
	int reset(GPSRestartType restart_type) override;
	bool shouldInjectRTCM() override { return _configured && _mode != UBXMode::RoverWithMovingBase; }

	Board board() const { return _board; }
	/* Hash of the receiver's software and hardware version texts (0 before MON-VER). */
	uint32_t version_hash() const { return _ubx_version; }
	bool protocol_27_or_higher() const { return _proto_ver_27_or_higher; }
	bool uses_nav_pvt() const { return _use_nav_pvt; }

private:
	enum ubx_ack_state_t : uint8_t {
		UBX_ACK_IDLE = 0,
		UBX_ACK_WAITING = 1,
		UBX_ACK_GOT_ACK = 2,
		UBX_ACK_GOT_NAK = 3,
	};

	enum ubx_decode_state_t : uint8_t {
		UBX_DECODE_SYNC1 = 0,
		UBX_DECODE_SYNC2,
		UBX_DECODE_CLASS,
		UBX_DECODE_ID,
		UBX_DECODE_LENGTH1,
		UBX_DECODE_LENGTH2,
		UBX_DECODE_PAYLOAD,
		UBX_DECODE_CHKSUM1,
		UBX_DECODE_CHKSUM2,
	};

	enum ubx_rxmsg_state_t : uint8_t {
		UBX_RXMSG_IGNORE = 0,
		UBX_RXMSG_HANDLE = 1,
		UBX_RXMSG_DISABLE = 2,
		UBX_RXMSG_ERROR_LENGTH = 3,
	};

	static constexpr size_t kBufSize = 92;

	union Buffer {
		ubx::NavPvt nav_pvt;
		ubx::NavHpposllh nav_hpposllh;
		ubx::NavPosllh nav_posllh;
		ubx::NavSol nav_sol;
		ubx::NavVelned nav_velned;
		ubx::NavTimeutc nav_timeutc;
		ubx::NavDop nav_dop;
		ubx::NavStatus nav_status;
		ubx::NavSvin nav_svin;
		ubx::NavRelposned nav_relposned;
		ubx::RxmRtcm rxm_rtcm;
		ubx::MonHw7 mon_hw7;
		ubx::MonHw6 mon_hw6;
		ubx::Ack ack;
		struct {
			ubx::NavSatHeader header;
			uint8_t sv[12];
		} sat;
		struct {
			ubx::MonRfHeader header;
			ubx::MonRfBlock block;
		} mon_rf;
		uint8_t raw[kBufSize];
	};

	static_assert(sizeof(Buffer) == kBufSize, "payload buffer");

	void decodeInit();
	void addByteToChecksum(uint8_t b);
	/* 0, or 1 (solution), 2 (satellites) when a message completed. */
	int parseChar(uint8_t b);
	/* 0: take the payload; otherwise the decoder restarts. */
	int payloadRxInit();
	/* 1 when the payload is complete, 0 to go on, -1 to restart. */
	int payloadRxAdd(uint8_t b);
	int payloadRxAddNavSat(uint8_t b);
	int payloadRxAddNavSvinfo(uint8_t b);
	int payloadRxAddMonVer(uint8_t b);
	int payloadRxDone();
	void handleNavPvt();
	void handleRelposned();
	void handleMonVerExtension(const char *text);
	void setUtcTime(int year, int month, int day, int hour, int minute, int second, int32_t nano);

	bool sendMessage(uint16_t msg, const void *payload, uint16_t length);
	int waitForAck(uint16_t msg, unsigned timeout);

	void cfgValsetBegin(int &offset);
	bool cfgValset(uint32_t key, uint32_t value, int &offset);
	/* A message-rate key for UART1 and (except on u-blox 10 boards) USB. */
	bool cfgValsetPort(uint32_t key_base, uint8_t value, int &offset);
	/* Sends the CFG-VALSET built so far; with wait, 0 only after its acknowledgement. */
	int cfgValsetSend(int offset, bool wait);
	/* UART2 as the RTCM link: 8N1 at the configured rate, RTCM in and out as asked, UBX off,
	 * NMEA in off (NMEA out on only where asked). */
	void cfgValsetUart2(bool rtcm_in, bool nmea_out, bool rtcm_out, int &offset);
	/* UART1's protocols: UBX in and out, RTCM in, NMEA in off, RTCM out as asked. */
	void cfgValsetUart1Protocols(bool rtcm_out, int &offset);
	/* The moving base's RTCM messages on one port (and 4072.0 on boards that send it). */
	template<size_t N>
	void cfgValsetMovingBaseRtcm(const uint32_t (&keys)[N], uint32_t key_4072_0, int &offset);
	bool configureMessageRate(uint16_t msg, uint8_t rate);
	int configureMessageRateAndAck(uint16_t msg, uint8_t rate);
	bool sendCfgPrt(unsigned baudrate);
	void disableMessage();

	int configureDevice(const GPSConfig &config);
	int configureDevicePreV27(const GPSConfig &config);
	int configureDeviceGnss(const GPSConfig &config);
	int activateRTCMOutput(bool reduce_rate);

	bool isUblox10() const { return _board == Board::u_blox10 || _board == Board::u_blox10_L1L5; }
	bool isRoverMode() const { return _mode == UBXMode::RoverWithMovingBase || _mode == UBXMode::RoverWithMovingBaseUART1; }

	const Interface _interface;
	uint64_t _disable_cmd_last{0};
	sensor_gps_s *_gps_position{nullptr};
	satellite_info_s *_satellite_info{nullptr};
	ubx_ack_state_t _ack_state{UBX_ACK_IDLE};
	Buffer _buf{};
	ubx_decode_state_t _decode_state{UBX_DECODE_SYNC1};
	ubx_rxmsg_state_t _rx_state{UBX_RXMSG_IGNORE};
	bool _configured{false};
	bool _got_posllh{false};
	bool _got_velned{false};
	bool _proto_ver_27_or_higher{false};
	bool _use_nav_pvt{false};
	bool _handled{false};
	uint8_t _rx_ck_a{0};
	uint8_t _rx_ck_b{0};
	uint8_t _dyn_model{7};
	uint16_t _ack_waiting_msg{0};
	uint16_t _rx_msg{0};
	uint16_t _rx_payload_index{0};
	uint16_t _rx_payload_length{0};
	uint32_t _ubx_version{0};
	uint64_t _last_timestamp_time{0};
	Board _board{Board::unknown};
	OutputMode _output_mode{OutputMode::GPS};
	RTCMParsing *_rtcm_parsing{nullptr};
	const UBXMode _mode;
	const float _heading_offset;
	const int32_t _uart2_baudrate;

	// Message being built for CFG-VALSET (kept apart from the receive buffer, which a reply
	// may fill while the next message is prepared).
	uint8_t _tx_buf[kBufSize] {};
};
