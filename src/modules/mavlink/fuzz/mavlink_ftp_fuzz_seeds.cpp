/*
 * Seeds of the MAVLink file transfer target: what ground stations ask (listings, a download in
 * reads and in a burst, an upload, rename, truncation, removal, a CRC), and requests aimed
 * outside the card; `mavlink_ftp_fuzz_seeds DIR` writes them.
 */
#include "mavlink_ftp_fuzz.h"

#include "../mavlink_ftp.h"
#include "ftp_fuzz_link.h"

#include <lib/fuzz/fuzz_support.h>

#include <string.h>

#include <string>

namespace ftp_fuzz
{
namespace
{

using Bytes = std::vector<uint8_t>;

struct Session {
	Bytes bytes;
	uint16_t seq{0};

	// Appends one request to bytes and returns the session, so that calls chain in the order they
	// are served. The default control of 2 asks for two periodic calls after the request.
	Session &ask(uint8_t opcode, const std::string &data, uint32_t offset = 0, uint8_t control = 2, uint8_t size = 0)
	{
		ftp_fuzz_link::append_request(bytes, seq, {control}, opcode, data, offset, size);
		return *this;
	}
};

} // namespace

std::vector<Bytes> seeds()
{
	using F = MavlinkFTP;
	Session list;
	list.ask(F::kCmdListDirectory, "/").ask(F::kCmdListDirectory, "/fs/microsd/log/2024-05-01")
	.ask(F::kCmdListDirectory, "etc", 1).ask(F::kCmdListDirectory, "/nowhere");

	// The log file has 20000 bytes, so the read at 19990 can get only 10 and the one at 20000
	// starts at its end. The burst's control of 15 gives 15 periodic calls with room for 1, 2, 3,
	// 1... frames, 30 in all.
	Session download;
	download.ask(F::kCmdOpenFileRO, "/fs/microsd/log/2024-05-01/12_00_00.vori")
	.ask(F::kCmdReadFile, "", 0, 0, 239).ask(F::kCmdReadFile, "", 19990, 0, 239).ask(F::kCmdReadFile, "", 20000, 0, 239)
	.ask(F::kCmdBurstReadFile, "", 239, 15, 239).ask(F::kCmdTerminateSession, "");

	// The write at 4000 leaves a gap after the first 20 bytes; the truncations then aim below and
	// beyond the file's end. The rename passes its length, 24 + 1 + 20 = 45, because a plain
	// literal would stop at the null between the two paths.
	Session upload;
	upload.ask(F::kCmdCreateFile, "/fs/microsd/mission.plan").ask(F::kCmdWriteFile, "{\"fileType\": \"Plan\"}", 0)
	.ask(F::kCmdWriteFile, "}", 4000).ask(F::kCmdTerminateSession, "")
	.ask(F::kCmdCalcFileCRC32, "/fs/microsd/mission.plan").ask(F::kCmdTruncateFile, "/fs/microsd/mission.plan", 10)
	.ask(F::kCmdTruncateFile, "/fs/microsd/mission.plan", 100000)
	.ask(F::kCmdRename, std::string("/fs/microsd/mission.plan\0/fs/microsd/old.plan", 45))
	.ask(F::kCmdCreateDirectory, "/fs/microsd/plans").ask(F::kCmdRemoveFile, "/fs/microsd/old.plan")
	.ask(F::kCmdRemoveDirectory, "/fs/microsd/plans").ask(F::kCmdResetSessions, "");

	// The renames cross the card's border once in each direction. The last two reads start 24
	// bytes before the end of the 1024-byte file, first with no room for the reply (0x12), then
	// with room (0x02).
	Session outside;
	outside.ask(F::kCmdCreateFile, "/etc/init.d/rcS").ask(F::kCmdRemoveFile, "/board/params")
	.ask(F::kCmdOpenFileWO, "/fs/microsd/../../board/params")
	.ask(F::kCmdRename, std::string("/fs/microsd/params\0/etc/params", 30))
	.ask(F::kCmdRename, std::string("/board/params\0/fs/microsd/taken", 32))
	.ask(F::kCmdTruncateFile, "/etc/extras/component_general.json.xz", 0)
	.ask(F::kCmdCalcFileCRC32, "mftp://etc/init.d/rcS").ask(F::kCmdOpenFileRO, "/board/params")
	.ask(F::kCmdReadFile, "", 1000, 0x12, 239).ask(F::kCmdReadFile, "", 1000, 0x02, 239);

	return {list.bytes, download.bytes, upload.bytes, outside.bytes};
}

} // namespace ftp_fuzz

int main(int argc, char *argv[])
{
	return fuzz_support::write_seeds(argc, argv, ftp_fuzz::seeds());
}
