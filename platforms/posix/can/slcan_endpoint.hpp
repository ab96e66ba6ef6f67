/*
 * A serial-line CAN adapter on the host's CAN bus, speaking the Lawicel ASCII protocol on a
 * pseudo-terminal, so that a program outside the firmware (a CAN tool on the host) joins the bus
 * the flight controller's FDCAN1 is on.
 *
 * Commands, each ended by CR (LF is ignored):
 *   ""         nothing; answered with CR
 *   Sn         bit rate n (0-8: 10k 20k 50k 100k 125k 250k 500k 800k 1M), channel closed only
 *   Zn         time stamps on received frames off (Z0, the default) or on (Z1), channel closed only
 *   O          opens the channel (a bit rate must be set): the adapter joins the bus
 *   C          closes the channel: leaves the bus, frames not yet sent are dropped
 *   F          status flags as "Fhh" and CR, then the latched flags clear: 0x02 send queue full,
 *              0x04 error warning, 0x08 data overrun, 0x20 error passive, 0x80 bus error
 *   tiiildd..  standard frame (3 hex digits id, length 0-8, the data bytes), channel open only;
 *              answered "z" and CR when queued
 *   Tiiiiiiiildd..  extended frame (8 hex digits id); answered "Z" and CR
 * Anything else, a malformed frame or a command in the wrong channel state is answered with BEL
 * (0x07). A line longer than 31 characters is refused whole.
 *
 * From the bus, while the channel is open and the bus runs at its rate, every frame goes to the
 * line as "tiiildd.." or "Tiiiiiiiildd.." and CR (remote frames are not passed on); with time stamps
 * on, 4 hex digits before the CR give the bus's time at the frame's end in milliseconds, modulo
 * 60000 (the bus's time is the firmware's clock: a tool outside times the frames by it, not by
 * when it got round to reading them). Up to 32
 * frames wait to be sent, in the order given; a frame nobody acknowledges is sent again for
 * ever, as a real adapter does. The adapter leaves bus-off on its own.
 *
 * Threads: the pseudo-terminal's watcher thread handles commands under the bus lock; frames from
 * the bus are written to the line from the bus's side (the line write never waits: a full line
 * drops the frame and sets the overrun flag).
 */
#pragma once

#include "can_bus.hpp"

#include <stddef.h>
#include <stdint.h>

namespace vyr
{
namespace serial
{
struct Pty;
}

namespace can
{

class SlcanEndpoint : public Controller
{
public:
	static constexpr unsigned kTxCapacity = 32;
	static constexpr size_t kLineMax = 31;
	static constexpr uint64_t kTimestampWrapMs = 60000;

	explicit SlcanEndpoint(Bus &bus, const char *name = "slcan");
	~SlcanEndpoint() override;

	/* Opens the pseudo-terminal and links host_link_path to its other end. 0 or a negated errno. */
	int open(const char *host_link_path);
	void close();

	/* Handles bytes as if they came from the line (the watcher calls it). */
	void input(const char *bytes, size_t len);

	/* Whether the channel is open, and at which rate (bit/s, 0 when none set). */
	bool channel_open();
	uint32_t channel_bitrate();
	/* Protocol errors the adapter has counted since it was made. */
	uint32_t errors_counted();

protected:
	bool offer(BusFrame &frame) override;
	void transmitted(uint64_t now_us) override;
	void received(const BusFrame &frame, uint64_t now_us) override;
	void error_counted(bool ack_error) override;

private:
	static short wanted(void *ctx);
	static void ready(void *ctx, short revents);
	void command_locked(const char *line, size_t len, uint64_t now_us);
	bool parse_frame(const char *line, size_t len, BusFrame &out) const;
	void reply(const char *text, size_t len);

	Bus &_bus_ref;
	serial::Pty *_pty{nullptr};
	char _line[kLineMax + 1] {};
	size_t _line_len{0};
	bool _line_overflow{false};
	uint32_t _rate{0};
	bool _open{false};
	bool _timestamps{false};
	BusFrame _tx[kTxCapacity] {};
	unsigned _tx_head{0};
	unsigned _tx_count{0};
	bool _bus_error{false};
	bool _overrun{false};
	uint32_t _errors{0};
};

} // namespace can
} // namespace vyr
