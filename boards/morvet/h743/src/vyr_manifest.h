/*
 * The board manifest: what the board carries beyond the processor, as a list of entries by kind.
 * MTD entries describe storage partitions (vyr_mtd.h); MFT entries answer queries themselves.
 */
#pragma once

#include <stdint.h>

enum vyr_manifest_types_e {
	MFT = 0,
	MTD = 1,
};

/* An MFT entry: answers a query for key and value with 0 (found) or a negated errno. */
struct vyr_mft_query_entry_s {
	int (*query)(const char *key, const char *value);
};

struct vyr_mft_entry_s {
	vyr_manifest_types_e type;
	const void *pentry; /* vyr_mtd_manifest_t for MTD, vyr_mft_query_entry_s for MFT */
};

struct vyr_mft_s {
	uint8_t nmft;
	const vyr_mft_entry_s *mfts;
};

/* This board's manifest. */
const vyr_mft_s *board_get_manifest(void);

/* Applies every entry (MTD entries create their partitions). 0 or the first error. */
int vyr_mft_configure(const vyr_mft_s *mft);

/*
 * Asks the first entry of the kind: MTD entries look up a partition (vyr_mtd_query with no
 * result pointer), MFT entries run their own query. -EINVAL when the manifest has no entry of
 * that kind (or for null arguments).
 */
int vyr_mft_query(const vyr_mft_s *mft, vyr_manifest_types_e type, const char *key, const char *value);
