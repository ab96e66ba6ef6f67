/*
 * The board manifest: one MTD entry without any storage device (the board carries no EEPROM or
 * FRAM), and the queries and configuration of manifests and storage partitions.
 */
#define MODULE_NAME "mtd"

#include "vyr_manifest.h"
#include "vyr_mtd.h"

#include <vyr_common/log.h>

#include <errno.h>
#include <string.h>

namespace
{

// Walks the board manifest to configure or query its entries and answers questions about storage
// partitions. The manifest from board_get_manifest() goes to vyr_mft_configure(), which passes MTD
// entries to vyr_mtd_config(), or to vyr_mft_query(), which passes MTD lookups to vyr_mtd_query().
// Lookups search the instance table, whose counter starts at zero and is not raised by any
// function here, so a known key ends in -ENOENT. The geometry functions work instead on the
// instance the caller hands in.
const vyr_mtd_manifest_t board_mtd_config{0, nullptr};

const vyr_mft_entry_s board_mft_entries[] = {
	{MTD, &board_mtd_config},
};

const vyr_mft_s board_mft{sizeof(board_mft_entries) / sizeof(board_mft_entries[0]), board_mft_entries};

struct MtdKey {
	const char *name;
	vyr_mtd_types_t type;
};

const MtdKey mtd_keys[] = {
	{"MTD_PARAMETERS", MTD_PARAMETERS},
	{"MTD_WAYPOINTS", MTD_WAYPOINTS},
	{"MTD_CALDATA", MTD_CALDATA},
	{"MTD_MFT_VER", MTD_MFT_VER},
	{"MTD_MFT_REV", MTD_MFT_REV},
	{"MTD_ID", MTD_ID},
	{"MTD_NET", MTD_NET},
};

mtd_instance_s instances[VYR_MTD_MAX_INSTANCES] {};
unsigned num_instances = 0;

} // namespace

const vyr_mft_s *board_get_manifest(void)
{
	return &board_mft;
}

int vyr_mft_configure(const vyr_mft_s *mft)
{
	if (mft == nullptr) {
		return -EINVAL;
	}

	// Stops at the first error, leaving later entries unapplied. Entries of another type are
	// passed over without an error.
	for (unsigned i = 0; i < mft->nmft; i++) {
		if (mft->mfts[i].type == MTD) {
			const int ret = vyr_mtd_config(static_cast<const vyr_mtd_manifest_t *>(mft->mfts[i].pentry));

			if (ret != 0) {
				return ret;
			}
		}
	}

	return 0;
}

int vyr_mft_query(const vyr_mft_s *mft, vyr_manifest_types_e type, const char *key, const char *value)
{
	if (mft == nullptr) {
		return -EINVAL;
	}

	for (unsigned i = 0; i < mft->nmft; i++) {
		if (mft->mfts[i].type != type) {
			continue;
		}

		if (type == MTD) {
			// No result pointer is passed, so a null value cannot match anything here and a known
			// key then gives -ENOENT.
			return vyr_mtd_query(key, value, nullptr);
		}

		const auto *entry = static_cast<const vyr_mft_query_entry_s *>(mft->mfts[i].pentry);

		if (entry == nullptr || entry->query == nullptr) {
			return -EINVAL;
		}

		return entry->query(key, value);
	}

	return -EINVAL;
}

int vyr_mtd_config(const vyr_mtd_manifest_t *mft_mtd)
{
	if (mft_mtd == nullptr) {
		return -EINVAL;
	}

	// Returns before entries is read, which matters for this board because its entries pointer is
	// null.
	if (mft_mtd->nconfigs == 0) {
		return 0;
	}

	// Checked for the whole manifest before any entry is read: with no instances yet, six devices
	// exceed the limit of five and none is tried.
	if (num_instances + mft_mtd->nconfigs > VYR_MTD_MAX_INSTANCES) {
		VYR_ERR("reached limit of max %u mtd instances", VYR_MTD_MAX_INSTANCES);
		return -ENOMEM;
	}

	for (unsigned i = 0; i < mft_mtd->nconfigs; i++) {
		const vyr_mtd_entry_t *entry = mft_mtd->entries[i];

		if (entry == nullptr) {
			return -EINVAL;
		}

		// Neither storage driver is part of this firmware: a device of either kind cannot be
		// brought up, and pretending otherwise would hand out partitions that store nothing.
		if (entry->bus_type == VYR_MTD_BUS_I2C) {
			VYR_ERR("Misconfiguration VYR_I2C_BUS_MTD not set");

		} else {
			VYR_ERR("Misconfiguration CONFIG_MTD_RAMTRON not set");
		}

		VYR_ERR("mtd failure: %d bus %ld address %ld class %d", -ENOTSUP, entry->bus, entry->address,
			entry->device_class);
		return -ENOTSUP;
	}

	return 0;
}

int vyr_mtd_query(const char *key, const char *value, const char **get)
{
	if (key == nullptr) {
		return -EINVAL;
	}

	const MtdKey *found = nullptr;

	for (const MtdKey &k : mtd_keys) {
		if (strcmp(k.name, key) == 0) {
			found = &k;
			break;
		}
	}

	if (found == nullptr) {
		return -EINVAL;
	}

	for (unsigned i = 0; i < num_instances; i++) {
		const mtd_instance_s &inst = instances[i];

		for (int p = 0; p < inst.n_partitions_current; p++) {
			if (inst.partition_types[p] != found->type) {
				continue;
			}

			// The name is handed out only when no value was given. With both arguments set, get
			// stays unwritten and the value must match a partition name.
			if (get != nullptr && value == nullptr) {
				*get = inst.partition_names[p];
				return 0;
			}

			if (value != nullptr && strcmp(value, inst.partition_names[p]) == 0) {
				return 0;
			}
		}
	}

	return -ENOENT;
}

mtd_instance_s *vyr_mtd_get_instances(unsigned int *count)
{
	if (count != nullptr) {
		*count = num_instances;
	}

	return instances;
}

int vyr_mtd_get_geometry(const mtd_instance_s *instance, unsigned long *blocksize, unsigned long *erasesize,
			 unsigned long *neraseblocks, unsigned *blkpererase, unsigned *nblocks, unsigned *partsize)
{
	if (instance == nullptr || instance->mtd_dev == nullptr || instance->mtd_dev->geometry == nullptr) {
		return -ENODEV;
	}

	mtd_geometry_s geo{};
	const int ret = instance->mtd_dev->geometry(instance->mtd_dev, &geo);

	// On failure the caller's output variables keep whatever they held before.
	if (ret != 0) {
		VYR_ERR("mtd->ioctl failed: %d", ret);
		return ret;
	}

	*blocksize = geo.blocksize;
	*erasesize = geo.erasesize;
	*neraseblocks = geo.neraseblocks;
	*blkpererase = geo.blocksize != 0 ? static_cast<unsigned>(geo.erasesize / geo.blocksize) : 0;
	*nblocks = static_cast<unsigned>(geo.neraseblocks) * *blkpererase;
	// Counting at least one partition avoids a division by zero below. The share is cut to whole
	// erase blocks: 64 blocks among 3 partitions give 21 each.
	const unsigned parts = instance->n_partitions_current > 0 ? static_cast<unsigned>(instance->n_partitions_current) : 1;
	*partsize = static_cast<unsigned>((geo.neraseblocks / parts) * geo.erasesize);
	return 0;
}

ssize_t vyr_mtd_get_partition_size(const mtd_instance_s *instance, const char *partname)
{
	unsigned long blocksize;
	unsigned long erasesize;
	unsigned long neraseblocks;
	unsigned blkpererase;
	unsigned nblocks;
	unsigned partsize = 0;

	// The locals above are filled only on success, so a failure has to leave before blocksize is
	// used.
	if (vyr_mtd_get_geometry(instance, &blocksize, &erasesize, &neraseblocks, &blkpererase, &nblocks, &partsize) != 0) {
		VYR_ERR("Failed to get geometry");
		return 0;
	}

	int index = 0;

	for (int p = 0; partname != nullptr && p < instance->n_partitions_current; p++) {
		if (instance->partition_names[p] != nullptr && strcmp(instance->partition_names[p], partname) == 0) {
			index = p;
			break;
		}
	}

	// Uses the partition's own block count, not the equal share in partsize: 16 blocks of 512
	// bytes give 8192.
	return static_cast<ssize_t>(instance->partition_block_counts[index] * blocksize);
}
