/*
 * Replays an input as file transfer requests against a fresh server and traps when a rule is
 * broken. run() first rebuilds the same host files, so the digest taken on the first input still
 * holds for later ones. It then cuts the input into records, hands each request to the server and
 * calls send() as its periodic work; g_tx carries the allowed room in and the frame count out. The
 * server's scope ends before the digest and descriptor checks.
 */
#include "mavlink_ftp_fuzz.h"

#include "ftp_fuzz_link.h"

#include "../mavlink_ftp.h"

#include <lib/fuzz/host_root.h>
#include <vyr/fs.h>

#include <errno.h>
#include <string.h>

using ftp_fuzz_link::g_tx;

namespace ftp_fuzz
{
namespace
{

using ftp_fuzz_link::Link;

void make_files()
{
	static const char kScript[] = "set VEHICLE_TYPE mc\nparam set SYS_AUTOSTART 4001\n";
	static uint8_t big[20000];

	for (size_t i = 0; i < sizeof(big); i++) {
		// The cast keeps the low 8 bits: byte 9 is 279 - 256 = 23. The contents are the same on
		// each call.
		big[i] = static_cast<uint8_t>(i * 31);
	}

	fuzz_support::reset_host_root();
	const struct {
		const char *folder;
	} folders[] = {{"/etc/init.d"}, {"/etc/extras"}, {"/fs/microsd/log"}, {"/fs/microsd/log/2024-05-01"}};

	for (const auto &f : folders) {
		vyr_mkdir(f.folder, 0777);
	}

	const struct {
		const char *path;
		const void *data;
		size_t size;
	} files[] = {
		{"/etc/init.d/rcS", kScript, sizeof(kScript) - 1},
		{"/etc/extras/component_general.json.xz", big, 300},
		{"/board/params", big, 1024},
		{"/fs/microsd/params", big, 100},
		{"/fs/microsd/log/2024-05-01/12_00_00.vori", big, sizeof(big)},
	};

	for (const auto &f : files) {
		if (!fuzz_support::write_board_file(f.path, f.data, f.size)) {
			__builtin_trap();
		}
	}
}

} // namespace

int run(const uint8_t *data, size_t size)
{
	// Read before the server exists, as the baseline for the descriptor check at the end.
	const int free_descriptor = fuzz_support::lowest_free_descriptor();
	static uint64_t outside = 0;

	make_files();

	if (outside == 0) {
		outside = fuzz_support::digest_outside_card();
	}

	g_tx = ftp_fuzz_link::Transmit{};
	Link link;
	hrt_abstime now = 1000000;

	{
		MavlinkFTP ftp(link);
		size_t at = 0;

		while (size - at >= 13) {
			const uint8_t control = data[at];
			mavlink_file_transfer_protocol_t request{};
			request.target_system = (control & 0x40) ? 77 : mavlink_system.sysid;
			request.target_component = mavlink_system.compid;
			memcpy(request.payload, data + at + 1, 12);
			at += 13;
			const size_t wanted = request.payload[4]; // the header's size
			// The smallest of the size byte, the payload's data room and the input left: a size of
			// 200 with 50 bytes left copies 50. So at never passes size, and size - at cannot
			// wrap.
			const size_t n = wanted < MavlinkFTP::kMaxDataLength && wanted < size - at ? wanted :
					 (MavlinkFTP::kMaxDataLength < size - at ? MavlinkFTP::kMaxDataLength : size - at);
			memcpy(request.payload + 12, data + at, n);
			at += n;

			if (control & 0x20) {
				now += 3000000;
			}

			g_tx.room_frames = (control & 0x10) ? 0 : 1000;
			mavlink_message_t msg{};
			mavlink_msg_file_transfer_protocol_encode(245, 190, &msg, &request);
			const unsigned before = g_tx.frames;
			ftp.handle_message(&msg, now);

			// One reply at most for a request (a burst answers with its first data message).
			if (g_tx.frames - before > 1) {
				__builtin_trap();
			}

			for (int i = 0; i < (control & 0x0f); i++) {
				// The link takes a few frames each time, as its queue empties.
				g_tx.room_frames = 1 + i % 3;
				const unsigned room = g_tx.room_frames;
				const unsigned sent = g_tx.frames;
				now += 10000;
				ftp.send(now);

				if (g_tx.frames - sent > room) {
					__builtin_trap();
				}
			}
		}
	}

	if (fuzz_support::digest_outside_card() != outside) {
		__builtin_trap(); // a request changed a file outside the card
	}

	fuzz_support::check_descriptors_closed(free_descriptor);
	return 0;
}

} // namespace ftp_fuzz
