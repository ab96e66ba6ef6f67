/*
 * Converts between a raw CAN frame and its decoded fields: the 29-bit id carries priority, data
 * type and addresses, and the last data byte carries the transfer flags and id. parse() and
 * compile() hold the same bit layout, so a change to one needs its match in the other. After a
 * failed parse() some fields may already be overwritten; a failed compile() leaves its output
 * untouched.
 */
#include "frame.hpp"

#include <string.h>

namespace uavcan
{

bool Frame::parse(const CanFrame &can)
{
	if (!can.isExtended() || can.isRemote() || can.isError() || can.dlc < 1 || can.dlc > CanFrame::MaxDataLen) {
		return false;
	}

	const uint32_t id = can.id & CanFrame::MaskExtID;
	const uint8_t tail = can.data[can.dlc - 1];

	priority = TransferPriority(uint8_t((id >> 24) & 0x1FU));
	src = NodeID(uint8_t(id & 0x7FU));
	// A tail of 0xC5 has start and end set, toggle clear and transfer id 5: a single-frame
	// transfer.
	start = (tail & 0x80U) != 0;
	end = (tail & 0x40U) != 0;
	toggle = (tail & 0x20U) != 0;
	transfer_id = TransferID(uint8_t(tail & 0x1FU));
	payload_len = uint8_t(can.dlc - 1);
	memcpy(payload, can.data, payload_len);

	if (start && toggle) {
		return false;
	}

	if ((id & 0x80U) != 0) {
		type = (id & 0x8000U) != 0 ? TransferType::ServiceRequest : TransferType::ServiceResponse;
		data_type_id = uint16_t((id >> 16) & 0xFFU);
		dst = NodeID(uint8_t((id >> 8) & 0x7FU));
		return src.isUnicast() && dst.isUnicast() && src != dst;
	}

	type = TransferType::MessageBroadcast;
	dst = NodeID(0);

	if (src.get() == 0) {
		// Anonymous: only the two low bits of the data type id travel.
		data_type_id = uint16_t((id >> 8) & 0x3U);
		return start && end;
	}

	data_type_id = uint16_t((id >> 8) & 0xFFFFU);
	return true;
}

bool Frame::compile(CanFrame &out, uint16_t discriminator) const
{
	if (payload_len > MaxPayloadLen || priority.get() > TransferPriority::NumericallyMax) {
		return false;
	}

	uint32_t id = uint32_t(priority.get()) << 24;

	if (type == TransferType::MessageBroadcast) {
		if (src.get() == 0) {
			if (data_type_id > 3 || !start || !end) {
				return false;
			}

			id |= (uint32_t(discriminator & 0x3FFFU) << 10) | (uint32_t(data_type_id) << 8);

		} else {
			if (!src.isUnicast()) {
				return false;
			}

			id |= (uint32_t(data_type_id) << 8) | src.get();
		}

	} else {
		if (data_type_id > 0xFF || !src.isUnicast() || !dst.isUnicast() || src == dst) {
			return false;
		}

		// A request of data type 1 from node 10 to node 42 gives 0x01AA8A in the low 24 bits.
		id |= (uint32_t(data_type_id) << 16) | (type == TransferType::ServiceRequest ? 0x8000U : 0U)
		      | (uint32_t(dst.get()) << 8) | 0x80U | src.get();
	}

	out.id = id | CanFrame::FlagEFF;
	memcpy(out.data, payload, payload_len);
	// With the full 7 payload bytes the tail lands in data[7], the last one.
	out.data[payload_len] = uint8_t((start ? 0x80U : 0U) | (end ? 0x40U : 0U) | (toggle ? 0x20U : 0U) | transfer_id.get());
	out.dlc = uint8_t(payload_len + 1);
	return true;
}

} // namespace uavcan
