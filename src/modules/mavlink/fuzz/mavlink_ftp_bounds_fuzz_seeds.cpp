/*
 * Seeds of the file transfer's bounds target: every kind of request on devices and on links out
 * of the root, growth to offsets up to 4 GiB, a checksum and a shortening that go on in steps;
 * `mavlink_ftp_bounds_fuzz_seeds DIR` writes them.
 */
#include "mavlink_ftp_bounds_fuzz.h"

#include "../mavlink_ftp.h"
#include "ftp_fuzz_link.h"

#include <lib/fuzz/fuzz_support.h>

#include <string>

namespace ftp_bounds_fuzz
{
namespace
{

using Bytes = std::vector<uint8_t>;

struct Session {
	Bytes bytes;
	uint16_t seq{0};

	// A request on the path of the table (path byte) or with its own data (0xff).
	Session &ask(uint8_t opcode, uint8_t path, uint32_t offset = 0, uint8_t control = 2, const std::string &data = "",
		     uint8_t size = 0)
	{
		ftp_fuzz_link::append_request(bytes, seq, {control, path}, opcode, data, offset, size);
		return *this;
	}
};

} // namespace

std::vector<Bytes> seeds()
{
	using F = MavlinkFTP;
	std::vector<Bytes> out;

	// Every request on every path of the table.
	for (uint8_t path = 0; path < 15; path++) {
		Session s;
		s.ask(F::kCmdCalcFileCRC32, path).ask(F::kCmdListDirectory, path).ask(F::kCmdOpenFileRO, path)
		.ask(F::kCmdReadFile, 0xff, 0, 2, "", 239).ask(F::kCmdBurstReadFile, 0xff, 0, 8, "", 239)
		.ask(F::kCmdResetSessions, 0xff).ask(F::kCmdOpenFileWO, path).ask(F::kCmdWriteFile, 0xff, 10, 2, "written")
		.ask(F::kCmdResetSessions, 0xff).ask(F::kCmdCreateFile, path).ask(F::kCmdTruncateFile, path, 5)
		.ask(F::kCmdRemoveFile, path).ask(F::kCmdCreateDirectory, path).ask(F::kCmdRemoveDirectory, path)
		.ask(F::kCmdRename, static_cast<uint8_t>(path | (12 << 4))).ask(F::kCmdRename, static_cast<uint8_t>(12 | (path << 4)));
		out.push_back(s.bytes);
	}

	// Growth: writes and truncations at offsets up to 4 GiB, within and beyond the card.
	Session grow;
	grow.ask(F::kCmdCreateFile, 12).ask(F::kCmdWriteFile, 0xff, 0xFFFFFFF0u, 2, std::string(239, 'x'))
	.ask(F::kCmdWriteFile, 0xff, 0xFFFFFF00u, 2, "x").ask(F::kCmdWriteFile, 0xff, 3 * 1024 * 1024, 15, "x")
	.ask(F::kCmdWriteFile, 0xff, 100000, 3, "x").ask(F::kCmdTerminateSession, 0xff)
	.ask(F::kCmdTruncateFile, 12, 0xFFFFFFFFu).ask(F::kCmdTruncateFile, 12, 2 * 1024 * 1024, 15)
	.ask(F::kCmdCalcFileCRC32, 12, 0, 1).ask(F::kCmdOpenFileRO, 9).ask(F::kCmdCalcFileCRC32, 12, 0, 15)
	.ask(F::kCmdTruncateFile, 12, 70000, 1).ask(F::kCmdResetSessions, 0xff, 0, 15);
	out.push_back(grow.bytes);

	// The same request again while its work goes on, and a reset in between.
	Session steps;
	steps.ask(F::kCmdTruncateFile, 10, 100).ask(F::kCmdCalcFileCRC32, 10, 0, 0);
	steps.seq--;
	steps.ask(F::kCmdCalcFileCRC32, 10, 0, 1).ask(F::kCmdListDirectory, 11, 0, 1).ask(F::kCmdResetSessions, 0xff, 0, 4);
	out.push_back(steps.bytes);

	// Paths of the station's own.
	Session own;
	own.ask(F::kCmdOpenFileRO, 0xff, 0, 2, "/fs/microsd/out_dir/../out_file")
	.ask(F::kCmdListDirectory, 0xff, 0, 2, "fs/microsd/log/out_dir").ask(F::kCmdCalcFileCRC32, 0xff, 0, 2, "/dev/ttyS2");
	out.push_back(own.bytes);
	return out;
}

} // namespace ftp_bounds_fuzz

int main(int argc, char *argv[])
{
	return fuzz_support::write_seeds(argc, argv, ftp_bounds_fuzz::seeds());
}
