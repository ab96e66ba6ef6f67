/*
 * Memory-technology devices (external EEPROM or FRAM) and their named partitions, as the board
 * manifest configures them. Partitions are character devices named like "/fs/mtd_params".
 *
 * This firmware carries no I2C or SPI storage driver, so a board configuration that names such
 * a device is refused; this board's manifest configures none, and no instance exists.
 */
#pragma once

#include "vyr_manifest.h"

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#define VYR_MTD_MAX_INSTANCES 5
#define VYR_MTD_MAX_PARTITIONS 8

enum vyr_mtd_types_t {
	MTD_PARAMETERS = 1,
	MTD_WAYPOINTS = 2,
	MTD_CALDATA = 3,
	MTD_MFT_VER = 4,
	MTD_MFT_REV = 5,
	MTD_ID = 6,
	MTD_NET = 7,
};

/* Geometry of a storage device. */
struct mtd_geometry_s {
	unsigned long blocksize;
	unsigned long erasesize;
	unsigned long neraseblocks;
};

/* A storage device: its driver answers the geometry request (0 or a negated errno). */
struct mtd_dev_s {
	int (*geometry)(struct mtd_dev_s *dev, struct mtd_geometry_s *geo);
};

struct mtd_instance_s {
	struct mtd_dev_s *mtd_dev;
	int n_partitions_current;
	uint32_t partition_block_counts[VYR_MTD_MAX_PARTITIONS];
	const char *partition_names[VYR_MTD_MAX_PARTITIONS];
	vyr_mtd_types_t partition_types[VYR_MTD_MAX_PARTITIONS];
	uint32_t devid;
};

enum vyr_mtd_bus_t {
	VYR_MTD_BUS_I2C = 0,
	VYR_MTD_BUS_SPI = 1,
};

/* One partition of a device in the manifest. */
struct vyr_mtd_part_t {
	vyr_mtd_types_t type;
	const char *path;
	unsigned nblocks;
};

/* One device of the manifest with its partitions. */
struct vyr_mtd_entry_t {
	vyr_mtd_bus_t bus_type;
	long bus;
	long address;
	int device_class;
	unsigned npart;
	const vyr_mtd_part_t *partd;
};

struct vyr_mtd_manifest_t {
	uint8_t nconfigs;
	const vyr_mtd_entry_t *const *entries;
};

/* Creates the instances of the manifest's devices. 0 (at once for an empty configuration),
 * -ENOMEM beyond VYR_MTD_MAX_INSTANCES, -ENOTSUP for a device kind this firmware lacks,
 * -EINVAL for a null manifest. */
int vyr_mtd_config(const vyr_mtd_manifest_t *mft_mtd);

/*
 * Looks up a partition of the key's type ("MTD_PARAMETERS", "MTD_WAYPOINTS", "MTD_CALDATA",
 * "MTD_MFT_VER", "MTD_MFT_REV", "MTD_ID", "MTD_NET") named value. With get non-null and value
 * null, the first such name is returned through get. 0, -EINVAL (unknown key), -ENOENT (no
 * such partition).
 */
int vyr_mtd_query(const char *key, const char *value, const char **get);

/* The instance table and its length (0 on this board). */
mtd_instance_s *vyr_mtd_get_instances(unsigned int *count);

/* Geometry of an instance's device; the partition size is an equal share of the erase blocks
 * among its partitions. 0 or the device's error. */
int vyr_mtd_get_geometry(const mtd_instance_s *instance, unsigned long *blocksize, unsigned long *erasesize,
			 unsigned long *neraseblocks, unsigned *blkpererase, unsigned *nblocks, unsigned *partsize);

/* Bytes of the partition named partname (the first one when none matches); 0 when the geometry
 * cannot be read. */
ssize_t vyr_mtd_get_partition_size(const mtd_instance_s *instance, const char *partname);
