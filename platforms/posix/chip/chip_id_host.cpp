/*
 * Host model of the processor's identification registers (vyr/chip_id.h).
 */
#include <vyr/chip_id.h>
#include <vyr/fs.h>

#include <atomic>
#include <errno.h>
#include <fcntl.h>
#include <mutex>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// Holds the modelled unique ID words and ID code in process memory. vyr_chip_id_attach fills the
// words from a file at the mapped UID path, or creates that file from random bytes when there is
// none, so later runs get the same ID. File work is done on local copies, and uid_lock is held
// only while the shared words are copied. The setters change memory alone and leave the file as it
// was. Until attach succeeds or a setter runs, the words read as zero.
std::mutex uid_lock;
uint32_t uid_words[VYR_CHIP_UID_WORDS] {};
std::atomic<uint32_t> idcode{VYR_CHIP_IDCODE_DEFAULT};

int read_uid_bytes(int fd, void *buf, size_t len)
{
	size_t done = 0;

	while (done < len) {
		const ssize_t n = read(fd, static_cast<char *>(buf) + done, len - done);

		if (n < 0 && errno == EINTR) {
			continue;
		}

		// A read of 0 means the file ended early; errno says nothing then, so it gets its own
		// code.
		if (n <= 0) {
			return n < 0 ? -errno : -EINVAL;
		}

		done += static_cast<size_t>(n);
	}

	return 0;
}

int write_uid_bytes(int fd, const void *buf, size_t len)
{
	size_t done = 0;

	while (done < len) {
		const ssize_t n = write(fd, static_cast<const char *>(buf) + done, len - done);

		if (n < 0 && errno == EINTR) {
			continue;
		}

		if (n <= 0) {
			return n < 0 ? -errno : -EIO;
		}

		done += static_cast<size_t>(n);
	}

	return 0;
}

// Builds each word low byte first whatever the host's byte order: bytes 01 02 03 04 give
// 0x04030201.
void from_bytes(const uint8_t in[VYR_CHIP_UID_WORDS * 4], uint32_t words[VYR_CHIP_UID_WORDS])
{
	for (unsigned i = 0; i < VYR_CHIP_UID_WORDS; i++) {
		words[i] = 0;

		for (unsigned b = 0; b < 4; b++) {
			words[i] |= static_cast<uint32_t>(in[i * 4 + b]) << (8 * b);
		}
	}
}

int create_uid_file(const char *host_path, uint32_t words[VYR_CHIP_UID_WORDS])
{
	uint8_t bytes[VYR_CHIP_UID_WORDS * 4];

	if (getrandom(bytes, sizeof(bytes), 0) != static_cast<ssize_t>(sizeof(bytes))) {
		return -EIO;
	}

	// O_EXCL keeps an ID file that appeared after the caller's failed open: this call then returns
	// -EEXIST and does not overwrite it.
	const int fd = open(host_path, O_WRONLY | O_CREAT | O_EXCL, 0644);

	if (fd < 0) {
		return -errno;
	}

	int ret = write_uid_bytes(fd, bytes, sizeof(bytes));

	if (ret == 0 && fsync(fd) != 0) {
		ret = -errno;
	}

	close(fd);

	// A partly written file must not stay: its wrong size would make later attaches fail with
	// -EINVAL.
	if (ret != 0) {
		::unlink(host_path);
		return ret;
	}

	from_bytes(bytes, words);
	return 0;
}

} // namespace

int vyr_chip_id_attach(void)
{
	char path[VYR_FS_PATH_MAX];
	int ret = vyr_fs_map_path(VYR_CHIP_UID_PATH, path, sizeof(path));

	if (ret != 0) {
		return ret;
	}

	char folder[VYR_FS_PATH_MAX];
	ret = vyr_fs_map_path("/board", folder, sizeof(folder));

	if (ret != 0) {
		return ret;
	}

	if (mkdir(folder, 0755) != 0 && errno != EEXIST) {
		return -errno;
	}

	uint32_t words[VYR_CHIP_UID_WORDS];
	const int fd = open(path, O_RDONLY);

	if (fd < 0) {
		if (errno != ENOENT) {
			return -errno;
		}

		ret = create_uid_file(path, words);

	} else {
		struct stat st;
		uint8_t bytes[VYR_CHIP_UID_WORDS * 4];

		if (fstat(fd, &st) != 0) {
			ret = -errno;

		} else if (st.st_size != static_cast<off_t>(sizeof(bytes))) {
			ret = -EINVAL;

		} else {
			ret = read_uid_bytes(fd, bytes, sizeof(bytes));
		}

		close(fd);

		if (ret == 0) {
			from_bytes(bytes, words);
		}
	}

	// On failure the words in memory keep their previous values.
	if (ret == 0) {
		std::lock_guard<std::mutex> guard(uid_lock);
		memcpy(uid_words, words, sizeof(uid_words));
	}

	return ret;
}

void vyr_chip_uid_read(uint32_t words[VYR_CHIP_UID_WORDS])
{
	std::lock_guard<std::mutex> guard(uid_lock);
	memcpy(words, uid_words, sizeof(uid_words));
}

uint32_t vyr_chip_idcode_read(void)
{
	return idcode.load();
}

void vyr_chip_idcode_set(uint32_t value)
{
	idcode.store(value);
}

void vyr_chip_uid_set(const uint32_t words[VYR_CHIP_UID_WORDS])
{
	std::lock_guard<std::mutex> guard(uid_lock);
	memcpy(uid_words, words, sizeof(uid_words));
}
