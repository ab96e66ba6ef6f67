#include "vfs_test_support.h"
#include "vfs_internal.h"

#include <vyr/sdcard_model.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <filesystem>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace
{
std::string slurp(const std::string &path)
{
	std::ifstream in(path);
	std::stringstream s;
	s << in.rdbuf();
	return s.str();
}

} // namespace

// Registers a FakeDevice for the life of a test.
class DeviceFiles : public testing::Test
{
protected:
	void SetUp() override { ASSERT_EQ(register_driver("/dev/fake0", vfs_test::FakeDevice::ops(), 0666, &dev), 0); }
	void TearDown() override { unregister_driver("/dev/fake0"); }

	vfs_test::TempRoot root;
	vfs_test::FakeDevice dev;
};

TEST(HostFiles, ReadWriteSeekStatAndUnlinkGoToTheRootFolder)
{
	vfs_test::TempRoot root;
	ASSERT_EQ(vyr_mkdir("/fs", 0755), 0);
	ASSERT_EQ(vyr_mkdir("/fs/microsd", 0755), 0);
	EXPECT_EQ(vyr_mkdir("/fs/microsd", 0755), -EEXIST);

	int fd = vyr_open("/fs/microsd/log.txt", O_CREAT | O_WRONLY | O_TRUNC, 0644);
	ASSERT_GE(fd, 0);
	EXPECT_LT(fd, VYR_FS_VFD_BASE);
	EXPECT_EQ(vyr_write(fd, "hello world", 11), 11);
	EXPECT_EQ(vyr_close(fd), 0);
	EXPECT_EQ(slurp(root.path() + "/fs/microsd/log.txt"), "hello world");

	fd = vyr_open("/fs/microsd/log.txt", O_RDONLY);
	ASSERT_GE(fd, 0);
	EXPECT_EQ(vyr_lseek(fd, 6, SEEK_SET), 6);
	char buf[16] {};
	EXPECT_EQ(vyr_read(fd, buf, sizeof(buf)), 5);
	EXPECT_STREQ(buf, "world");
	EXPECT_EQ(vyr_ioctl(fd, 0x5401 /* a terminal request on a plain file */, 0), -ENOTTY);
	EXPECT_EQ(vyr_close(fd), 0);

	struct stat st;
	ASSERT_EQ(vyr_stat("/fs/microsd/log.txt", &st), 0);
	EXPECT_TRUE(S_ISREG(st.st_mode));
	EXPECT_EQ(st.st_size, 11);
	EXPECT_EQ(vyr_stat("/fs/microsd/log.txt", nullptr), -EINVAL);
	EXPECT_EQ(vyr_unlink("/fs/microsd/log.txt"), 0);
	EXPECT_EQ(vyr_stat("/fs/microsd/log.txt", &st), -ENOENT);
	EXPECT_EQ(vyr_open("/fs/microsd/log.txt", O_RDONLY), -ENOENT);

	// The file system under the root folder: the host's figures, except on the SD card, whose
	// model gives its own (16384 MiB by default).
	struct statfs fs;
	struct statfs host_fs;
	ASSERT_EQ(vyr_mkdir("/board", 0777), 0);
	ASSERT_EQ(vyr_statfs("/board", &fs), 0);
	ASSERT_EQ(statfs(root.path().c_str(), &host_fs), 0);
	EXPECT_EQ(fs.f_bsize, host_fs.f_bsize);
	EXPECT_EQ(fs.f_blocks, host_fs.f_blocks);
	ASSERT_EQ(vyr_statfs("/fs/microsd", &fs), 0);
	EXPECT_EQ(static_cast<uint64_t>(fs.f_blocks) * fs.f_bsize, 16384ULL * 1024 * 1024);
	EXPECT_EQ(vyr_statfs("/fs/nothing", &fs), -ENOENT);
	EXPECT_EQ(vyr_statfs("/fs/microsd/nothing", &fs), -ENOENT);
	EXPECT_EQ(vyr_statfs("/fs/microsd", nullptr), -EINVAL);
}

TEST(HostFiles, RenameMovesFilesInsideTheRootFolderOnly)
{
	vfs_test::TempRoot root;
	ASSERT_EQ(vyr_mkdir("/fs", 0755), 0);
	std::ofstream(root.path() + "/fs/a.txt") << "a";
	EXPECT_EQ(vyr_rename("/fs/a.txt", "/fs/b.txt"), 0);
	EXPECT_EQ(slurp(root.path() + "/fs/b.txt"), "a");
	EXPECT_EQ(vyr_rename("/fs/a.txt", "/fs/c.txt"), -ENOENT);
	EXPECT_EQ(vyr_rename("/fs/b.txt", "/../b.txt"), -EACCES);
	EXPECT_EQ(slurp(root.path() + "/fs/b.txt"), "a");

	vfs_test::FakeDevice dev;
	ASSERT_EQ(register_driver("/dev/fake0", vfs_test::FakeDevice::ops(), 0666, &dev), 0);
	EXPECT_EQ(vyr_rename("/dev/fake0", "/fs/d"), -EPERM);
	EXPECT_EQ(vyr_rename("/fs/b.txt", "/dev/fake0"), -EPERM);
	unregister_driver("/dev/fake0");
}

TEST(HostFiles, ANackingCardRefusesChangesToItsFolderTree)
{
	vfs_test::TempRoot root;
	ASSERT_EQ(vyr_mkdir("/fs", 0755), 0);
	ASSERT_EQ(vyr_mkdir("/fs/microsd", 0755), 0);
	ASSERT_EQ(vyr_mkdir("/fs/microsd/dir", 0755), 0);
	std::ofstream(root.path() + "/fs/microsd/a.txt") << "a";
	std::ofstream(root.path() + "/fs/b.txt") << "b";

	vyr_sdcard_set_fault(VYR_SDCARD_NACK);
	EXPECT_EQ(vyr_mkdir("/fs/microsd/new", 0755), -EIO);
	EXPECT_EQ(vyr_rmdir("/fs/microsd/dir"), -EIO);
	EXPECT_EQ(vyr_unlink("/fs/microsd/a.txt"), -EIO);
	EXPECT_EQ(vyr_rename("/fs/microsd/a.txt", "/fs/c.txt"), -EIO) << "from the card";
	EXPECT_EQ(vyr_rename("/fs/b.txt", "/fs/microsd/b.txt"), -EIO) << "onto the card";
	// Reading the tree still works, and so does everything off the card.
	struct stat st;
	EXPECT_EQ(vyr_stat("/fs/microsd/a.txt", &st), 0);
	EXPECT_EQ(vyr_mkdir("/fs/other", 0755), 0);
	EXPECT_EQ(vyr_rename("/fs/b.txt", "/fs/other/b.txt"), 0);

	vyr_sdcard_set_fault(VYR_SDCARD_OK);
	EXPECT_EQ(vyr_mkdir("/fs/microsd/new", 0755), 0);
	EXPECT_EQ(vyr_rmdir("/fs/microsd/dir"), 0);
	EXPECT_EQ(vyr_rename("/fs/microsd/a.txt", "/fs/microsd/new/a.txt"), 0);
	EXPECT_EQ(vyr_unlink("/fs/microsd/new/a.txt"), 0);
}

// The card's file system holds no file beyond its largest size, and a full card takes no more
// bytes, whatever moved the descriptor to where the write starts (a seek, a read, writes, an
// open that appends); files off the card know neither limit.
TEST(HostFiles, CardFilesStopAtTheLargestFileAndAtAFullCard)
{
	vfs_test::TempRoot root;
	std::filesystem::create_directories(root.path() + "/fs/microsd");
	vyr_sdcard_set_file_size_max(100);
	const std::vector<char> bytes(200, 'x');

	const int fd = vyr_open("/fs/microsd/a.bin", O_CREAT | O_RDWR, 0644);
	ASSERT_GE(fd, 0);
	EXPECT_EQ(vyr_write(fd, bytes.data(), 60), 60);
	EXPECT_EQ(vyr_write(fd, bytes.data(), 50), -EFBIG);
	EXPECT_EQ(vyr_write(fd, bytes.data(), 40), 40);
	EXPECT_EQ(vyr_write(fd, bytes.data(), 1), -EFBIG);
	EXPECT_EQ(vyr_lseek(fd, 10, SEEK_SET), 10);
	EXPECT_EQ(vyr_write(fd, bytes.data(), 90), 90) << "rewriting within the limit";
	EXPECT_EQ(vyr_lseek(fd, 0, SEEK_SET), 0);
	char in[95];
	EXPECT_EQ(vyr_read(fd, in, sizeof(in)), 95);
	EXPECT_EQ(vyr_write(fd, bytes.data(), 6), -EFBIG) << "after a read";
	EXPECT_EQ(vyr_write(fd, bytes.data(), 5), 5);
	EXPECT_EQ(vyr_lseek(fd, 150, SEEK_SET), 150);
	EXPECT_EQ(vyr_write(fd, bytes.data(), 1), -EFBIG) << "past the end";
	EXPECT_EQ(vyr_close(fd), 0);

	const int append = vyr_open("/fs/microsd/a.bin", O_WRONLY | O_APPEND);
	ASSERT_GE(append, 0);
	EXPECT_EQ(vyr_lseek(append, 0, SEEK_SET), 0);
	EXPECT_EQ(vyr_write(append, bytes.data(), 1), -EFBIG) << "an append starts at the end";
	EXPECT_EQ(vyr_close(append), 0);
	EXPECT_EQ(std::filesystem::file_size(root.path() + "/fs/microsd/a.bin"), 100u);

	const int emptied = vyr_open("/fs/microsd/a.bin", O_WRONLY | O_APPEND | O_TRUNC);
	ASSERT_GE(emptied, 0);
	EXPECT_EQ(vyr_write(emptied, bytes.data(), 100), 100);
	EXPECT_EQ(vyr_write(emptied, bytes.data(), 1), -EFBIG);
	EXPECT_EQ(vyr_close(emptied), 0);

	const int off_card = vyr_open("/fs/b.bin", O_CREAT | O_WRONLY, 0644);
	ASSERT_GE(off_card, 0);
	EXPECT_EQ(vyr_write(off_card, bytes.data(), 200), 200);
	EXPECT_EQ(vyr_close(off_card), 0);

	// A full card: rewriting a file's bytes goes on, making it longer does not.
	vyr_sdcard_reset();
	vyr_sdcard_set_size(16, 0);
	const int full = vyr_open("/fs/microsd/a.bin", O_RDWR);
	ASSERT_GE(full, 0);
	EXPECT_EQ(vyr_write(full, bytes.data(), 100), 100);
	EXPECT_EQ(vyr_write(full, bytes.data(), 1), -ENOSPC);
	EXPECT_EQ(vyr_close(full), 0);
	vyr_sdcard_reset();
}

// Links planted in the root folder (the board's card has none): what stays inside is followed,
// what leads out is refused by every call, and a call on a name never follows it.
// Where the host lacks openat2 the path is walked a name at a time: no link is followed, one
// met is refused as openat2's rule would (ELOOP where links are banned, EXDEV where it cannot tell
// where one leads), and plain files and folders open as before.
TEST(HostFiles, WithoutOpenat2AWalkFollowsNoLink)
{
	vfs_test::TempRoot root;
	const std::string out = root.parent() + "/outside_walk";
	std::filesystem::create_directories(out);
	std::ofstream(out + "/secret.txt") << "secret";
	std::filesystem::create_directories(root.path() + "/fs/microsd/inner");
	std::ofstream(root.path() + "/fs/microsd/inner/in.txt") << "in";
	std::filesystem::create_directory_symlink(out, root.path() + "/fs/microsd/dir");
	std::filesystem::create_symlink(out + "/secret.txt", root.path() + "/fs/microsd/file");
	std::filesystem::create_directory_symlink("inner", root.path() + "/fs/microsd/here");

	const int root_fd = open(root.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
	ASSERT_GE(root_fd, 0);

	struct Case {
		const char *rel;
		int flags;
		bool no_links;
		int expected; // 0: opens
	} const cases[] = {
		{"fs/microsd/inner/in.txt", O_RDONLY, true, 0},
		{"fs/microsd/inner", O_PATH | O_DIRECTORY, true, 0},
		{".", O_PATH | O_DIRECTORY, false, 0},
		{"fs/microsd/inner/new.txt", O_WRONLY | O_CREAT, true, 0},
		{"fs/microsd/dir/secret.txt", O_RDONLY, true, -ELOOP},
		{"fs/microsd/dir/secret.txt", O_RDONLY, false, -EXDEV},
		{"fs/microsd/file", O_RDONLY, true, -ELOOP},
		{"fs/microsd/file", O_RDONLY, false, -EXDEV},
		{"fs/microsd/file", O_PATH, false, -EXDEV},
		{"fs/microsd/here/in.txt", O_RDONLY, true, -ELOOP},
		{"fs/microsd/inner/in.txt/x", O_RDONLY, true, -ENOTDIR},
		{"fs/microsd/none/x", O_RDONLY, true, -ENOENT},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.rel);
		const int fd = vyr::vfs::open_walking(root_fd, c.rel, c.flags, 0644, c.no_links);

		if (c.expected == 0) {
			EXPECT_GE(fd, 0);

		} else {
			EXPECT_EQ(fd, c.expected);
		}

		if (fd >= 0) {
			close(fd);
		}
	}

	std::string text;
	std::ifstream(out + "/secret.txt") >> text;
	EXPECT_EQ(text, "secret");
	close(root_fd);
}

TEST(HostFiles, LinksNeverLeadOutOfTheRootFolder)
{
	vfs_test::TempRoot root;
	const std::string out = root.parent() + "/outside";
	std::filesystem::create_directories(out + "/sub");
	std::ofstream(out + "/secret.txt") << "secret";
	std::filesystem::create_directories(root.path() + "/fs/microsd/inner");
	std::ofstream(root.path() + "/fs/microsd/inner/in.txt") << "in";
	std::filesystem::create_directory_symlink(out, root.path() + "/fs/microsd/dir");          // absolute
	std::filesystem::create_directory_symlink("../../../outside", root.path() + "/fs/microsd/up"); // climbing
	std::filesystem::create_symlink(out + "/secret.txt", root.path() + "/fs/microsd/file");
	std::filesystem::create_symlink(out + "/new.txt", root.path() + "/fs/microsd/dangling");
	std::filesystem::create_directory_symlink("inner", root.path() + "/fs/microsd/here");      // on the card
	std::filesystem::create_directories(root.path() + "/etc");
	std::filesystem::create_directory_symlink("../fs/microsd/inner", root.path() + "/etc/here"); // in the root
	std::filesystem::create_hard_link(out + "/secret.txt", root.path() + "/fs/microsd/hard");

	struct stat st;
	struct statfs fs;
	const char *const leaving[] = {"/fs/microsd/dir/secret.txt", "/fs/microsd/up/secret.txt", "/fs/microsd/file",
				       "/fs/microsd/dir", "/fs/microsd/up"
				      };

	for (const char *path : leaving) {
		SCOPED_TRACE(path);
		EXPECT_EQ(vyr_open(path, O_RDONLY), -EACCES);
		EXPECT_EQ(vyr_open(path, O_WRONLY | O_TRUNC), -EACCES);
		EXPECT_EQ(vyr_stat(path, &st), -EACCES);
		EXPECT_EQ(vyr_statfs(path, &fs), -EACCES);
		errno = 0;
		EXPECT_EQ(vyr_opendir(path), nullptr);
		EXPECT_EQ(errno, EACCES);
	}

	EXPECT_EQ(vyr_open("/fs/microsd/dangling", O_CREAT | O_WRONLY, 0644), -EACCES);
	EXPECT_EQ(vyr_open("/fs/microsd/dir/new.txt", O_CREAT | O_WRONLY, 0644), -EACCES);
	EXPECT_EQ(vyr_mkdir("/fs/microsd/dir/made", 0755), -EACCES);
	EXPECT_EQ(vyr_unlink("/fs/microsd/dir/secret.txt"), -EACCES);
	EXPECT_EQ(vyr_rmdir("/fs/microsd/dir/sub"), -EACCES);
	EXPECT_EQ(vyr_rename("/fs/microsd/dir/secret.txt", "/fs/microsd/taken.txt"), -EACCES);
	EXPECT_EQ(vyr_rename("/fs/microsd/inner/in.txt", "/fs/microsd/up/in.txt"), -EACCES);
	// A file with a second name outside is not opened, so neither read nor emptied.
	EXPECT_EQ(vyr_open("/fs/microsd/hard", O_RDONLY), -EACCES);
	EXPECT_EQ(vyr_open("/fs/microsd/hard", O_WRONLY | O_TRUNC), -EACCES);

	EXPECT_EQ(slurp(out + "/secret.txt"), "secret");
	EXPECT_TRUE(std::filesystem::is_directory(out + "/sub"));
	EXPECT_FALSE(std::filesystem::exists(out + "/new.txt"));
	EXPECT_FALSE(std::filesystem::exists(out + "/made"));
	EXPECT_FALSE(std::filesystem::exists(out + "/in.txt"));

	// Elsewhere in the root a link that stays inside is followed; on the card, which has no
	// links, none is.
	const int fd = vyr_open("/etc/here/in.txt", O_RDONLY);
	ASSERT_GE(fd, 0);
	char buf[8] {};
	EXPECT_EQ(vyr_read(fd, buf, sizeof(buf)), 2);
	EXPECT_EQ(vyr_close(fd), 0);
	EXPECT_EQ(vyr_stat("/etc/here", &st), 0);
	EXPECT_TRUE(S_ISDIR(st.st_mode));
	EXPECT_EQ(vyr_open("/fs/microsd/here/in.txt", O_RDONLY), -EACCES);
	EXPECT_EQ(vyr_stat("/fs/microsd/here", &st), -EACCES);

	// lstat tells a link from what it names, and unlink removes the link alone.
	EXPECT_EQ(vyr_lstat("/fs/microsd/dir", &st), 0);
	EXPECT_TRUE(S_ISLNK(st.st_mode));
	EXPECT_EQ(vyr_lstat("/fs/microsd/inner", &st), 0);
	EXPECT_TRUE(S_ISDIR(st.st_mode));
	EXPECT_EQ(vyr_rmdir("/fs/microsd/dir"), -ENOTDIR);
	EXPECT_EQ(vyr_unlink("/fs/microsd/dir"), 0);
	EXPECT_EQ(vyr_unlink("/fs/microsd/file"), 0);
	EXPECT_EQ(vyr_unlink("/fs/microsd/hard"), 0);
	EXPECT_FALSE(std::filesystem::is_symlink(root.path() + "/fs/microsd/dir"));
	EXPECT_EQ(slurp(out + "/secret.txt"), "secret");
	EXPECT_TRUE(std::filesystem::is_directory(out + "/sub"));
}

// The root folder's dev/ holds links to host terminals that stand for serial ports: those are
// followed out of the root, to a character device only.
TEST(HostFiles, ANameInDevMayLeadToAHostTerminalOnly)
{
	vfs_test::TempRoot root;
	std::filesystem::create_directories(root.path() + "/dev");
	std::filesystem::create_symlink("/dev/null", root.path() + "/dev/ttyT");
	std::filesystem::create_directory_symlink("/etc", root.path() + "/dev/etc");
	const int fd = vyr_open("/dev/ttyT", O_WRONLY);
	EXPECT_GE(fd, 0);
	EXPECT_EQ(vyr_close(fd), 0);
	EXPECT_EQ(vyr_open("/dev/etc/passwd", O_RDONLY), -EACCES);
	EXPECT_EQ(vyr_opendir("/dev/etc"), nullptr);
}

TEST(HostFiles, PipeCarriesBytesAndCountsWhatWaits)
{
	int fds[2];
	ASSERT_EQ(vyr_pipe(fds), 0);
	EXPECT_EQ(vyr_write(fds[1], "shell", 5), 5);
	int waiting = 0;
	EXPECT_EQ(vyr_ioctl(fds[0], FIONREAD, reinterpret_cast<unsigned long>(&waiting)), 0);
	EXPECT_EQ(waiting, 5);
	char buf[8] {};
	EXPECT_EQ(vyr_read(fds[0], buf, sizeof(buf)), 5);
	EXPECT_STREQ(buf, "shell");
	EXPECT_EQ(vyr_close(fds[1]), 0);
	EXPECT_EQ(vyr_read(fds[0], buf, sizeof(buf)), 0); // the writer's end closed: end of input
	EXPECT_EQ(vyr_close(fds[0]), 0);
	EXPECT_EQ(vyr_pipe(nullptr), -EINVAL);
}

TEST(Descriptors, ClosedNeverOpenedAndOutOfRangeDescriptorsAreRefused)
{
	vfs_test::TempRoot root;
	vfs_test::FakeDevice dev;
	ASSERT_EQ(register_driver("/dev/fake_bad", vfs_test::FakeDevice::ops(), 0666, &dev), 0);
	const int fd = vyr_open("/dev/fake_bad", O_RDWR);
	ASSERT_GE(fd, VYR_FS_VFD_BASE);
	ASSERT_EQ(vyr_close(fd), 0);
	char buf[4];
	int arg = 0;

	const int descriptors[] = {
		fd,                                       // closed
		VYR_FS_VFD_BASE + VYR_FS_MAX_FILES - 1,   // never opened
		VYR_FS_VFD_BASE + VYR_FS_MAX_FILES,       // past the table
		-1,
	};

	for (int d : descriptors) {
		SCOPED_TRACE(d);
		EXPECT_EQ(vyr_read(d, buf, sizeof(buf)), -EBADF);
		EXPECT_EQ(vyr_write(d, buf, sizeof(buf)), -EBADF);
		EXPECT_EQ(vyr_lseek(d, 0, SEEK_SET), -EBADF);
		EXPECT_EQ(vyr_ioctl(d, 1, reinterpret_cast<unsigned long>(&arg)), -EBADF);
		EXPECT_EQ(vyr_close(d), -EBADF);
	}

	EXPECT_EQ(dev.closes, 1); // the second close never reached the driver
	EXPECT_EQ(unregister_driver("/dev/fake_bad"), 0);
}

TEST(Registry, RegistrationChecksItsArguments)
{
	vfs_test::FakeDevice dev;
	const std::string longest = "/dev/" + std::string(VYR_FS_DEVNAME_MAX - 6, 'n'); // 63 chars
	const std::string too_long = longest + "n";

	struct Case {
		const char *name;
		const char *path;
		const file_operations *ops;
		int expected;
	};

	const std::vector<Case> cases = {
		{"null path", nullptr, vfs_test::FakeDevice::ops(), -EINVAL},
		{"relative path", "dev/x", vfs_test::FakeDevice::ops(), -EINVAL},
		{"the root", "/", vfs_test::FakeDevice::ops(), -EINVAL},
		{"null operations", "/dev/reg_a", nullptr, -EINVAL},
		{"name too long", too_long.c_str(), vfs_test::FakeDevice::ops(), -ENAMETOOLONG},
		{"longest name", longest.c_str(), vfs_test::FakeDevice::ops(), 0},
		{"new name", "/dev/reg_a", vfs_test::FakeDevice::ops(), 0},
		{"name taken", "/dev/reg_a", vfs_test::FakeDevice::ops(), -EEXIST},
		{"name taken, written differently", "//dev/./reg_a", vfs_test::FakeDevice::ops(), -EEXIST},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(register_driver(c.path, c.ops, 0666, &dev), c.expected);
	}

	EXPECT_EQ(unregister_driver("/dev/reg_a"), 0);
	EXPECT_EQ(unregister_driver("/dev/reg_a"), -ENOENT);
	EXPECT_EQ(unregister_driver(longest.c_str()), 0);
	EXPECT_EQ(unregister_driver(nullptr), -EINVAL);
	EXPECT_EQ(unregister_driver("/dev/never_registered"), -ENOENT);
	// The name is free again.
	EXPECT_EQ(register_driver("/dev/reg_a", vfs_test::FakeDevice::ops(), 0666, &dev), 0);
	EXPECT_EQ(unregister_driver("/dev/reg_a"), 0);
}

TEST_F(DeviceFiles, OperationsReachTheDriverWithTheBoardAccessFlags)
{
	struct Case {
		const char *name;
		int flags;
		int expected_oflags;
		bool can_read;
		bool can_write;
	};

	const std::vector<Case> cases = {
		{"read-only", O_RDONLY, VYR_F_RDONLY, true, false},
		{"write-only", O_WRONLY, VYR_F_WRONLY, false, true},
		{"read-write", O_RDWR, VYR_F_RDWR, true, true},
		{"read-only, non-blocking", O_RDONLY | O_NONBLOCK, VYR_F_RDONLY | O_NONBLOCK, true, false},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		const int fd = vyr_open("/dev/fake0", c.flags);
		ASSERT_GE(fd, VYR_FS_VFD_BASE);
		EXPECT_EQ(dev.last_oflags, c.expected_oflags);

		char buf[3] {};
		EXPECT_EQ(vyr_read(fd, buf, sizeof(buf)), c.can_read ? 3 : -EBADF);
		EXPECT_EQ(vyr_write(fd, "ab", 2), c.can_write ? 1002 : -EBADF);
		EXPECT_EQ(vyr_lseek(fd, 4, SEEK_CUR), 4 * 10 + SEEK_CUR);
		int arg = 0;
		EXPECT_EQ(vyr_ioctl(fd, 41, reinterpret_cast<unsigned long>(&arg)), 0);
		EXPECT_EQ(arg, 42);
		EXPECT_EQ(vyr_read(fd, nullptr, 4), -EINVAL);
		EXPECT_EQ(vyr_close(fd), 0);
	}

	EXPECT_EQ(dev.opens, 4);
	EXPECT_EQ(dev.closes, 4);
	EXPECT_EQ(vyr_open("/dev/fake0", O_ACCMODE), -EINVAL);
	EXPECT_EQ(dev.opens, 4);
}

TEST_F(DeviceFiles, MissingOperationsAnswerWithTheirDefaults)
{
	const file_operations empty{};
	ASSERT_EQ(register_driver("/dev/fake_empty", &empty, 0444, nullptr), 0);
	const int fd = vyr_open("/dev/fake_empty", O_RDWR);
	ASSERT_GE(fd, VYR_FS_VFD_BASE);
	char buf[2];
	EXPECT_EQ(vyr_read(fd, buf, sizeof(buf)), -ENOSYS);
	EXPECT_EQ(vyr_write(fd, buf, sizeof(buf)), -ENOSYS);
	EXPECT_EQ(vyr_lseek(fd, 0, SEEK_SET), -ENOSYS);
	EXPECT_EQ(vyr_ioctl(fd, 1, 0), -ENOTTY);
	EXPECT_EQ(vyr_close(fd), 0);
	EXPECT_EQ(unregister_driver("/dev/fake_empty"), 0);
}

TEST_F(DeviceFiles, PathsAreMatchedAfterNormalisation)
{
	const char *spellings[] = {"/dev/fake0", "//dev//fake0", "/dev/./fake0", "/fs/../dev/fake0/"};

	for (const char *path : spellings) {
		SCOPED_TRACE(path);
		const int fd = vyr_open(path, O_RDONLY);
		EXPECT_GE(fd, VYR_FS_VFD_BASE);
		EXPECT_EQ(vyr_close(fd), 0);
	}

	// Devices shadow the root folder; the helpers say so rather than touch a host file.
	struct stat st;
	ASSERT_EQ(vyr_stat("/dev/fake0", &st), 0);
	EXPECT_TRUE(S_ISCHR(st.st_mode));
	EXPECT_EQ(st.st_mode & 0777, 0666u);
	EXPECT_EQ(vyr_mkdir("/dev/fake0", 0755), -EEXIST);
	EXPECT_EQ(vyr_unlink("/dev/fake0"), -EPERM);
}

TEST_F(DeviceFiles, FailedDriverOpenLeavesNoDescriptor)
{
	dev.open_result = -EIO;
	EXPECT_EQ(vyr_open("/dev/fake0", O_RDONLY), -EIO);
	EXPECT_EQ(dev.closes, 0);

	dev.open_result = 0;
	const int fd = vyr_open("/dev/fake0", O_RDONLY);
	ASSERT_GE(fd, VYR_FS_VFD_BASE);
	// The failed open's descriptor was given back: the lowest free number is handed out again.
	const int next = vyr_open("/dev/fake0", O_RDONLY);
	ASSERT_GE(next, VYR_FS_VFD_BASE);
	EXPECT_EQ(vyr_close(next), 0);
	EXPECT_EQ(vyr_close(fd), 0);
	const int again = vyr_open("/dev/fake0", O_RDONLY);
	EXPECT_EQ(again, fd);
	EXPECT_EQ(vyr_close(again), 0);
}

TEST_F(DeviceFiles, UnregisteredDeviceStaysReachableThroughOpenFilesOnly)
{
	const int fd = vyr_open("/dev/fake0", O_RDONLY);
	ASSERT_GE(fd, VYR_FS_VFD_BASE);
	ASSERT_EQ(unregister_driver("/dev/fake0"), 0);

	// New opens no longer find it (and there is no host file behind it).
	EXPECT_EQ(vyr_open("/dev/fake0", O_RDONLY), -ENOENT);

	// The open file still reaches the driver, which can see that its node is gone.
	char buf[1];
	EXPECT_EQ(vyr_read(fd, buf, 1), 1);
	EXPECT_TRUE(dev.saw_unlinked);

	// The name can be taken by a new device while the old file is still open.
	vfs_test::FakeDevice other;
	ASSERT_EQ(register_driver("/dev/fake0", vfs_test::FakeDevice::ops(), 0666, &other), 0);
	EXPECT_EQ(vyr_close(fd), 0);
	EXPECT_EQ(dev.closes, 1);
	EXPECT_EQ(other.closes, 0);
	const int fd2 = vyr_open("/dev/fake0", O_RDONLY);
	ASSERT_GE(fd2, VYR_FS_VFD_BASE);
	EXPECT_EQ(other.opens, 1);
	EXPECT_EQ(vyr_close(fd2), 0);
	EXPECT_EQ(unregister_driver("/dev/fake0"), 0);
}

TEST_F(DeviceFiles, CloseDuringACallDefersTheDriverCloseUntilTheCallReturns)
{
	const int fd = vyr_open("/dev/fake0", O_RDONLY);
	ASSERT_GE(fd, VYR_FS_VFD_BASE);
	dev.block_read = true;
	ssize_t read_result = 0;
	std::thread reader([&] {
		char buf[2];
		read_result = vyr_read(fd, buf, sizeof(buf));
	});
	ASSERT_TRUE(vfs_test::wait_for([&] { return dev.in_read.load(); }));

	EXPECT_EQ(vyr_close(fd), 0);
	EXPECT_EQ(dev.closes, 0);            // the read still uses the file
	char buf[2];
	EXPECT_EQ(vyr_read(fd, buf, 2), -EBADF); // but the descriptor is closed for new calls
	EXPECT_EQ(vyr_close(fd), -EBADF);

	// The number is not handed out again while the old file is in use.
	const int other = vyr_open("/dev/fake0", O_RDONLY);
	ASSERT_GE(other, VYR_FS_VFD_BASE);
	EXPECT_NE(other, fd);
	EXPECT_EQ(vyr_close(other), 0);

	dev.release_read = true;
	reader.join();
	EXPECT_EQ(read_result, 2);
	EXPECT_EQ(dev.closes, 2);
	dev.block_read = false;
}

TEST_F(DeviceFiles, DescriptorTableRunsOutWithEmfileAndRecovers)
{
	std::vector<int> fds;

	for (int i = 0; i < VYR_FS_MAX_FILES; i++) {
		const int fd = vyr_open("/dev/fake0", O_RDONLY);

		if (fd < 0) {
			break;
		}

		fds.push_back(fd);
	}

	EXPECT_EQ(fds.size(), static_cast<size_t>(VYR_FS_MAX_FILES));
	EXPECT_EQ(vyr_open("/dev/fake0", O_RDONLY), -EMFILE);
	EXPECT_EQ(dev.opens, VYR_FS_MAX_FILES); // the refused open never reached the driver

	for (int fd : fds) {
		EXPECT_EQ(vyr_close(fd), 0);
	}

	const int fd = vyr_open("/dev/fake0", O_RDONLY);
	EXPECT_GE(fd, VYR_FS_VFD_BASE);
	EXPECT_EQ(vyr_close(fd), 0);
}
