/*
 * The CRSF driver's packet parser (CrsfParser.hpp).
 */
#include "CrsfParser.hpp"

#include "Crc8.hpp"
#include "QueueBuffer.hpp"

namespace
{

constexpr uint8_t kSyncByte = 0xC8;
constexpr uint32_t kRxQueueSize = 200;
constexpr uint32_t kPacketCopySize = 64;
// Size byte of an unknown packet: the copy holds size, type, payload and CRC (size + 1 bytes).
constexpr uint32_t kMaxUnknownSize = kPacketCopySize - 1;
constexpr uint32_t kMinSize = 2; // type and CRC

// HEADER takes bytes out of the queue; the later states only peek, so a packet stays queued until
// its CRC has matched.
enum ParserState {
	PARSER_STATE_HEADER = 0,
	PARSER_STATE_SIZE_TYPE = 1,
	PARSER_STATE_PAYLOAD = 2,
	PARSER_STATE_CRC = 3,
};

typedef bool (*PacketProcessor)(const uint8_t *payload, uint32_t size, CrsfPacket_t *packet);

// packet_size leaves out the size, type and CRC bytes, so the size byte of a channels packet must
// be 22 + 2 = 24. The processors index the payload without looking at size: packet_size must cover
// every byte they read.
struct CrsfPacketDescriptor_t {
	uint8_t packet_type;
	uint32_t packet_size; // payload bytes
	PacketProcessor processor;
};

bool ProcessChannelData(const uint8_t *payload, uint32_t size, CrsfPacket_t *packet)
{
	(void)size;
	packet->message_type = CRSF_MESSAGE_TYPE_RC_CHANNELS;
	uint32_t bits = 0;
	uint32_t bit_count = 0;
	uint32_t byte_index = 0;

	for (int ch = 0; ch < CRSF_CHANNEL_COUNT; ch++) {
		// New bytes go in above the bits left over. Channel 0 loads 16 bits and leaves 5, channel
		// 1 adds one byte to make 13 and leaves 2, channel 2 needs two more bytes. All 16 channels
		// use 176 bits, exactly the 22 payload bytes.
		while (bit_count < 11) {
			bits |= static_cast<uint32_t>(payload[byte_index++]) << bit_count;
			bit_count += 8;
		}

		uint32_t raw = bits & 0x7FF;
		bits >>= 11;
		bit_count -= 11;
		// The clamp must come before the subtraction: raw is unsigned, so a value below 172 would
		// wrap to a huge number. A raw 992 gives 1000 + 820 * 0.6101281, about 1500.3.
		raw = raw < 172 ? 172 : (raw > 1811 ? 1811 : raw);
		// In single precision, as the receiver side computes it: in double the top value,
		// 1811, would come out just below 2000.
		packet->channel_data[ch] = 1000.f + static_cast<float>(raw - 172) * 1000.f * 0.0006101281f;
	}

	return true;
}

bool ProcessLinkStatistics(const uint8_t *payload, uint32_t size, CrsfPacket_t *packet)
{
	(void)size;
	packet->message_type = CRSF_MESSAGE_TYPE_LINK_STATISTICS;
	CrsfLinkStatistics_t &s = packet->link_statistics;
	s.uplink_rssi_1 = payload[0];
	s.uplink_rssi_2 = payload[1];
	s.uplink_link_quality = payload[2];
	s.uplink_snr = static_cast<int8_t>(payload[3]);
	s.active_antenna = payload[4];
	s.rf_mode = payload[5];
	s.uplink_tx_power = payload[6];
	s.downlink_rssi = payload[7];
	s.downlink_link_quality = payload[8];
	s.downlink_snr = static_cast<int8_t>(payload[9]);
	return true;
}

const CrsfPacketDescriptor_t crsf_packet_descriptors[] = {
	{0x16, 22, ProcessChannelData},
	{0x14, 10, ProcessLinkStatistics},
};

ParserState parser_state = PARSER_STATE_HEADER;
// Kept between calls, so a packet may arrive split over several loads. working_index counts the
// bytes ahead of the segment that the current state waits for.
uint32_t working_index = 0;
uint32_t working_segment_size = 1;
const CrsfPacketDescriptor_t *working_descriptor = nullptr;
uint8_t rx_queue_buffer[kRxQueueSize];
QueueBuffer_t rx_queue;
uint8_t process_buffer[kPacketCopySize];

const CrsfPacketDescriptor_t *FindPacketDescriptor(uint8_t type)
{
	for (const CrsfPacketDescriptor_t &d : crsf_packet_descriptors) {
		if (d.packet_type == type) {
			return &d;
		}
	}

	return nullptr;
}

// Leaves the queue alone, so after a rejection the bytes behind the sync byte are scanned again.
void ToHeaderState()
{
	parser_state = PARSER_STATE_HEADER;
	working_index = 0;
	working_segment_size = 1;
	working_descriptor = nullptr;
}

} // namespace

void CrsfParser_Init()
{
	QueueBuffer_Init(&rx_queue, rx_queue_buffer, kRxQueueSize);
	ToHeaderState();
}

void CrsfParser_LoadBuffer(const uint8_t *data, uint32_t n)
{
	(void)QueueBuffer_AppendBuffer(&rx_queue, data, n);
}

uint32_t CrsfParser_QueuedBytes()
{
	return QueueBuffer_Count(&rx_queue);
}

bool CrsfParser_TryParseCrsfPacket(CrsfPacket_t *packet, CrsfParserStatistics_t *statistics)
{
	// A state runs only when its whole segment is queued. For a channels packet the thresholds are
	// 1 byte, then, with the sync byte gone, 2, 24 and 25.
	while (QueueBuffer_Count(&rx_queue) >= working_index + working_segment_size) {
		switch (parser_state) {
		case PARSER_STATE_HEADER: {
				uint8_t byte = 0;
				QueueBuffer_Get(&rx_queue, &byte);

				if (byte == kSyncByte) {
					// Indexes count from the byte after the sync byte, which is consumed.
					parser_state = PARSER_STATE_SIZE_TYPE;
					working_index = 0;
					working_segment_size = 2;

				} else {
					statistics->disposed_bytes++;
				}

				break;
			}

		case PARSER_STATE_SIZE_TYPE: {
				uint8_t size = 0;
				uint8_t type = 0;
				QueueBuffer_Peek(&rx_queue, 0, &size);
				QueueBuffer_Peek(&rx_queue, 1, &type);
				working_descriptor = FindPacketDescriptor(type);
				uint32_t payload_size = 0;

				if (working_descriptor != nullptr) {
					if (size != working_descriptor->packet_size + kMinSize) {
						statistics->invalid_known_packet_sizes++;
						ToHeaderState();
						break;
					}

					payload_size = working_descriptor->packet_size;

				} else {
					// A size below 2 cannot hold the type and the CRC.
					if (size > kMaxUnknownSize || size < kMinSize) {
						statistics->invalid_unknown_packet_sizes++;
						ToHeaderState();
						break;
					}

					payload_size = size - kMinSize;
				}

				// An unknown packet of size 2 has a payload_size of 0, and the payload state then
				// passes without waiting for more bytes.
				parser_state = PARSER_STATE_PAYLOAD;
				working_index = 2;
				working_segment_size = payload_size;
				break;
			}

		case PARSER_STATE_PAYLOAD:
			parser_state = PARSER_STATE_CRC;
			working_index += working_segment_size;
			working_segment_size = 1;
			break;

		case PARSER_STATE_CRC: {
				// Size, type, payload and CRC.
				const uint32_t total = working_index + 1;
				QueueBuffer_PeekBuffer(&rx_queue, 0, process_buffer, total);
				// total is the size byte plus 1, at most 64, which just fits process_buffer. The
				// CRC leaves out the size byte and itself: 23 of the 25 bytes of a channels
				// packet.
				const uint8_t crc = Crc8Calc(process_buffer + 1, total - 2);
				bool produced = false;

				if (crc == process_buffer[total - 1]) {
					if (working_descriptor != nullptr) {
						if (working_descriptor->processor(process_buffer + 2, total - 3, packet)) {
							statistics->crcs_valid_known_packets++;
							produced = true;
						}

					} else {
						statistics->crcs_valid_unknown_packets++;
					}

					QueueBuffer_Dequeue(&rx_queue, total);

				} else {
					// Only the sync byte is gone: a sync byte among these bytes may start the
					// next packet.
					statistics->crcs_invalid++;
				}

				ToHeaderState();

				// Returning here lets the caller use *packet before the next call overwrites it;
				// later bytes stay queued. An unknown or failed packet does not end the call.
				if (produced) {
					return true;
				}

				break;
			}
		}
	}

	return false;
}
