// Battery-backed RAM files: layout, reads and writes, survival across a reset, damaged images,
// the fault handler's save and the unlink.

#include <vyr/bbsram.h>
#include <vyr/fs.h>

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace
{

// Runs the RAM files through their public calls against an image in a temporary folder made for
// each test. The fixture starts this layout before a test and detaches it afterwards; its reset
// does both in the middle of a test, so that only the image carries contents over. Tests that
// damage the image detach first, change the file directly and start again. The helpers open a
// descriptor of their own on each call, so no position carries over between them.
const int kSizes[] = {4, 384, 384, 64, -1, 0};

class BbsramTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		char tmpl[] = "/tmp/vyr_bbsram_XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		_root = tmpl;
		// The start call resolves the image path under this root, so the root has to be set first.
		ASSERT_EQ(vyr_fs_set_root(_root.c_str()), 0);
		// The result is the number of files; the closing 0 is not one of them.
		ASSERT_EQ(vyr_bbsram_initialize("/fs/bbr", kSizes), 5);
	}

	void TearDown() override
	{
		vyr_bbsram_detach();
		vyr_fs_set_root(nullptr);
		std::filesystem::remove_all(_root);
	}

	// A reset: the process's view goes away, the image stays.
	void reset()
	{
		vyr_bbsram_detach();
		ASSERT_EQ(vyr_bbsram_initialize("/fs/bbr", kSizes), 5);
	}

	// Uses EXPECT because Google Test's ASSERT macros only work in functions that return void.
	static bbsramd_s desc(const char *path)
	{
		bbsramd_s d{};
		const int fd = vyr_open(path, O_RDONLY);
		EXPECT_GE(fd, 0) << path;
		EXPECT_EQ(vyr_ioctl(fd, BBSRAM_GETDESC_IOCTL, reinterpret_cast<unsigned long>(&d)), 0);
		vyr_close(fd);
		return d;
	}

	// A buffer as large as the whole RAM gets any file in one read, since the driver returns what
	// the file has left. A failed read gives an empty vector.
	static std::vector<uint8_t> read_all(const char *path)
	{
		std::vector<uint8_t> out(VYR_BBSRAM_SIZE);
		const int fd = vyr_open(path, O_RDONLY);
		EXPECT_GE(fd, 0);
		const ssize_t n = vyr_read(fd, out.data(), out.size());
		vyr_close(fd);
		out.resize(n > 0 ? static_cast<size_t>(n) : 0);
		return out;
	}

	static void write_at(const char *path, off_t offset, const std::string &text)
	{
		const int fd = vyr_open(path, O_RDWR);
		ASSERT_GE(fd, 0);
		ASSERT_EQ(vyr_lseek(fd, offset, SEEK_SET), offset);
		ASSERT_EQ(vyr_write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
		vyr_close(fd);
	}

	std::string image_path() const { return _root + "/board/bbsram.bin"; }

	std::string _root;
};

TEST_F(BbsramTest, FilesHaveTheirSizesAndTheLastTakesTheRestOfTheRam)
{
	struct Case {
		const char *path;
		uint16_t len;
	} cases[] = {
		{"/fs/bbr0", 4}, {"/fs/bbr1", 384}, {"/fs/bbr2", 384}, {"/fs/bbr3", 64},
		// 4096 bytes minus five 16-byte headers and the four files before.
		{"/fs/bbr4", 4096 - 5 * 16 - 4 - 384 - 384 - 64},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.path);
		const bbsramd_s d = desc(c.path);
		EXPECT_EQ(d.len, c.len);
		EXPECT_EQ(d.flags, BBSRAM_FLAG_CRC_VALID) << "a new RAM is not reported as wiped";
		EXPECT_EQ(d.lastwrite.tv_sec, 0);
		EXPECT_EQ(d.lastwrite.tv_nsec, 0);
		EXPECT_EQ(read_all(c.path), std::vector<uint8_t>(c.len, 0));
	}

	EXPECT_EQ(std::filesystem::file_size(image_path()), static_cast<uintmax_t>(VYR_BBSRAM_SIZE));
}

TEST_F(BbsramTest, RefusesLayoutsThatDoNotFit)
{
	// The first file takes 4016 bytes with its header, which leaves 80, and the second needs 216.
	const int too_big[] = {4000, 200, 0};
	const int rest_not_last[] = {-1, 4, 0};
	const int none[] = {0};
	EXPECT_EQ(vyr_bbsram_initialize("/fs/bbx", too_big), -ENOSPC);
	EXPECT_EQ(vyr_bbsram_initialize("/fs/bbx", rest_not_last), -EINVAL);
	EXPECT_EQ(vyr_bbsram_initialize("/fs/bbx", none), -EINVAL);
	EXPECT_EQ(vyr_bbsram_initialize("fs/bbx", kSizes), -EINVAL);
	// The refused layouts changed nothing.
	EXPECT_EQ(desc("/fs/bbr4").len, 3180);
}

TEST_F(BbsramTest, WritesAreStampedBoundedAndSurviveAReset)
{
	// The added zero byte counts in the string's size, so the terminator is written along with the
	// path.
	write_at("/fs/bbr3", 0, std::string("/fs/microsd/log/a.vori") + '\0');
	const bbsramd_s written = desc("/fs/bbr3");
	EXPECT_NE(written.lastwrite.tv_sec, 0);

	// A write that does not fit is refused whole; seeks stay inside the file.
	const int fd = vyr_open("/fs/bbr0", O_RDWR);
	ASSERT_GE(fd, 0);
	// Five bytes for a 4-byte file: nothing is stored and the position stays at 0.
	EXPECT_EQ(vyr_write(fd, "12345", 5), -EFBIG);
	EXPECT_EQ(vyr_lseek(fd, 5, SEEK_SET), -EINVAL);
	EXPECT_EQ(vyr_lseek(fd, -1, SEEK_END), 3);
	// From position 3 only one byte fits, so two are refused and the single one after them is
	// taken.
	EXPECT_EQ(vyr_write(fd, "xy", 2), -EFBIG);
	EXPECT_EQ(vyr_write(fd, "x", 1), 1);
	// The position is now 4, the end of the file, and no byte is asked for, so the null buffer is
	// not touched.
	EXPECT_EQ(vyr_read(fd, nullptr, 0), 0);
	vyr_close(fd);
	EXPECT_EQ(read_all("/fs/bbr0"), (std::vector<uint8_t> {0, 0, 0, 'x'}));

	reset();
	const std::vector<uint8_t> bytes = read_all("/fs/bbr3");
	EXPECT_STREQ(reinterpret_cast<const char *>(bytes.data()), "/fs/microsd/log/a.vori");
	const bbsramd_s after = desc("/fs/bbr3");
	EXPECT_EQ(after.lastwrite.tv_sec, written.lastwrite.tv_sec);
	EXPECT_EQ(after.lastwrite.tv_nsec, written.lastwrite.tv_nsec);
	EXPECT_EQ(after.flags, BBSRAM_FLAG_CRC_VALID);
	EXPECT_EQ(read_all("/fs/bbr0"), (std::vector<uint8_t> {0, 0, 0, 'x'}));
}

TEST_F(BbsramTest, ADamagedFileIsClearedAndMarkedWipedTheOthersStay)
{
	write_at("/fs/bbr1", 0, "keep");
	write_at("/fs/bbr4", 100, "record");
	// The image is edited while nothing is mapped, and the next start then meets the damage as it
	// would after a reset.
	vyr_bbsram_detach();

	{
		// Flip one data byte of the last file in the image.
		std::fstream image(image_path(), std::ios::in | std::ios::out | std::ios::binary);
		// The last file's data runs to the end of the RAM and so begins at 4096 - 3180 = 916. Byte
		// 100 of it is the first letter of "record".
		image.seekp(4096 - 3180 + 100);
		image.put('R');
	}

	ASSERT_EQ(vyr_bbsram_initialize("/fs/bbr", kSizes), 5);
	const bbsramd_s d = desc("/fs/bbr4");
	// Both flags are set together: clearing the file sealed it again, and the mark tells that its
	// old contents are gone.
	EXPECT_EQ(d.flags, BBSRAM_FLAG_CRC_VALID | BBSRAM_FLAG_WIPED);
	EXPECT_EQ(d.lastwrite.tv_sec, 0);
	EXPECT_EQ(read_all("/fs/bbr4"), std::vector<uint8_t>(3180, 0));
	EXPECT_EQ(desc("/fs/bbr1").flags, BBSRAM_FLAG_CRC_VALID);
	EXPECT_EQ(read_all("/fs/bbr1")[0], 'k');

	// The mark goes with the next write.
	write_at("/fs/bbr4", 0, "new");
	EXPECT_EQ(desc("/fs/bbr4").flags, BBSRAM_FLAG_CRC_VALID);
}

TEST_F(BbsramTest, ACutImageIsPaddedAndTheFilesItCutAreWiped)
{
	write_at("/fs/bbr1", 0, "keep");
	write_at("/fs/bbr4", 0, "record");
	// Lands at image byte 916 + 3170 = 4086, beyond the cut. Without it the zero padding would
	// restore the same contents and the CRC would still match.
	write_at("/fs/bbr4", 3170, "tail");
	vyr_bbsram_detach();
	// The first four files end at byte 900 and survive; the cut falls inside the data of the last
	// one.
	std::filesystem::resize_file(image_path(), 2000);

	ASSERT_EQ(vyr_bbsram_initialize("/fs/bbr", kSizes), 5);
	EXPECT_EQ(std::filesystem::file_size(image_path()), static_cast<uintmax_t>(VYR_BBSRAM_SIZE));
	EXPECT_EQ(desc("/fs/bbr1").flags, BBSRAM_FLAG_CRC_VALID);
	EXPECT_EQ(read_all("/fs/bbr1")[0], 'k');
	EXPECT_EQ(desc("/fs/bbr4").flags, BBSRAM_FLAG_CRC_VALID | BBSRAM_FLAG_WIPED);
	EXPECT_EQ(read_all("/fs/bbr4")[0], 0);
}

TEST_F(BbsramTest, SavePanicStoresTheContextOrSaysWhyNot)
{
	std::vector<uint8_t> context(3156);

	for (size_t i = 0; i < context.size(); i++) {
		// Neighbouring bytes differ, so a copy shifted by a byte would not compare equal.
		context[i] = static_cast<uint8_t>(i * 7 + 1);
	}

	// One byte more than the 3180 the file holds. The refusal comes before the context is read, so
	// the length may exceed the vector here.
	EXPECT_EQ(vyr_bbsram_savepanic(4, context.data(), 3181), -ENOSPC);
	EXPECT_EQ(vyr_bbsram_savepanic(5, context.data(), 10), -ENXIO);
	EXPECT_EQ(desc("/fs/bbr4").lastwrite.tv_sec, 0) << "refused saves leave the file alone";
	// Puts old bytes past the 3156 that the save copies, in the part it has to clear.
	write_at("/fs/bbr4", 3170, "old");
	EXPECT_EQ(vyr_bbsram_savepanic(4, context.data(), 3156), 3156);

	reset();
	std::vector<uint8_t> bytes = read_all("/fs/bbr4");
	ASSERT_EQ(bytes.size(), 3180u);
	EXPECT_TRUE(std::equal(context.begin(), context.end(), bytes.begin()));
	EXPECT_EQ(bytes[3170], 0) << "the rest of the file is cleared";
	EXPECT_NE(desc("/fs/bbr4").lastwrite.tv_sec, 0);

	vyr_bbsram_detach();
	EXPECT_EQ(vyr_bbsram_savepanic(4, context.data(), 10), -ENXIO) << "no RAM: the dump is lost";
}

TEST_F(BbsramTest, UnlinkClearsTheFileAndRemovesItsDeviceUntilTheNextStart)
{
	write_at("/fs/bbr4", 0, "record");
	const int open_fd = vyr_open("/fs/bbr4", O_RDONLY);
	ASSERT_GE(open_fd, 0);

	EXPECT_EQ(vyr_bbsram_unlink("/fs/bbr4"), 0);
	EXPECT_EQ(vyr_open("/fs/bbr4", O_RDONLY), -ENOENT);
	EXPECT_EQ(vyr_bbsram_unlink("/fs/bbr4"), -ENOENT);
	char c = 'z';
	// The unlink removes the path but leaves the RAM mapped, so this descriptor reads the cleared
	// data.
	EXPECT_EQ(vyr_read(open_fd, &c, 1), 1) << "an open descriptor stays usable";
	EXPECT_EQ(c, 0);
	vyr_close(open_fd);

	reset();
	const bbsramd_s d = desc("/fs/bbr4");
	EXPECT_EQ(d.lastwrite.tv_sec, 0);
	// Unlinking sealed the empty file, so the start finds it valid and has no reason to mark it
	// wiped.
	EXPECT_EQ(d.flags, BBSRAM_FLAG_CRC_VALID);
}

} // namespace
