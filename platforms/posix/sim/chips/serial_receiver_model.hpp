/*
 * Base of the satellite receiver models of the protocols other than u-blox: a device on a serial
 * port that answers commands at once and sends its outputs every epoch of the world.
 *
 * A derived model handles the bytes it hears (on_byte) and fills each epoch's output (on_epoch,
 * with the solution of that time); replies go out at once (reply). A rate change after a reply
 * (change_baud_after_reply) takes effect once the reply is out.
 *
 * Faults: stop = silent and deaf, stale = the same epoch again and again, garbage = noise instead
 * of everything it sends (and deaf), nack = its commands are refused or ignored (the derived model
 * asks refusing()).
 */
#pragma once

#include "../chip_model.hpp"
#include "../serial_device.hpp"
#include "byte_queue.hpp"
#include "gnss_sky.hpp"

#include <vector>

namespace vyr
{
namespace sim
{

class SerialReceiverModel : public ChipModel, public SerialDeviceModel
{
public:
	SerialReceiverModel(const char *chip, uint32_t baud, uint32_t period_ms);
	~SerialReceiverModel() override;

	uint32_t baud() const override { return _baud; }
	void receive(const uint8_t *data, size_t len, uint64_t now_us) override;
	size_t transmit(uint8_t *out, size_t size, uint64_t now_us) override;
	uint64_t next_transmit_us() const override;

protected:
	virtual void on_byte(uint8_t b, uint64_t now_us) = 0;
	virtual void on_epoch(const GnssSolution &s, const WorldState &w, uint64_t epoch_us) = 0;

	/* Bytes of the epoch being built (on_epoch). */
	void send(const void *data, size_t len);
	/* Bytes sent at once (an answer). */
	void reply(const void *data, size_t len);
	void reply_text(const char *text);
	void change_baud_after_reply(uint32_t baud);
	void set_period_ms(uint32_t period_ms);
	void set_period_us(uint64_t period_us);
	uint64_t period_us() const { return _period_us; }
	bool refusing() const { return fault() == ChipFault::nack; }

private:
	void emit_due(uint64_t now_us);
	void emit(uint64_t epoch_us);
	void scramble(uint8_t *bytes, size_t len);

	uint32_t _baud;
	uint32_t _pending_baud{0};
	uint64_t _period_us;
	uint64_t _next_us{0};
	bool _started{false};
	ByteQueue<16384> _out;
	std::vector<uint8_t> _epoch;
	std::vector<uint8_t> _last;
	uint32_t _noise{0x13579BDu};
};

} // namespace sim
} // namespace vyr
