// The shell's file commands: mount, mkdir, rm, cp, cat, ls. Paths are the board's; they go
// through the virtual file system and so land in the root folder (or on a registered device).

#include "shell_internal.h"

#include <vyr/fs.h>
#include <vyr/print.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

namespace vyr
{
namespace shell_detail
{

namespace
{

// Writes all of buf to fd (a file or device descriptor of the virtual file system).
int write_all(int fd, const char *buf, size_t len)
{
	// A write may take less than asked: if 200 of 512 bytes go out, the next pass offers the
	// remaining 312.
	while (len > 0) {
		const ssize_t n = vyr_write(fd, buf, len);

		if (n < 0) {
			return static_cast<int>(n);
		}

		// Without this, a descriptor that keeps taking nothing would hold the loop forever.
		if (n == 0) {
			return -EIO;
		}

		buf += n;
		len -= static_cast<size_t>(n);
	}

	return 0;
}

// "/etc/init.d/rcS" gives "rcS", a path without a slash gives itself, and one that ends in a slash
// gives an empty name. The result points into path.
const char *base_name(const char *path)
{
	const char *slash = strrchr(path, '/');
	return slash ? slash + 1 : path;
}

} // namespace

int cmd_mount(Shell &sh, int argc, char *argv[])
{
	if (argc == 1) {
		char host[PATH_MAX];
		const int r = vyr_fs_map_path("/", host, sizeof(host));

		if (r != 0) {
			shell_error("mount: no root folder: %s", strerror(-r));
			return 1;
		}

		vyr_printf("/ is the host folder %s; every file system is a folder below it\n", host);
		return 0;
	}

	const char *type = nullptr;
	int i = 1;

	// Options come before the source and target, and each takes the next word as its value. For
	// "mount -t vfat /fs/microsd" the loop ends with i at 3, leaving one positional word. The
	// value of -o is accepted and not used.
	for (; i < argc && argv[i][0] == '-'; i++) {
		if ((strcmp(argv[i], "-t") == 0 || strcmp(argv[i], "-o") == 0) && i + 1 < argc) {
			if (argv[i][1] == 't') {
				type = argv[i + 1];
			}

			i++;

		} else {
			shell_error("mount: %s: unknown option or missing value", argv[i]);
			return 1;
		}
	}

	// With one word left it is the target; with two the source comes first, so the target is the
	// last argument either way.
	const int positional = argc - i;

	if (!type || positional < 1 || positional > 2) {
		shell_error("mount: usage: mount -t <type> [-o <options>] [<source>] <target>");
		return 1;
	}

	// On this host the target folder of the root folder already holds the file system.
	const char *target = argv[argc - 1];
	struct stat st;
	const int r = vyr_stat(target, &st);

	if (r != 0) {
		shell_error("mount: %s: %s (on this host a mount point is an existing folder of the root folder)",
			    target, strerror(-r));
		return 1;
	}

	if (!S_ISDIR(st.st_mode)) {
		shell_error("mount: %s: not a folder", target);
		return 1;
	}

	// Nothing has been mounted: success means that a type was given and the target folder exists.
	return 0;
}

int cmd_mkdir(Shell &sh, int argc, char *argv[])
{
	if (argc != 2) {
		shell_error("mkdir: usage: mkdir <path>");
		return 1;
	}

	const int r = vyr_mkdir(argv[1], 0777);

	if (r != 0) {
		shell_error("mkdir: %s: %s", argv[1], strerror(-r));
		return 1;
	}

	return 0;
}

int cmd_rm(Shell &sh, int argc, char *argv[])
{
	if (argc != 2) {
		shell_error("rm: usage: rm <path>");
		return 1;
	}

	const int r = vyr_unlink(argv[1]);

	if (r != 0) {
		shell_error("rm: %s: %s", argv[1], strerror(-r));
		return 1;
	}

	return 0;
}

int cmd_cp(Shell &sh, int argc, char *argv[])
{
	if (argc != 3) {
		shell_error("cp: usage: cp <source> <destination>");
		return 1;
	}

	const char *src = argv[1];
	char dst[VYR_FS_PATH_MAX];
	struct stat dst_st;
	// dst_st holds usable data only while dst_exists is true.
	bool dst_exists = vyr_stat(argv[2], &dst_st) == 0;

	// A folder as destination receives the file under its own name: "cp /a/x /d" writes /d/x. The
	// second stat makes dst_st describe that file instead of the folder, which the same-file check
	// below relies on.
	if (dst_exists && S_ISDIR(dst_st.st_mode)) {
		const int n = snprintf(dst, sizeof(dst), "%s/%s", argv[2], base_name(src));

		if (n < 0 || static_cast<size_t>(n) >= sizeof(dst)) {
			shell_error("cp: %s/%s: %s", argv[2], base_name(src), strerror(ENAMETOOLONG));
			return 1;
		}

		dst_exists = vyr_stat(dst, &dst_st) == 0;

	} else {
		snprintf(dst, sizeof(dst), "%s", argv[2]);
	}

	// Device and inode together identify a file, so two spellings of one path, or two hard links,
	// are recognised where comparing the names would not be enough.
	struct stat src_st;

	if (dst_exists && vyr_stat(src, &src_st) == 0 && src_st.st_dev == dst_st.st_dev && src_st.st_ino == dst_st.st_ino) {
		// Opening the destination would truncate the source.
		shell_error("cp: %s and %s are the same file", src, dst);
		return 1;
	}

	// The source is opened first, so that a missing or unreadable one fails before O_TRUNC empties
	// the destination.
	const int in = vyr_open(src, O_RDONLY);

	if (in < 0) {
		shell_error("cp: %s: %s", src, strerror(-in));
		return 1;
	}

	const int out = vyr_open(dst, O_WRONLY | O_CREAT | O_TRUNC, 0666);

	if (out < 0) {
		vyr_close(in);
		shell_error("cp: %s: %s", dst, strerror(-out));
		return 1;
	}

	char buf[512];
	int status = 0;

	for (;;) {
		const ssize_t n = vyr_read(in, buf, sizeof(buf));

		if (n == 0) {
			break;
		}

		if (n < 0) {
			shell_error("cp: %s: %s", src, strerror(static_cast<int>(-n)));
			status = 1;
			break;
		}

		const int w = write_all(out, buf, static_cast<size_t>(n));

		if (w != 0) {
			shell_error("cp: %s: %s", dst, strerror(-w));
			status = 1;
			break;
		}
	}

	vyr_close(in);
	const int c = vyr_close(out);

	// Closing can report a write error that came late, so its result counts. After an earlier
	// failure it stays quiet, as that one has already been reported.
	if (c != 0 && status == 0) {
		shell_error("cp: %s: %s", dst, strerror(-c));
		status = 1;
	}

	return status;
}

int cmd_cat(Shell &sh, int argc, char *argv[])
{
	if (argc < 2) {
		shell_error("cat: usage: cat <path>...");
		return 1;
	}

	// One failing file does not stop the rest; the status stays 1 once any of them has failed.
	int status = 0;

	for (int i = 1; i < argc; i++) {
		const int fd = vyr_open(argv[i], O_RDONLY);

		if (fd < 0) {
			shell_error("cat: %s: %s", argv[i], strerror(-fd));
			status = 1;
			continue;
		}

		char buf[512];

		for (;;) {
			const ssize_t n = vyr_read(fd, buf, sizeof(buf));

			if (n == 0) {
				break;
			}

			if (n < 0) {
				shell_error("cat: %s: %s", argv[i], strerror(static_cast<int>(-n)));
				status = 1;
				break;
			}

			// A failed write ends this file, but the descriptor is still closed below and the next
			// file is tried.
			if (vyr_write_stdout(buf, static_cast<size_t>(n)) < 0) {
				status = 1;
				break;
			}
		}

		vyr_close(fd);
	}

	return status;
}

int cmd_ls(Shell &sh, int argc, char *argv[])
{
	if (argc > 2 || (argc == 2 && argv[1][0] == '-')) {
		shell_error("ls: usage: ls [<path>]");
		return 1;
	}

	const char *path = argc == 2 ? argv[1] : "/";
	struct stat st;
	int r = vyr_stat(path, &st);

	if (r != 0) {
		shell_error("ls: %s: %s", path, strerror(-r));
		return 1;
	}

	// A path that is not a folder is listed by itself, as it was given.
	if (!S_ISDIR(st.st_mode)) {
		vyr_printf(" %s\n", path);
		return 0;
	}

	DIR *dir = vyr_opendir(path);

	if (!dir) {
		// vyr_opendir returns a pointer, so the reason is read from errno and not from a negative
		// result as with the other calls.
		shell_error("ls: %s: %s", path, strerror(errno));
		return 1;
	}

	vyr_printf("%s:\n", path);

	while (const dirent *e = readdir(dir)) {
		if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) {
			continue;
		}

		bool is_dir = e->d_type == DT_DIR;

		// Some file systems do not fill in the type, and a link says nothing about its target.
		// fstatat with no flags follows links, so a link to a folder gets the slash and a broken
		// link is listed without one.
		if (e->d_type == DT_UNKNOWN || e->d_type == DT_LNK) {
			struct stat es;
			is_dir = fstatat(dirfd(dir), e->d_name, &es, 0) == 0 && S_ISDIR(es.st_mode);
		}

		vyr_printf(" %s%s\n", e->d_name, is_dir ? "/" : "");
	}

	closedir(dir);
	return 0;
}

} // namespace shell_detail
} // namespace vyr
