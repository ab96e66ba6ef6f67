/*
 * Exercises the mapping of board paths to host paths below a temporary root folder, first as
 * returned text and then through open, stat and unlink. Constructing vfs_test::TempRoot puts its
 * folder in force as the root, so each test builds one before its first call. Paths that climb
 * above the root are expected to give -EACCES and relative ones -EINVAL.
 */
#include "vfs_test_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

TEST(RootFolder, MapsBoardPathsInsideTheRootAndRefusesEscapes)
{
	vfs_test::TempRoot root;
	const std::string r = root.path();
	// This is VYR_FS_PATH_MAX + 1 characters, two more than the longest path mapped in the next
	// test. The cases keep only its c_str() pointer, so the string has to outlive them.
	const std::string too_long = "/" + std::string(VYR_FS_PATH_MAX, 'a');

	struct Case {
		const char *name;
		const char *path;
		int expected_result;
		// Compared only when expected_result is 0, so the refused cases leave it empty.
		std::string expected_host;
	};

	// Depth decides between mapping and refusal: "/fs/../../secret" goes down one, back to the top
	// and then above it, while "/fs/.." stops at the top and maps to the root itself. A missing
	// leading slash outranks the dot-dot, so "../secret" gives -EINVAL.
	const std::vector<Case> cases = {
		{"plain path", "/etc/init.d/rcS", 0, r + "/etc/init.d/rcS"},
		{"the root itself", "/", 0, r},
		{"repeated slashes", "//fs///microsd//log/", 0, r + "/fs/microsd/log"},
		{"dot components", "/fs/./microsd/.", 0, r + "/fs/microsd"},
		{"dot-dot that stays inside", "/fs/microsd/../bbr0", 0, r + "/fs/bbr0"},
		{"dot-dot back to the top", "/fs/..", 0, r},
		{"names that only start with dots", "/.../..x/.y", 0, r + "/.../..x/.y"},
		{"dot-dot above the top", "/..", -EACCES, ""},
		{"dot-dot above the top after a folder", "/fs/../../secret", -EACCES, ""},
		{"dot-dot hidden behind dots", "/./fs/./.././../secret", -EACCES, ""},
		{"many dot-dots", "/a/b/../../../../../../etc/passwd", -EACCES, ""},
		{"relative path", "etc/init.d/rcS", -EINVAL, ""},
		{"relative dot-dot", "../secret", -EINVAL, ""},
		{"empty path", "", -ENOENT, ""},
		{"null path", nullptr, -EINVAL, ""},
		{"over-long path", too_long.c_str(), -ENAMETOOLONG, ""},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		char out[PATH_MAX] = "untouched";
		EXPECT_EQ(vyr_fs_map_path(c.path, out, sizeof(out)), c.expected_result);

		if (c.expected_result == 0) {
			EXPECT_EQ(std::string(out), c.expected_host);
		}
	}
}

TEST(RootFolder, LongestAcceptedPathMapsAndOutputBufferIsChecked)
{
	vfs_test::TempRoot root;
	const std::string longest = "/" + std::string(VYR_FS_PATH_MAX - 2, 'b'); // 255 characters
	char out[PATH_MAX];
	ASSERT_EQ(vyr_fs_map_path(longest.c_str(), out, sizeof(out)), 0);
	EXPECT_EQ(std::string(out), root.path() + longest);

	// The path is short enough as input, but its 15 characters alone overflow 8 bytes, so the
	// error here comes from the output size.
	char small[8];
	EXPECT_EQ(vyr_fs_map_path("/etc/init.d/rcS", small, sizeof(small)), -ENAMETOOLONG);
	EXPECT_EQ(vyr_fs_map_path("/etc", nullptr, 10), -EINVAL);
	EXPECT_EQ(vyr_fs_map_path("/etc", out, 0), -EINVAL);
}

TEST(RootFolder, SetRootChecksTheFolderAndCanBeCleared)
{
	vfs_test::TempRoot root;
	const std::string file = root.parent() + "/plain_file";
	std::ofstream(file) << "x";

	struct Case {
		const char *name;
		std::string dir;
		int expected;
	};

	const std::vector<Case> cases = {
		{"missing relative folder", "relative/missing/dir", -ENOENT},
		{"missing folder", root.parent() + "/missing", -ENOENT},
		{"a file", file, -ENOTDIR},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(vyr_fs_set_root(c.dir.c_str()), c.expected);
		// A refused root leaves the previous one in place.
		char out[PATH_MAX];
		ASSERT_EQ(vyr_fs_map_path("/etc", out, sizeof(out)), 0);
		EXPECT_EQ(std::string(out), root.path() + "/etc");
	}

	// A root given with a trailing slash and a dot-dot, or relative to the host's current
	// folder, is stored in canonical form.
	std::error_code ec;
	const std::string relative = std::filesystem::relative(root.path(), std::filesystem::current_path(), ec).string();
	ASSERT_FALSE(ec);
	// The first spelling resolves only because the root folder is called "root" inside parent().
	const std::string spellings[] = {root.path() + "/../root/", relative};
	char out[PATH_MAX];

	for (const std::string &dir : spellings) {
		SCOPED_TRACE(dir);
		ASSERT_EQ(vyr_fs_set_root(dir.c_str()), 0);
		ASSERT_EQ(vyr_fs_map_path("/etc", out, sizeof(out)), 0);
		EXPECT_EQ(std::string(out), root.path() + "/etc");
	}

	// Null clears the root and succeeds; from then on mapping and opening both answer -ENOENT.
	ASSERT_EQ(vyr_fs_set_root(nullptr), 0);
	EXPECT_EQ(vyr_fs_map_path("/etc", out, sizeof(out)), -ENOENT);
	EXPECT_EQ(vyr_open("/etc/rc", O_RDONLY), -ENOENT);
}

TEST(RootFolder, EscapingPathsNeverReachAFileBesideTheRoot)
{
	vfs_test::TempRoot root;
	// A file next to the root folder, exactly where "/../secret" would land on the host.
	std::ofstream(root.parent() + "/secret") << "do not read";
	// Since "inside" is a plain file, a host lookup of "/inside/.." would fail with ENOTDIR.
	// Expecting -EACCES below pins down that dot-dots are resolved on the text first.
	std::ofstream(root.path() + "/inside") << "fine";

	const char *escapes[] = {"/../secret", "/inside/../../secret", "/./../secret", "//..//secret"};

	for (const char *path : escapes) {
		SCOPED_TRACE(path);
		EXPECT_EQ(vyr_open(path, O_RDONLY), -EACCES);
		struct stat st;
		EXPECT_EQ(vyr_stat(path, &st), -EACCES);
		EXPECT_EQ(vyr_unlink(path), -EACCES);
	}

	EXPECT_TRUE(std::ifstream(root.parent() + "/secret").good());

	// Relative paths do not reach the host's current folder either.
	EXPECT_EQ(vyr_open("inside", O_RDONLY), -EINVAL);
	// The same file opens by its absolute path, so the refusals above are not caused by an
	// unusable root.
	const int fd = vyr_open("/inside", O_RDONLY);
	ASSERT_GE(fd, 0);
	EXPECT_EQ(vyr_close(fd), 0);
}
