/*
 * The hardware-in-the-loop simulator's MAVLink link to the firmware: one channel of the project's
 * MAVLink library on an open descriptor (the firmware's USB pseudo-terminal, or a socket in
 * tests). It owns the library's transmit hooks for its channel, so frames go out as the firmware
 * packs them: a whole frame or nothing.
 *
 * Sending never blocks: what the descriptor does not take at once waits in a fixed queue
 * (kQueueBytes) and goes first at the next send or flush(); a frame that does not fit the queue
 * is dropped whole and counted.
 *
 * The peer's system id is the one of the first autopilot heartbeat received (1 until then);
 * requests go to it.
 *
 * Not thread-safe: one thread sends and receives.
 */
#pragma once

#include <lib/mavlink/mavlink.h>

#include <stddef.h>
#include <stdint.h>

namespace vyr
{
namespace sim
{

class HilLink
{
public:
	static constexpr uint8_t kSystemId = 250;
	static constexpr uint8_t kComponentId = 1;
	static constexpr size_t kQueueBytes = 4096;

	/* Result of receive(). */
	static constexpr int kClosed = -1;

	using Handler = void (*)(void *ctx, const mavlink_message_t &msg);

	/* fd: open and non-blocking; the link does not close it. chan: a library channel no other
	 * link of the process uses. */
	HilLink(int fd, mavlink_channel_t chan);
	~HilLink();

	HilLink(const HilLink &) = delete;
	HilLink &operator=(const HilLink &) = delete;

	int fd() const { return _fd; }
	uint8_t peer_system() const { return _peer_system; }

	/* Each true when the frame was written or queued, false when it was dropped. */
	bool send_heartbeat();
	bool send_sensor(const mavlink_hil_sensor_t &sensor);
	bool send_gps(const mavlink_hil_gps_t &gps);
	bool set_message_interval(uint16_t message_id, int32_t interval_us);

	/* Writes what waits in the queue, as far as the descriptor takes it. */
	void flush();

	/* Reads everything that waits and hands each complete message to handler. The number of
	 * messages, or kClosed when the peer closed the link. */
	int receive(Handler handler, void *ctx);

	unsigned dropped() const { return _dropped; }

	/* Library transmit hooks (mavlink_framing.h) of this link's channel. */
	void start_frame(int length);
	void frame_bytes(const uint8_t *buf, int length);
	int end_frame(int length);

private:
	bool sent(int result) const { return result == 0; }

	const int _fd;
	const mavlink_channel_t _chan;
	uint8_t _peer_system{1};
	bool _peer_known{false};

	uint8_t _frame[MAVLINK_MAX_PACKET_LEN] {};
	int _frame_len{0};
	bool _frame_fits{true};

	uint8_t _queue[kQueueBytes] {};
	size_t _queued{0};
	unsigned _dropped{0};

	mavlink_message_t _msg{};
	mavlink_status_t _status{};
};

} // namespace sim
} // namespace vyr
