/*
 * The CRSF driver's own packet parser: bytes from the receiver go into a 200-byte queue, packets
 * come out one per call.
 *
 * A packet: sync byte 0xC8, size (type, payload and CRC), type, payload, CRC-8/DVB-S2 over type
 * and payload (Crc8Calc: the table must have been built with 0xD5). Known types are the RC
 * channels (0x16, 22 payload bytes: 16 channels of 11 bits, least significant bit first, turned
 * into microseconds, 172 -> 1000 and 1811 -> 2000) and the link statistics (0x14, 10 bytes);
 * other types up to 61 payload bytes are checked and counted, then skipped. A rejected size or a
 * bad CRC costs only the sync byte: the bytes after it are scanned for the next 0xC8.
 *
 * The parser state is file-level: one user in the program (the crsf_rc driver). No allocation.
 */
#pragma once

#include <stdint.h>

#define CRSF_CHANNEL_COUNT 16

struct CrsfParserStatistics_t {
	uint32_t disposed_bytes;
	uint32_t crcs_valid_known_packets;
	uint32_t crcs_valid_unknown_packets;
	uint32_t crcs_invalid;
	uint32_t invalid_known_packet_sizes;
	uint32_t invalid_unknown_packet_sizes;
};

enum CrsfMessageType_t : uint8_t {
	CRSF_MESSAGE_TYPE_RC_CHANNELS = 0,
	CRSF_MESSAGE_TYPE_LINK_STATISTICS = 1,
};

struct CrsfLinkStatistics_t {
	uint8_t uplink_rssi_1;       // -dBm
	uint8_t uplink_rssi_2;       // -dBm
	uint8_t uplink_link_quality; // %
	int8_t uplink_snr;           // dB
	uint8_t active_antenna;
	uint8_t rf_mode;
	uint8_t uplink_tx_power;
	uint8_t downlink_rssi;       // -dBm
	uint8_t downlink_link_quality;
	int8_t downlink_snr;
};

struct CrsfPacket_t {
	CrsfMessageType_t message_type;
	union {
		float channel_data[CRSF_CHANNEL_COUNT]; // us
		CrsfLinkStatistics_t link_statistics;
	};
};

/* Empties the queue and waits for a sync byte. */
void CrsfParser_Init();

/* Queues received bytes; those that do not fit (all n, when n exceed the free space) are
 * dropped. */
void CrsfParser_LoadBuffer(const uint8_t *data, uint32_t n);

/* Parses what is queued; true when a packet was produced into *packet (at most one per call).
 * Counts every rejected byte and packet in *statistics. */
bool CrsfParser_TryParseCrsfPacket(CrsfPacket_t *packet, CrsfParserStatistics_t *statistics);

/* Bytes queued now. */
uint32_t CrsfParser_QueuedBytes();
