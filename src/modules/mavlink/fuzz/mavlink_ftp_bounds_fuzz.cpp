#include "mavlink_ftp_bounds_fuzz.h"

#include "ftp_fuzz_link.h"

#include "../mavlink_ftp.h"

#include <lib/fuzz/host_root.h>
#include <vyr/fs.h>
#include <vyr/sdcard_model.h>

#include <errno.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

namespace
{

// Reads of the devices: the server must never read one.
unsigned g_device_reads = 0;

// The files beside the root folder that links in the card lead to hold a secret drawn when the
// program starts: the fuzzer cannot write it itself (it is in no input and no constant), so its
// bytes on the link can only come from those files. It is looked for by a hash of each window,
// which tells the fuzzer's comparison tracing nothing of the bytes.
constexpr size_t kSecretLength = 24;
char g_secret[kSecretLength + 1];
uint64_t g_secret_hash;
char g_outside[300];

constexpr uint64_t kHashBase = 1099511628211ull;

uint64_t window_hash(const char *bytes, size_t n)
{
	uint64_t h = 0;

	for (size_t i = 0; i < n; i++) {
		h = h * kHashBase + static_cast<uint8_t>(bytes[i]);
	}

	return h;
}

// Whether the secret is among the bytes (a rolling hash over every window of its length).
bool holds_secret(const std::string &bytes)
{
	if (bytes.size() < kSecretLength) {
		return false;
	}

	uint64_t top = 1; // kHashBase to the window's length - 1

	for (size_t i = 1; i < kSecretLength; i++) {
		top *= kHashBase;
	}

	uint64_t h = window_hash(bytes.data(), kSecretLength);
	bool found = h == g_secret_hash;

	for (size_t i = kSecretLength; i < bytes.size(); i++) {
		h = (h - static_cast<uint8_t>(bytes[i - kSecretLength]) * top) * kHashBase + static_cast<uint8_t>(bytes[i]);
		found |= h == g_secret_hash;
	}

	return found;
}

} // namespace

using ftp_fuzz_link::g_tx;

namespace ftp_bounds_fuzz
{
namespace
{

constexpr uint32_t kCardMiB = 8;

using ftp_fuzz_link::Link;

// A serial port: every read brings bytes, none ever ends it.
ssize_t endless_read(file *, char *buffer, size_t buflen)
{
	g_device_reads++;
	memset(buffer, 'D', buflen);
	return static_cast<ssize_t>(buflen);
}

const file_operations kSerialOps{nullptr, nullptr, endless_read, nullptr, nullptr, nullptr, nullptr};

const char *const kPaths[15] = {
	"/dev/ttyS2",
	"/dev/ttyACM0",
	"/fs/microsd/etc_link/passwd",
	"/fs/microsd/etc_link",
	"/fs/microsd/out_file",
	"/fs/microsd/out_dir",
	"/fs/microsd/out_dir/data.txt",
	"/fs/microsd/log/out_dir/new.txt",
	"/fs/microsd/board_link/params",
	"/fs/microsd/file.bin",
	"/fs/microsd/log/2024-05-01/12_00_00.vori",
	"/fs/microsd",
	"/fs/microsd/new.bin",
	"/etc/init.d/rcS",
	"/fs/microsd/hard",
};

uint64_t g_largest_card_file;

int largest_entry(const char *, const struct stat *st, int type, struct FTW *)
{
	if (type == FTW_F && static_cast<uint64_t>(st->st_size) > g_largest_card_file) {
		g_largest_card_file = static_cast<uint64_t>(st->st_size);
	}

	return 0;
}

void write_host(const std::string &path, const char *text)
{
	FILE *f = fopen(path.c_str(), "w");

	if (f == nullptr) {
		__builtin_trap();
	}

	fputs(text, f);
	fclose(f);
}

void make_files()
{
	static bool once = false;
	static char host_root[PATH_MAX];

	fuzz_support::reset_host_root();

	if (!once) {
		once = true;

		if (register_driver("/dev/ttyS2", &kSerialOps, 0666, nullptr) != 0
		    || register_driver("/dev/ttyACM0", &kSerialOps, 0666, nullptr) != 0
		    || vyr_fs_map_path("/", host_root, sizeof(host_root)) != 0) {
			__builtin_trap();
		}

		// Beside the root folder, never inside it.
		FILE *random = fopen("/dev/urandom", "rb");

		if (random == nullptr || fread(g_secret, 1, kSecretLength, random) != kSecretLength) {
			__builtin_trap();
		}

		fclose(random);

		for (size_t i = 0; i < kSecretLength; i++) {
			g_secret[i] = static_cast<char>('A' + static_cast<uint8_t>(g_secret[i]) % 26);
		}

		g_secret_hash = window_hash(g_secret, kSecretLength);
		snprintf(g_outside, sizeof(g_outside), "%s_outside", host_root);
		mkdir(g_outside, 0777);
		mkdir((std::string(g_outside) + "/sub").c_str(), 0777);
		write_host(std::string(g_outside) + "/secret.txt", g_secret);
		write_host(std::string(g_outside) + "/data.txt", g_secret);
		vyr_sdcard_set_size(kCardMiB, -1);
	}

	static uint8_t big[20000];

	for (size_t i = 0; i < sizeof(big); i++) {
		big[i] = static_cast<uint8_t>(i * 31);
	}

	for (const char *folder : {"/etc/init.d", "/fs/microsd/log", "/fs/microsd/log/2024-05-01"}) {
		vyr_mkdir(folder, 0777);
	}

	const struct {
		const char *path;
		const void *data;
		size_t size;
	} files[] = {
		{"/etc/init.d/rcS", "set VEHICLE_TYPE mc\n", 20},
		{"/board/params", big, 1024},
		{"/fs/microsd/file.bin", big, 3000},
		{"/fs/microsd/log/2024-05-01/12_00_00.vori", big, sizeof(big)},
	};

	for (const auto &f : files) {
		if (!fuzz_support::write_board_file(f.path, f.data, f.size)) {
			__builtin_trap();
		}
	}

	const std::string sd = std::string(host_root) + "/fs/microsd";
	const std::string out = g_outside;

	if (symlink("/etc", (sd + "/etc_link").c_str()) != 0 || symlink((out + "/secret.txt").c_str(), (sd + "/out_file").c_str()) != 0
	    || symlink(out.c_str(), (sd + "/out_dir").c_str()) != 0 || symlink(out.c_str(), (sd + "/log/out_dir").c_str()) != 0
	    || symlink("../../board", (sd + "/board_link").c_str()) != 0
	    || link((out + "/data.txt").c_str(), (sd + "/hard").c_str()) != 0) {
		__builtin_trap();
	}
}

} // namespace

int run(const uint8_t *data, size_t size)
{
	const int free_descriptor = fuzz_support::lowest_free_descriptor();
	static uint64_t outside_root = 0;
	static uint64_t outside_card = 0;

	make_files();

	if (outside_root == 0) {
		outside_root = fuzz_support::digest_host_folder(g_outside);
		outside_card = fuzz_support::digest_outside_card();
	}

	g_tx = ftp_fuzz_link::Transmit{};
	g_device_reads = 0;
	Link link;
	hrt_abstime now = 1000000;

	{
		MavlinkFTP ftp(link);
		size_t at = 0;

		while (size - at >= 14) {
			const uint8_t control = data[at];
			const uint8_t selector = data[at + 1];
			mavlink_file_transfer_protocol_t request{};
			request.target_system = mavlink_system.sysid;
			request.target_component = mavlink_system.compid;
			memcpy(request.payload, data + at + 2, 12);
			at += 14;
			const size_t wanted = request.payload[4];
			const size_t left = size - at;
			const size_t n = wanted < MavlinkFTP::kMaxDataLength ? (wanted < left ? wanted : left)
					 : (MavlinkFTP::kMaxDataLength < left ? MavlinkFTP::kMaxDataLength : left);
			memcpy(request.payload + 12, data + at, n);
			at += n;

			if (selector != 0xff) {
				std::string path = kPaths[(selector & 0x0f) % 15];

				if (request.payload[3] == MavlinkFTP::kCmdRename) {
					path += '\0';
					path += kPaths[(selector >> 4) % 15];
				}

				memset(request.payload + 12, 0, MavlinkFTP::kMaxDataLength);
				memcpy(request.payload + 12, path.data(), path.size());
				request.payload[4] = static_cast<uint8_t>(path.size() + 1);
			}

			if (control & 0x20) {
				now += 3000000;
			}

			g_tx.room_frames = (control & 0x10) ? 0 : 1000;
			mavlink_message_t msg{};
			mavlink_msg_file_transfer_protocol_encode(245, 190, &msg, &request);
			ftp.handle_message(&msg, now);

			for (int i = 0; i < (control & 0x0f); i++) {
				g_tx.room_frames = 1 + i % 3;
				now += 10000;
				ftp.send(now);
			}

			if (g_device_reads != 0) {
				__builtin_trap(); // a device was read
			}
		}

		// Work still going on in steps comes to its end (or is the copy of a shortening,
		// which the server finishes as it goes).
		for (int i = 0; i < 400 && ftp.work_in_steps(); i++) {
			g_tx.room_frames = 1000;
			now += 10000;
			ftp.send(now);
		}
	}

	if (g_device_reads != 0 || holds_secret(g_tx.bytes)) {
		__builtin_trap(); // a device read, or a file beside the root sent
	}

	if (fuzz_support::digest_host_folder(g_outside) != outside_root || fuzz_support::digest_outside_card() != outside_card) {
		__builtin_trap(); // a file beside the root, or outside the card, changed
	}

	char card[PATH_MAX];

	if (vyr_fs_map_path("/fs/microsd", card, sizeof(card)) != 0) {
		__builtin_trap();
	}

	g_largest_card_file = 0;
	nftw(card, largest_entry, 16, FTW_PHYS);

	if (g_largest_card_file > static_cast<uint64_t>(kCardMiB) * 1024 * 1024) {
		__builtin_trap(); // a file grown beyond the card
	}

	fuzz_support::check_descriptors_closed(free_descriptor);
	return 0;
}

} // namespace ftp_bounds_fuzz
