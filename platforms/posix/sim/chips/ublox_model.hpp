/*
 * u-blox receiver on a serial port (`hostsim` name "ublox"): a ZED-F9P by default, or an older
 * u-blox 8 or u-blox 6 for fixtures.
 *
 * Power-up: UART1 at 38400 baud (the older ones at 9600) sending the default NMEA sentences
 * (GGA, GLL, GSA, GSV, RMC, VTG) once a second. It hears and sends only at its own rate.
 *
 * It answers as the receiver does:
 * - CFG-VALSET (ZED-F9P only; the older ones answer ACK-NAK): items set in the RAM layer, ACK-ACK;
 *   a new UART1 rate takes effect after the acknowledgement.
 * - CFG-CFG: ACK-ACK; clearing and loading brings the default configuration back.
 * - CFG-PRT, CFG-MSG, CFG-RATE, CFG-NAV5, CFG-GNSS (the per-message configuration of older
 *   receivers; the u-blox 6 knows neither NAV-PVT nor CFG-GNSS).
 * - MON-VER polls: its identity (ZED-F9P: hardware "00190000", "FWVER=HPG 1.32",
 *   "PROTVER=27.31", "MOD=ZED-F9P").
 * - CFG-RST: a controlled software reset. The RAM configuration is lost (38400 and NMEA again);
 *   a fix again after 1 s (hot: nothing cleared), 2 s (warm: ephemeris cleared) or 5 s (cold).
 * - RTCM 3 frames written to it are taken; with RXM-RTCM enabled each is reported.
 *
 * Outputs follow the message-rate keys of UART1 (or CFG-MSG) and the measurement period; per
 * epoch NAV-PVT first, then NAV-HPPOSLLH, NAV-DOP, NAV-STATUS, MON-RF, NAV-SAT (every n-th
 * epoch for rate n; the world's satellites, all used), NAV-RELPOSNED (a 0.50 m baseline along
 * the body's x axis, turned by the world's attitude), the older messages and RTCM 3 output. World
 * fix types 4, 5 and 6 appear as a differential solution, a floating and a fixed carrier
 * solution.
 *
 * Faults (`hostsim fault ublox 0 ...`): stop = silent (and deaf), stale = the same epoch again
 * and again, garbage = random bytes instead of everything it sends (and deaf), nack = ACK-NAK to
 * every CFG message.
 */
#pragma once

#include "../chip_model.hpp"
#include "../serial_device.hpp"
#include "byte_queue.hpp"
#include "gnss_sky.hpp"

#include <stdint.h>

namespace vyr
{
namespace sim
{

class UbloxModel : public ChipModel, public SerialDeviceModel
{
public:
	enum class Generation : uint8_t {
		f9p,    // ZED-F9P, protocol 27.31
		m8,     // u-blox 8, protocol 18
		m6,     // u-blox 6, protocol 7
	};

	explicit UbloxModel(Generation generation = Generation::f9p);
	~UbloxModel() override;

	uint32_t baud() const override { return _config.baud; }
	void receive(const uint8_t *data, size_t len, uint64_t now_us) override;
	size_t transmit(uint8_t *out, size_t size, uint64_t now_us) override;
	uint64_t next_transmit_us() const override;

	// What a test can look at (hold the bus-model lock).
	/* Value of a configuration item in the RAM layer; 0 when never set. */
	uint32_t config_item(uint32_t key) const;
	/* Messages per solution of an output (by class and id) on UART1. */
	uint8_t output_rate(uint8_t cls, uint8_t id) const;
	uint16_t measurement_period_ms() const { return _config.meas_ms; }
	bool nmea_output() const { return _config.out_nmea; }
	uint32_t rtcm_frames_received() const { return _rtcm_frames; }
	uint16_t last_rtcm_message() const { return _last_rtcm_type; }
	uint32_t resets() const { return _resets; }
	uint16_t last_reset_mask() const { return _last_reset_mask; }
	uint32_t cfg_messages() const { return _cfg_messages; }

	/* The identity MON-VER reports (software, hardware, extensions). */
	struct Identity {
		const char *software;
		const char *hardware;
		const char *extensions[6];
	};

	/* Outputs by index; a row per message the model can send. */
	static constexpr int kOutputs = 21;

private:
	struct Item {
		uint32_t key;
		uint32_t value;
	};

	struct Config {
		uint32_t baud;
		bool in_ubx, in_nmea, in_rtcm;
		bool out_ubx, out_nmea, out_rtcm;
		uint16_t meas_ms;
		uint16_t nav_rate;
		uint8_t dyn_model;
		uint8_t rate[kOutputs];
		Item items[160];
		int item_count;
	};

	void power_on(uint64_t now_us, uint32_t fix_delay_ms);
	Config default_config() const;
	uint64_t period_us() const;
	void schedule_from(uint64_t now_us);
	void catch_up_epochs(uint64_t now_us);
	void emit_epoch(uint64_t epoch_us);

	void parse(uint8_t b, uint64_t now_us);
	void handle_ubx(uint64_t now_us);
	void handle_rtcm();
	void handle_valset(const uint8_t *p, uint16_t len);
	void handle_cfg_prt(const uint8_t *p, uint16_t len);
	bool handle_cfg_msg(const uint8_t *p, uint16_t len);
	void handle_reset(const uint8_t *p, uint16_t len, uint64_t now_us);
	void set_item(uint32_t key, uint32_t value);
	void change_baud_after_reply(uint32_t baud);

	void send_ubx(uint8_t cls, uint8_t id, const void *payload, uint16_t len);
	void send_ack(bool ack, uint8_t cls, uint8_t id);
	void send_bytes(const void *data, size_t len);
	void send_mon_ver();

	// Epoch outputs (ublox_epoch.cpp).
	void out_nav_pvt(const GnssSolution &s);
	void out_nav_hpposllh(const GnssSolution &s);
	void out_nav_dop(const GnssSolution &s);
	void out_nav_status(const GnssSolution &s, uint64_t epoch_us);
	void out_mon_rf();
	void out_mon_hw();
	void out_nav_sat(const GnssSolution &s);
	void out_nav_svinfo(const GnssSolution &s);
	void out_nav_relposned(const GnssSolution &s, const WorldState &w);
	void out_nav_posllh(const GnssSolution &s);
	void out_nav_sol(const GnssSolution &s);
	void out_nav_velned(const GnssSolution &s);
	void out_nav_timeutc(const GnssSolution &s);
	void out_rtcm(uint16_t message, const GnssSolution &s);
	void out_nmea(const GnssSolution &s);

	const Generation _generation;
	Config _config{};
	ByteQueue<16384> _out;
	uint32_t _pending_baud{0};

	bool _powered{false};
	uint64_t _power_on_us{0};
	uint64_t _fix_at_us{0};
	uint64_t _next_epoch_us{0};
	uint64_t _epochs{0};

	// The last epoch's bytes, sent again while stale.
	uint8_t _last_epoch[4096] {};
	size_t _last_epoch_len{0};
	bool _capturing{false};

	// Input framing.
	enum class Rx : uint8_t { idle, ubx_sync2, ubx_header, ubx_payload, rtcm };
	Rx _rx{Rx::idle};
	uint8_t _frame[1100] {};
	size_t _frame_len{0};
	size_t _frame_need{0};

	uint32_t _rtcm_frames{0};
	uint16_t _last_rtcm_type{0};
	uint32_t _resets{0};
	uint16_t _last_reset_mask{0};
	uint32_t _cfg_messages{0};
	uint32_t _noise{0x1234567u};
};

} // namespace sim
} // namespace vyr
