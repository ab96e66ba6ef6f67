/*
 * One DroneCAN frame: the fields of the 29-bit CAN id and of the tail byte, and up to 7 payload
 * bytes.
 *
 * CAN id layouts (bit 28 first):
 *   message            priority(5) | data type id(16) | 0 | source node id(7)
 *   anonymous message  priority(5) | discriminator(14) | data type id(2) | 0 | 0(7)
 *   service            priority(5) | data type id(8) | request(1) | destination(7) | 1 | source(7)
 * Tail byte (the last data byte): start of transfer(1) | end of transfer(1) | toggle(1) |
 * transfer id(5).
 */
#pragma once

#include <stdint.h>

#include "transfer.hpp"
#include "../driver.hpp"

namespace uavcan
{

struct Frame {
	static constexpr uint8_t MaxPayloadLen = CanFrame::MaxDataLen - 1;

	TransferPriority priority{};
	TransferType type{TransferType::MessageBroadcast};
	uint16_t data_type_id{0};
	NodeID src{0};   // 0 for an anonymous message
	NodeID dst{0};   // 0 for messages
	bool start{true};
	bool end{true};
	bool toggle{false};
	TransferID transfer_id{};
	uint8_t payload[MaxPayloadLen] {};
	uint8_t payload_len{0};

	bool isAnonymous() const { return type == TransferType::MessageBroadcast && src.get() == 0; }

	/*
	 * Reads a CAN frame. False when it is not a well-formed DroneCAN frame: not extended, remote
	 * or error frame, no tail byte, a service frame without valid source and destination (or with
	 * both equal), an anonymous message spread over several frames, or a first frame whose
	 * toggle bit is set.
	 */
	bool parse(const CanFrame &can);

	/*
	 * Builds the CAN frame. False when the fields cannot be sent: a data type id too large for
	 * its kind, an invalid node id, an anonymous frame that is not a whole single-frame transfer.
	 * discriminator is the 14-bit value an anonymous message carries (unused otherwise).
	 */
	bool compile(CanFrame &out, uint16_t discriminator = 0) const;
};

} // namespace uavcan
