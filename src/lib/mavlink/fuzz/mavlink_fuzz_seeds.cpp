/*
 * Writes the fuzzing seeds into a folder: per message a MAVLink 2 frame, a trimmed one, a signed
 * one and (ids up to 255) a MAVLink 1 frame, all valid, with values from a fixed seed.
 *   mavlink_fuzz_seeds DIR
 */

#include <lib/mavlink/mavlink.h>
#include <lib/mavlink/test_support/message_reflection.h>

#include <stdio.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

namespace
{

bool write_file(const std::string &path, const uint8_t *data, size_t size)
{
	FILE *f = fopen(path.c_str(), "wb");

	if (f == nullptr) {
		return false;
	}

	const bool ok = fwrite(data, 1, size, f) == size;
	return fclose(f) == 0 && ok;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc != 2) {
		fprintf(stderr, "usage: mavlink_fuzz_seeds DIR\n");
		return 2;
	}

	size_t count = 0;
	const mavlink_reflection::MessageInfo *infos = mavlink_reflection::messages(&count);
	std::mt19937 random(1);
	int written = 0;

	for (size_t i = 0; i < count; i++) {
		const mavlink_reflection::MessageInfo &info = infos[i];
		std::vector<uint8_t> record(info.struct_size);

		for (int variant = 0; variant < 4; variant++) {
			for (uint8_t &b : record) {
				b = static_cast<uint8_t>(random());
			}

			if (variant == 1) {
				// The upper half of the payload zero: trimmed on the wire.
				for (unsigned f = info.field_count / 2; f < info.field_count; f++) {
					memset(&record[info.fields[f].struct_offset], 0, mavlink_reflection::field_size(info.fields[f]));
				}
			}

			if (variant == 3 && info.id > 0xFF) {
				continue;
			}

			mavlink_message_t msg{};
			info.encode(static_cast<uint8_t>(random()), static_cast<uint8_t>(random()), &msg, record.data());

			if (variant == 2) {
				// Signed: the flag is part of the checksum, the signature block follows it.
				msg.incompat_flags = MAVLINK_IFLAG_SIGNED;
				uint8_t frame[MAVLINK_MAX_PACKET_LEN];
				mavlink_msg_to_send_buffer(frame, &msg);
				msg.checksum = mavlink_crc_accumulate(info.crc_extra, mavlink_crc_calculate(frame + 1, MAVLINK_HEADER_LEN_V2 - 1 + msg.len));

				for (uint8_t &b : msg.signature) {
					b = static_cast<uint8_t>(random());
				}
			}

			if (variant == 3) {
				// MAVLink 1: the non-extension payload, the 8-bit id.
				msg.magic = MAVLINK_STX_V1;
				msg.len = info.min_len;
				uint8_t frame[MAVLINK_MAX_PACKET_LEN];
				mavlink_msg_to_send_buffer(frame, &msg);
				msg.checksum = mavlink_crc_accumulate(info.crc_extra, mavlink_crc_calculate(frame + 1, MAVLINK_HEADER_LEN_V1 - 1 + msg.len));
			}

			uint8_t frame[MAVLINK_MAX_PACKET_LEN];
			const uint16_t length = mavlink_msg_to_send_buffer(frame, &msg);
			const std::string path = std::string(argv[1]) + "/" + info.name + "_" + std::to_string(variant);

			if (!write_file(path, frame, length)) {
				fprintf(stderr, "cannot write %s\n", path.c_str());
				return 1;
			}

			written++;
		}
	}

	printf("%d seeds written\n", written);
	return 0;
}
