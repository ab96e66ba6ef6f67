/*
 * Battery-backed RAM files (see vyr/bbsram.h).
 *
 * RAM layout: the files one after the other, each a 16-byte header followed by its data,
 * padded to a multiple of 4 bytes. Header, little-endian: crc u32 (CRC-32 of the header bytes
 * after it and the data), fileno u8, reserved u8, len u16, lastwrite seconds u32, nanoseconds
 * u32.
 */
#include "bbsram_host.h"

#include <vyr/bbsram.h>
#include <vyr/crc32.h>
#include <vyr/fs.h>
#include <vyr/sem.h>

#include <errno.h>
#include <stdio.h>
#include <string.h>

namespace
{

// Splits one mapped RAM image into a row of numbered files and serves each as a device with read,
// write, seek and an ioctl. The start call checks the layout, maps the image, keeps or clears each
// file by its header and CRC, then registers the devices. A change to a file's bytes ends with
// stamp and then seal, because the CRC covers the time stamp. One lock guards the shared state on
// all paths but the panic save, and a null mapping pointer means that no RAM is attached.
struct BbFile {
	uint8_t *header;
	uint16_t len;
	bool wiped;       // failed its check at start and was cleared
	bool registered;  // its device exists
	char path[VYR_FS_DEVNAME_MAX];
};

struct Ram {
	Ram() { vyr_mutex_init(&lock); }

	vyr_mutex_t lock;
	// Null while no image is mapped; reads, writes, the ioctl and the panic save then answer
	// -ENXIO.
	uint8_t *mem{nullptr};
	int count{0};
	BbFile files[VYR_BBSRAM_MAX_FILES] {};
};

Ram ram;

struct BbsramLock {
	BbsramLock() { vyr_mutex_lock(&ram.lock); }
	~BbsramLock() { vyr_mutex_unlock(&ram.lock); }
};

uint32_t get_u32(const uint8_t *p)
{
	return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
	       static_cast<uint32_t>(p[3]) << 24;
}

void put_u32(uint8_t *p, uint32_t v)
{
	p[0] = static_cast<uint8_t>(v);
	p[1] = static_cast<uint8_t>(v >> 8);
	p[2] = static_cast<uint8_t>(v >> 16);
	p[3] = static_cast<uint8_t>(v >> 24);
}

uint8_t *data_of(const BbFile &f) { return f.header + VYR_BBSRAM_HEADER_SIZE; }

// Covers header bytes 4 to 15 and the data in one pass, which works because the data directly
// follows the header. The padding after the data is left out.
uint32_t file_crc(const BbFile &f)
{
	// The common CRC-32 (both inversions), as stored in the RAM image.
	return ~crc32part(f.header + 4, VYR_BBSRAM_HEADER_SIZE - 4 + f.len, ~0u);
}

void seal(BbFile &f)
{
	put_u32(f.header, file_crc(f));
}

// Without written both fields become zero. The caller must seal afterwards, or the stored CRC no
// longer matches the header.
void stamp(BbFile &f, bool written)
{
	struct timespec ts {};

	if (written) {
		vyr_bbsram_host::wall_clock(&ts);

		// Zero is reserved for "never written".
		if (ts.tv_sec == 0 && ts.tv_nsec == 0) {
			ts.tv_nsec = 1;
		}
	}

	put_u32(f.header + 8, static_cast<uint32_t>(ts.tv_sec));
	put_u32(f.header + 12, static_cast<uint32_t>(ts.tv_nsec));
}

// Needs the number and length already in the header. The result passes bb_valid at the next start,
// so a cleared file is not reported as wiped again.
void bb_clear(BbFile &f)
{
	memset(data_of(f), 0, f.len);
	stamp(f, false);
	seal(f);
	f.wiped = false;
}

// Number and length must match as well, so a file whose size in the layout changed counts as
// damaged even when its CRC is right.
bool bb_valid(const BbFile &f, int fileno)
{
	return f.header[4] == fileno && f.header[5] == 0 &&
	       (static_cast<uint16_t>(f.header[6]) | static_cast<uint16_t>(f.header[7]) << 8) == f.len &&
	       get_u32(f.header) == file_crc(f);
}

void bb_format(BbFile &f, int fileno)
{
	memset(f.header, 0, VYR_BBSRAM_HEADER_SIZE);
	f.header[4] = static_cast<uint8_t>(fileno);
	f.header[6] = static_cast<uint8_t>(f.len);
	f.header[7] = static_cast<uint8_t>(f.len >> 8);
	bb_clear(f);
}

// Entries sit in a static array, so the pointer an open descriptor leads to outlasts a detach.
BbFile *file_of(struct file *filep)
{
	return static_cast<BbFile *>(filep->f_inode->i_private);
}

// The position is a plain number kept in the descriptor's pointer slot, so opening allocates
// nothing and closing has nothing to free.
size_t bb_position(struct file *filep) { return reinterpret_cast<uintptr_t>(filep->f_priv); }

void bb_set_position(struct file *filep, size_t pos) { filep->f_priv = reinterpret_cast<void *>(pos); }

ssize_t bb_read(struct file *filep, char *buffer, size_t buflen)
{
	BbsramLock lock;
	const BbFile *f = file_of(filep);

	if (ram.mem == nullptr) {
		return -ENXIO;
	}

	const size_t pos = bb_position(filep);
	// Clamps to what is left: at position 3 of a 4-byte file a request for 10 bytes gets 1, and at
	// the end it gets 0.
	const size_t n = pos >= f->len ? 0 : (buflen < f->len - pos ? buflen : f->len - pos);
	if (n > 0) {
		memcpy(buffer, data_of(*f) + pos, n);
	}

	bb_set_position(filep, pos + n);
	return static_cast<ssize_t>(n);
}

ssize_t bb_write(struct file *filep, const char *buffer, size_t buflen)
{
	BbsramLock lock;
	BbFile *f = file_of(filep);

	if (ram.mem == nullptr) {
		return -ENXIO;
	}

	const size_t pos = bb_position(filep);

	// Compared with the space left so that a huge buflen cannot wrap a sum; the first test keeps
	// the subtraction from going below zero.
	if (pos > f->len || buflen > f->len - pos) {
		return -EFBIG;
	}

	if (buflen > 0) {
		memcpy(data_of(*f) + pos, buffer, buflen);
	}

	// A write of zero bytes gets here too, so it also renews the time stamp and drops the wiped
	// mark.
	stamp(*f, true);
	seal(*f);
	f->wiped = false;
	bb_set_position(filep, pos + buflen);
	return static_cast<ssize_t>(buflen);
}

off_t bb_seek(struct file *filep, off_t offset, int whence)
{
	BbsramLock lock;
	const BbFile *f = file_of(filep);
	off_t base;

	switch (whence) {
	case SEEK_SET: base = 0; break;

	case SEEK_CUR: base = static_cast<off_t>(bb_position(filep)); break;

	case SEEK_END: base = f->len; break;

	default: return -EINVAL;
	}

	const off_t pos = base + offset;

	if (pos < 0 || pos > f->len) {
		return -EINVAL;
	}

	bb_set_position(filep, static_cast<size_t>(pos));
	return pos;
}

int bb_ioctl(struct file *filep, int cmd, unsigned long arg)
{
	if (cmd != BBSRAM_GETDESC_IOCTL) {
		return -ENOTTY;
	}

	bbsramd_s *desc = reinterpret_cast<bbsramd_s *>(arg);

	if (desc == nullptr) {
		return -EINVAL;
	}

	BbsramLock lock;
	const BbFile *f = file_of(filep);

	if (ram.mem == nullptr) {
		return -ENXIO;
	}

	// The CRC is computed again on each call, so the flag describes the RAM as it is now, not as
	// it was at the start.
	desc->flags = static_cast<uint8_t>((get_u32(f->header) == file_crc(*f) ? BBSRAM_FLAG_CRC_VALID : 0) |
					   (f->wiped ? BBSRAM_FLAG_WIPED : 0));
	desc->fileno = f->header[4];
	desc->len = f->len;
	desc->lastwrite.tv_sec = static_cast<time_t>(get_u32(f->header + 8));
	desc->lastwrite.tv_nsec = static_cast<long>(get_u32(f->header + 12));
	return 0;
}

const struct file_operations bb_ops = {
	.open = nullptr,
	.close = nullptr,
	.read = bb_read,
	.write = bb_write,
	.seek = bb_seek,
	.ioctl = bb_ioctl,
	.poll = nullptr,
};

// Call with the lock held. Descriptors that are still open find the null pointer afterwards and
// get -ENXIO instead of reaching unmapped memory.
void bbsram_detach_locked()
{
	for (int i = 0; i < ram.count; i++) {
		if (ram.files[i].registered) {
			unregister_driver(ram.files[i].path);
			ram.files[i].registered = false;
		}
	}

	vyr_bbsram_host::unmap_image(ram.mem, VYR_BBSRAM_SIZE);
	ram.mem = nullptr;
	ram.count = 0;
}

} // namespace

// Returns the number of files or a negated errno. The list ends with 0, and a -1, allowed only as
// its last size, takes the rest of the RAM. Once the old image is detached, a failure leaves no
// RAM attached.
int vyr_bbsram_initialize(const char *devpath, const int *sizes)
{
	if (devpath == nullptr || sizes == nullptr || devpath[0] != '/') {
		return -EINVAL;
	}

	// Lay the files out first; nothing changes when they do not fit.
	uint16_t lens[VYR_BBSRAM_MAX_FILES];
	int count = 0;
	size_t used = 0;

	for (; sizes[count] != 0; count++) {
		if (count == VYR_BBSRAM_MAX_FILES) {
			return -EINVAL;
		}

		used += VYR_BBSRAM_HEADER_SIZE;

		if (sizes[count] == -1) {
			// A header that no longer fits must be caught here, because the subtraction below
			// would wrap.
			if (sizes[count + 1] != 0 || used > VYR_BBSRAM_SIZE) {
				return sizes[count + 1] != 0 ? -EINVAL : -ENOSPC;
			}

			// For sizes 4, 384, 384, 64 and -1, used is 916 at this point (five headers and 836
			// data bytes), which leaves 3180.
			lens[count] = static_cast<uint16_t>((VYR_BBSRAM_SIZE - used) & ~size_t{3});

		} else if (sizes[count] < 0 || sizes[count] > VYR_BBSRAM_SIZE) {
			return -EINVAL;

		} else {
			lens[count] = static_cast<uint16_t>(sizes[count]);
		}

		used += (lens[count] + 3u) & ~3u;

		if (used > VYR_BBSRAM_SIZE) {
			return -ENOSPC;
		}
	}

	if (count == 0) {
		return -EINVAL;
	}

	int ret = vyr_mkdir("/board", 0755);

	if (ret != 0 && ret != -EEXIST) {
		return ret;
	}

	char host_path[VYR_FS_PATH_MAX];
	ret = vyr_fs_map_path(VYR_BBSRAM_IMAGE_PATH, host_path, sizeof(host_path));

	if (ret != 0) {
		return ret;
	}

	BbsramLock lock;
	bbsram_detach_locked();
	size_t old_size = 0;
	ret = vyr_bbsram_host::map_image(host_path, VYR_BBSRAM_SIZE, &ram.mem, &old_size);

	if (ret != 0) {
		ram.mem = nullptr;
		return ret;
	}

	size_t offset = 0;

	for (int i = 0; i < count; i++) {
		BbFile &f = ram.files[i];
		f.header = ram.mem + offset;
		f.len = lens[i];
		f.registered = false;
		offset += VYR_BBSRAM_HEADER_SIZE + ((lens[i] + 3u) & ~3u);

		if (!bb_valid(f, i)) {
			// Formatting drops the wiped mark through bb_clear, so the mark can only be set after
			// it.
			bb_format(f, i);
			// A RAM that held nothing yet has lost nothing.
			f.wiped = old_size > 0;

		} else {
			f.wiped = false;
		}
	}

	// Set before the first registration, because the detach after a failed one walks this many
	// entries to remove the devices already made.
	ram.count = count;

	for (int i = 0; i < count; i++) {
		BbFile &f = ram.files[i];
		snprintf(f.path, sizeof(f.path), "%s%d", devpath, i);
		ret = register_driver(f.path, &bb_ops, 0666, &f);

		if (ret != 0) {
			bbsram_detach_locked();
			return ret;
		}

		f.registered = true;
	}

	return count;
}

// Takes no lock, since the thread that a fault stopped may be holding it. It does not look at the
// device either, so an unlinked file can still take a dump.
int vyr_bbsram_savepanic(int fileno, const void *context, int length)
{
	uint8_t *const mem = ram.mem;

	if (mem == nullptr || fileno < 0 || fileno >= ram.count || length < 0) {
		return -ENXIO;
	}

	BbFile &f = ram.files[fileno];

	if (length > f.len) {
		return -ENOSPC;
	}

	memcpy(data_of(f), context, static_cast<size_t>(length));
	// Zeroes the tail so that no bytes of an earlier, longer record follow the new one.
	memset(data_of(f) + length, 0, f.len - static_cast<size_t>(length));
	stamp(f, true);
	seal(f);
	f.wiped = false;
	return length;
}

// The entry keeps its place in the layout, so a later start with the same sizes registers the path
// again.
int vyr_bbsram_unlink(const char *path)
{
	BbsramLock lock;

	for (int i = 0; i < ram.count; i++) {
		BbFile &f = ram.files[i];

		if (f.registered && path != nullptr && strcmp(f.path, path) == 0) {
			bb_clear(f);
			unregister_driver(f.path);
			f.registered = false;
			return 0;
		}
	}

	return -ENOENT;
}

void vyr_bbsram_detach(void)
{
	BbsramLock lock;
	bbsram_detach_locked();
}
