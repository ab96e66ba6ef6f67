/*
 * mtd: status and tests of the storage partitions of the board manifest.
 */
#define MODULE_NAME "mtd"

#include <vyr/fs.h>
#include <vyr_common/log.h>
#include <vyr_mtd.h>
#include <vyr_platform_common/getopt.h>
#include <vyr_platform_common/module_usage.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>

// Picks one storage instance by index and runs one verb on it. The options are parsed first, then
// the instance is looked up and checked, and only then is the verb examined; status prints the
// geometry, while readtest, rwtest and erase run once per partition, on the paths given or on all
// partitions of the instance. Each helper returns 0 or 1, and mtd_main merges these into the exit
// status.
extern "C" int mtd_main(int argc, char *argv[]);

namespace
{

constexpr size_t kBlock = 128;
// Counted in erase's 64-byte writes: 65536 * 64 bytes makes 4 MiB at most per partition.
constexpr unsigned kMaxEraseBlocks = 65536; // bound of the erase loop, far beyond any partition

void usage()
{
	PRINT_MODULE_USAGE_NAME("mtd", "command");
	PRINT_MODULE_USAGE_COMMAND_DESCR("status", "Print status information");
	PRINT_MODULE_USAGE_PARAM_INT('i', 0, 0, 4, "storage index (if the board has multiple storages)", true);
	PRINT_MODULE_USAGE_PARAM_COMMENT("The commands 'readtest' and 'rwtest' have an optional instance index:");
	PRINT_MODULE_USAGE_COMMAND_DESCR("readtest", "Perform read test");
	PRINT_MODULE_USAGE_COMMAND_DESCR("rwtest", "Perform read-write test");
	PRINT_MODULE_USAGE_COMMAND_DESCR("erase", "Erase partition(s)");
	PRINT_MODULE_USAGE_PARAM_COMMENT("The commands 'readtest', 'rwtest' and 'erase' have an optional parameter:");
	PRINT_MODULE_USAGE_ARG("<partition_name1> [<partition_name2> ...]",
			       "Partition names (eg. /fs/mtd_params), use system default if not provided", true);
}

// Fails before printing anything if the geometry can't be had. Partition sizes are counted in
// blocks of blocksize bytes, so a partition of 32 blocks of 256 bytes shows as 8192 bytes.
int status(const mtd_instance_s &inst, int index)
{
	unsigned long blocksize, erasesize, neraseblocks;
	unsigned blkpererase, nblocks, partsize;

	if (vyr_mtd_get_geometry(&inst, &blocksize, &erasesize, &neraseblocks, &blkpererase, &nblocks, &partsize) != 0) {
		return 1;
	}

	vyr_printf("Flash Geometry of instance %i:\n", index);
	vyr_printf("  blocksize:      %lu\n", blocksize);
	vyr_printf("  erasesize:      %lu\n", erasesize);
	vyr_printf("  neraseblocks:   %lu\n", neraseblocks);
	vyr_printf("  No. partitions: %u\n", static_cast<unsigned>(inst.n_partitions_current));

	// Sums the partitions only, whereas TOTAL SIZE below comes from the erase blocks; the two
	// differ when the partitions don't cover the whole device.
	unsigned total_blocks = 0;

	for (int p = 0; p < inst.n_partitions_current; p++) {
		vyr_printf("    partition: %u:\n", static_cast<unsigned>(p));
		vyr_printf("     name:   %s\n", inst.partition_names[p]);
		vyr_printf("     blocks: %lu (%lu bytes)\n", static_cast<unsigned long>(inst.partition_block_counts[p]),
			   static_cast<unsigned long>(inst.partition_block_counts[p] * blocksize));
		total_blocks += inst.partition_block_counts[p];
	}

	vyr_printf("  Device size: %u Blocks (%u bytes)\n", total_blocks, static_cast<unsigned>(total_blocks * blocksize));
	vyr_printf("  TOTAL SIZE: %u KiB\n", static_cast<unsigned>(neraseblocks * erasesize / 1024));
	return 0;
}

// Checks that the partition can be read to its full length; the contents are not judged.
int readtest(const mtd_instance_s &inst, const char *path)
{
	const ssize_t expected = vyr_mtd_get_partition_size(&inst, path);
	vyr_printf("reading %s expecting %zd bytes\n", path, expected);

	if (expected <= 0) {
		VYR_ERR("Failed partition size is 0");
		return 1;
	}

	const int fd = vyr_open(path, O_RDONLY);

	if (fd < 0) {
		VYR_ERR("Failed to open partition");
		return 1;
	}

	uint8_t block[kBlock];
	ssize_t total = 0;
	ssize_t n;

	// Short reads are fine, since the bytes are added up. A read error ends the loop just as the
	// end of the partition does, and then shows as a total below the expected size.
	while ((n = vyr_read(fd, block, sizeof(block))) > 0) {
		total += n;
	}

	vyr_close(fd);

	if (total != expected) {
		VYR_ERR("Failed to read partition - got %zd/%zd bytes", total, expected);
		return 1;
	}

	return 0;
}

// Writes each block back with the bytes just read from it, then reads it again and compares, so a
// run that passes leaves the contents as they were. It stops at the first failure.
int rwtest(const mtd_instance_s &inst, const char *path)
{
	const ssize_t expected = vyr_mtd_get_partition_size(&inst, path);
	vyr_printf("rwtest %s testing %zd bytes\n", path, expected);

	if (expected <= 0) {
		VYR_ERR("Failed partition size is 0");
		return 1;
	}

	uint8_t block[kBlock];
	uint8_t check[kBlock];

	// Each pass demands a full kBlock, so the partition size has to be a multiple of 128: 256
	// bytes take two passes, at offsets 0 and 128.
	for (off_t offset = 0; offset < expected; offset += kBlock) {
		int fd = vyr_open(path, O_RDWR);

		if (fd < 0) {
			VYR_ERR("Failed to open partition");
			return 1;
		}

		bool ok = vyr_lseek(fd, offset, SEEK_SET) == offset;

		if (!ok) {
			VYR_ERR("seek failed");

		} else if (vyr_read(fd, block, kBlock) != static_cast<ssize_t>(kBlock)) {
			VYR_ERR("read failed");
			ok = false;

		} else if (vyr_lseek(fd, offset, SEEK_SET) != offset) {
			VYR_ERR("seek failed");
			ok = false;

		} else if (vyr_write(fd, block, kBlock) != static_cast<ssize_t>(kBlock)) {
			VYR_ERR("write failed");
			ok = false;
		}

		// Closed before ok is looked at, so the descriptor is released on the failure paths too,
		// and an error that only shows on closing still fails the test.
		if (vyr_close(fd) != 0) {
			VYR_ERR("Failed to close partition");
			return 1;
		}

		if (!ok) {
			return 1;
		}

		// The check reads through a newly opened descriptor, after the writing one has been
		// closed.
		fd = vyr_open(path, O_RDONLY);

		if (fd < 0) {
			VYR_ERR("Failed to open partition");
			return 1;
		}

		ok = vyr_lseek(fd, offset, SEEK_SET) == offset && vyr_read(fd, check, kBlock) == static_cast<ssize_t>(kBlock);
		vyr_close(fd);

		if (!ok) {
			VYR_ERR("read failed");
			return 1;
		}

		if (memcmp(block, check, kBlock) != 0) {
			VYR_ERR("memcmp failed");
			return 1;
		}
	}

	return 0;
}

// Finds the end of the partition by writing until a write is refused or cut short, so that is not
// an error here. A partition of 4096 bytes takes 64 writes, the 65th ends the loop, and 4096 is
// printed.
int erase(const char *path)
{
	vyr_printf("Erasing %s\n", path);
	const int fd = vyr_open(path, O_WRONLY);

	if (fd < 0) {
		VYR_ERR("Failed to open partition");
		return 1;
	}

	uint8_t blank[64];
	memset(blank, 0xFF, sizeof(blank));
	unsigned long erased = 0;

	for (unsigned i = 0; i < kMaxEraseBlocks; i++) {
		if (vyr_write(fd, blank, sizeof(blank)) != static_cast<ssize_t>(sizeof(blank))) {
			break;
		}

		erased += sizeof(blank);
	}

	vyr_close(fd);
	vyr_printf("Erased %lu bytes\n", erased);
	return 0;
}

} // namespace

int mtd_main(int argc, char *argv[])
{
	int index = 0;
	int myoptind = 1;
	const char *myoptarg = nullptr;
	int ch;

	while ((ch = vyr_getopt(argc, argv, "i:", &myoptind, &myoptarg)) != -1) {
		switch (ch) {
		case 'i': {
				char *end = nullptr;
				index = static_cast<int>(strtol(myoptarg, &end, 10));

				// No digits at all, or something after them as in "1x", becomes -1, which the
				// range check below refuses; otherwise "x" would count as instance 0.
				if (end == myoptarg || *end != '\0') {
					index = -1;
				}
			}
			break;

		default:
			usage();
			return 1;
		}
	}

	if (myoptind >= argc) {
		usage();
		return 1;
	}

	const char *verb = argv[myoptind];
	unsigned count = 0;
	mtd_instance_s *instances = vyr_mtd_get_instances(&count);

	if (instances == nullptr) {
		VYR_ERR("Driver not running");
		return 1;
	}

	// Negative values are tested first, because the cast would turn them into large unsigned
	// numbers. With a count of 0 even the default index is refused.
	if (index < 0 || static_cast<unsigned>(index) >= count) {
		VYR_ERR("invalid instance");
		return 1;
	}

	const mtd_instance_s &inst = instances[index];

	if (strcmp(verb, "status") == 0) {
		if (inst.mtd_dev == nullptr) {
			VYR_ERR("MTD driver not started");
			return 1;
		}

		return status(inst, index);
	}

	const bool is_test = strcmp(verb, "readtest") == 0 || strcmp(verb, "rwtest") == 0 || strcmp(verb, "erase") == 0;

	if (!is_test) {
		usage();
		return 1;
	}

	// With names, i runs over argv after the verb: "mtd readtest a b" has argc 4 and covers 2 and
	// 3. Without names it runs over the partitions of the instance, so a bare "erase" erases every
	// one of them.
	const bool named = myoptind + 1 < argc;
	const int first = named ? myoptind + 1 : 0;
	const int last = named ? argc : inst.n_partitions_current;
	int ret = 0;

	for (int i = first; i < last; i++) {
		const char *path = named ? argv[i] : inst.partition_names[i];

		if (strcmp(verb, "readtest") == 0) {
			// Or-ing keeps an earlier failure while the remaining partitions are still processed.
			ret |= readtest(inst, path);

		} else if (strcmp(verb, "rwtest") == 0) {
			ret |= rwtest(inst, path);

		} else {
			ret |= erase(path);
		}
	}

	if (ret == 0 && strcmp(verb, "readtest") == 0) {
		vyr_printf("readtest OK\n");
	}

	if (ret == 0 && strcmp(verb, "rwtest") == 0) {
		vyr_printf("rwtest OK\n");
	}

	return ret;
}
