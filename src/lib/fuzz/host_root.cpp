#include "host_root.h"

#include <vyr/fs.h>

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <initializer_list>

namespace fuzz_support
{
namespace
{

char g_root[256];

int remove_entry(const char *path, const struct stat *, int, struct FTW *ftw)
{
	// The root itself stays (its content goes).
	if (ftw->level > 0) {
		remove(path);
	}

	return 0;
}

void empty_folder(const char *folder)
{
	nftw(folder, remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

void remove_root()
{
	if (g_root[0] != '\0') {
		empty_folder(g_root);
		rmdir(g_root);
	}
}

[[noreturn]] void fail(const char *what)
{
	fprintf(stderr, "fuzz root folder: %s failed\n", what);
	abort();
}

void make_root()
{
	// Memory when the host has a memory file system there (a disk's write-back on every
	// truncation would make most of the time a wait), else TMPDIR or /tmp.
	const char *tmp = getenv("TMPDIR");
	const char *folder = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp";
	snprintf(g_root, sizeof(g_root), "%s/vyr_fuzz_root_XXXXXX", folder);

	if (mkdtemp(g_root) == nullptr) {
		fail("mkdtemp");
	}

	atexit(remove_root);

	if (vyr_fs_set_root(g_root) != 0) {
		fail("vyr_fs_set_root");
	}

	// A write beyond the size limit fails with EFBIG instead of ending the process.
	signal(SIGXFSZ, SIG_IGN);
	const rlimit limit{kMaxFileBytes, kMaxFileBytes};

	if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
		fail("setrlimit");
	}
}

uint64_t mix(uint64_t h, const void *data, size_t size)
{
	const uint8_t *p = static_cast<const uint8_t *>(data);

	for (size_t i = 0; i < size; i++) {
		h = (h ^ p[i]) * 0x100000001b3ull;
	}

	return h;
}

uint64_t g_digest;
size_t g_root_length;
bool g_skip_card;

int digest_entry(const char *path, const struct stat *st, int type, struct FTW *)
{
	const char *board = path + g_root_length;

	if (g_skip_card && strcmp(board, "/fs/microsd") == 0) {
		return FTW_SKIP_SUBTREE;
	}

	g_digest = mix(g_digest, board, strlen(board) + 1);
	g_digest = mix(g_digest, &type, sizeof(type));

	if (type == FTW_F) {
		g_digest = mix(g_digest, &st->st_size, sizeof(st->st_size));
		const int fd = open(path, O_RDONLY);

		if (fd >= 0) {
			uint8_t buffer[4096];
			ssize_t n;

			while ((n = read(fd, buffer, sizeof(buffer))) > 0) {
				g_digest = mix(g_digest, buffer, static_cast<size_t>(n));
			}

			close(fd);
		}
	}

	return 0;
}

} // namespace

void reset_host_root()
{
	if (g_root[0] == '\0') {
		make_root();
	}

	empty_folder(g_root);

	for (const char *folder : {"/etc", "/fs", "/fs/microsd", "/board"}) {
		if (vyr_mkdir(folder, 0777) != 0) {
			fail("mkdir");
		}
	}
}

int lowest_free_descriptor()
{
	// The root folder holds a descriptor of its own while it is set: made before the first count.
	if (g_root[0] == '\0') {
		make_root();
	}

	const int fd = open("/dev/null", O_RDONLY);

	if (fd < 0) {
		fail("open /dev/null");
	}

	close(fd);
	return fd;
}

void check_descriptors_closed(int before)
{
	const int now = lowest_free_descriptor();

	if (now != before) {
		fprintf(stderr, "descriptor %d left open\n", before);
		abort();
	}
}

bool write_board_file(const char *path, const void *data, size_t size)
{
	const int fd = vyr_open(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);

	if (fd < 0) {
		return false;
	}

	const bool written = vyr_write(fd, data, size) == static_cast<ssize_t>(size);
	return vyr_close(fd) == 0 && written;
}

namespace
{

uint64_t digest_tree(const char *host_dir, bool skip_card)
{
	g_digest = 0xcbf29ce484222325ull;
	g_root_length = strlen(host_dir);
	g_skip_card = skip_card;
	nftw(host_dir, digest_entry, 16, FTW_PHYS | FTW_ACTIONRETVAL);
	return g_digest;
}

} // namespace

uint64_t digest_outside_card()
{
	return digest_tree(g_root, true);
}

uint64_t digest_host_folder(const char *host_dir)
{
	return digest_tree(host_dir, false);
}

} // namespace fuzz_support
