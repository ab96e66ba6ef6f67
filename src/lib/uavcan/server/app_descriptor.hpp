/*
 * The application descriptor that a node's firmware image carries, by which a flight controller
 * tells which board an image is for and which image a node runs.
 *
 * Layout (32 bytes, little-endian), starting on an 8-byte boundary of the image:
 *   signature "APDesc00" (8 bytes), image CRC (u64), image size (u32), VCS commit (u32),
 *   major (u8), minor (u8), board id (u16), 4 reserved bytes.
 * The first such block in the image counts. An image CRC of 0 marks an image without a valid
 * CRC; the fields are taken as written (nothing is recomputed).
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace uavcan
{

struct AppDescriptor {
	static constexpr size_t Size = 32;
	static constexpr size_t Alignment = 8;
	static constexpr char Signature[9] = "APDesc00";

	uint64_t image_crc{0};
	uint32_t image_size{0};
	uint32_t vcs_commit{0};
	uint8_t major{0};
	uint8_t minor{0};
	uint16_t board_id{0};

	/* Reads a descriptor from Size bytes; false when they do not start with the signature. */
	static bool parse(const uint8_t *bytes, AppDescriptor &out);

	/* Writes the descriptor (signature included, reserved bytes zero) into Size bytes. */
	void serialize(uint8_t *out) const;
};

/*
 * Finds the descriptor in an image fed in order, in pieces of any size (no allocation; the
 * caller reads the file). Only blocks on an 8-byte boundary of the stream count.
 */
class AppDescriptorFinder
{
public:
	void feed(const uint8_t *data, size_t length);
	bool found() const { return _found; }
	const AppDescriptor &descriptor() const { return _descriptor; }

private:
	uint8_t _window[AppDescriptor::Size] {};
	size_t _filled{0};
	bool _found{false};
	AppDescriptor _descriptor{};
};

} // namespace uavcan
