/*
 * Seeds of the boot loader's upload protocol target: a whole upload as the uploader makes it,
 * with the information commands, a boot delay and bad commands in between; `bl_protocol_fuzz_seeds
 * DIR` writes them.
 */
#include "bl_protocol_fuzz.h"

#include "../bl.h"

#include <lib/fuzz/fuzz_support.h>

namespace bl_fuzz
{
namespace
{

using Bytes = std::vector<uint8_t>;

void command(Bytes &out, std::initializer_list<uint8_t> bytes)
{
	out.insert(out.end(), bytes.begin(), bytes.end());
	out.push_back(bl::PROTO_EOC);
}

// An image of `size` bytes in blocks of `block` bytes.
Bytes upload(size_t size, uint8_t block, bool reboot)
{
	Bytes out;
	command(out, {bl::PROTO_GET_SYNC});
	command(out, {bl::PROTO_GET_DEVICE, bl::PROTO_DEVICE_BL_REV});
	command(out, {bl::PROTO_GET_DEVICE, bl::PROTO_DEVICE_BOARD_ID});
	command(out, {bl::PROTO_GET_DEVICE, bl::PROTO_DEVICE_FW_SIZE});
	command(out, {bl::PROTO_CHIP_ERASE});

	for (size_t at = 0; at < size; at += block) {
		const size_t n = size - at < block ? size - at : block;
		out.push_back(bl::PROTO_PROG_MULTI);
		out.push_back(static_cast<uint8_t>(n));

		for (size_t i = 0; i < n; i++) {
			// A stack pointer and a reset vector inside the application, then counting bytes.
			const uint8_t vectors[8] = {0x00, 0x00, 0x02, 0x20, 0x01, 0x02, 0x02, 0x08};
			out.push_back(at + i < 8 ? vectors[at + i] : static_cast<uint8_t>(at + i));
		}

		out.push_back(bl::PROTO_EOC);
	}

	command(out, {bl::PROTO_GET_CRC});

	if (reboot) {
		command(out, {bl::PROTO_BOOT});
	}

	return out;
}

Bytes information()
{
	Bytes out;
	command(out, {bl::PROTO_GET_SYNC});
	command(out, {bl::PROTO_GET_CHIP});
	command(out, {bl::PROTO_GET_CHIP_DES});
	command(out, {bl::PROTO_GET_VERSION});
	command(out, {bl::PROTO_GET_SN, 4, 0, 0, 0});
	command(out, {bl::PROTO_GET_OTP, 0, 0, 0, 0});
	command(out, {bl::PROTO_GET_DEVICE, bl::PROTO_DEVICE_VEC_AREA});
	command(out, {bl::PROTO_SET_DELAY, 5});
	command(out, {bl::PROTO_GET_DEVICE, 9});   // no such item
	command(out, {bl::PROTO_PROG_MULTI, 4, 1, 2, 3, 4}); // before an erase
	out.push_back(0x55);                      // no command
	command(out, {bl::PROTO_CHIP_FULL_ERASE}); // after the state was cleared
	return out;
}

} // namespace

std::vector<Bytes> seeds()
{
	return {upload(1024, 252, true), upload(100, 64, true), upload(40, 8, false), information()};
}

} // namespace bl_fuzz

int main(int argc, char *argv[])
{
	return fuzz_support::write_seeds(argc, argv, bl_fuzz::seeds());
}
