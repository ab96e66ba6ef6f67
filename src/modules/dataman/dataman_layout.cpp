/*
 * Where each record's slot lies in the store (dataman_backend.h), shared by the back ends.
 */
#include "dataman_backend.h"

namespace dataman
{

uint32_t g_key_offsets[DM_KEY_NUM_KEYS];

void compute_key_offsets()
{
	g_key_offsets[0] = 0;

	for (unsigned i = 0; i + 1 < DM_KEY_NUM_KEYS; i++) {
		g_key_offsets[i + 1] = g_key_offsets[i] + g_per_item_max_index[i] * g_per_item_size_with_hdr[i];
	}
}

int calculate_offset(dm_item_t item, unsigned index)
{
	if (item >= DM_KEY_NUM_KEYS || index >= g_per_item_max_index[item]) {
		return -1;
	}

	return static_cast<int>(g_key_offsets[item] + index * g_per_item_size_with_hdr[item]);
}

} // namespace dataman
