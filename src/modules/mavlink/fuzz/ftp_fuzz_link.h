/*
 * What the file transfer fuzzing targets share: the link the server answers on (its transmit
 * side counted frame by frame, with the room a test gives it) and the request records of their
 * seeds.
 */
#pragma once

#include "../mavlink_service_link.h"

#include <stdint.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace ftp_fuzz_link
{

// What the link sent during one input. A frame whose written bytes differ from its announced
// length traps; one sent without room is dropped (the link's streams took it).
struct Transmit {
	int announced{0};
	int written{0};
	unsigned frames{0};
	unsigned room_frames{1000}; // frames the queue takes now
	std::string bytes;          // the frames sent
};

extern Transmit g_tx;

class Link : public MavlinkServiceLink
{
public:
	mavlink_channel_t service_channel() const override { return MAVLINK_COMM_0; }
	unsigned service_free_tx_buf() override;
	int service_data_rate() const override { return 115200; }
	bool service_iridium_mode() const override { return false; }
	// No streams share this link, and one thread sends: the room is held while it is there.
	unsigned service_stream_reserve() const override { return 0; }
	bool service_hold_tx(unsigned room) override { return service_free_tx_buf() >= room; }
	void service_release_tx() override {}
};

/* Appends one request record to a seed: the target's own leading bytes (its control byte ...),
 * the 12 header bytes of the payload (sequence number seq, then counted on; session 0; opcode;
 * size, or the data's length when 0; offset) and the data. */
void append_request(std::vector<uint8_t> &bytes, uint16_t &seq, std::initializer_list<uint8_t> lead, uint8_t opcode,
		    const std::string &data, uint32_t offset, uint8_t size);

} // namespace ftp_fuzz_link
