/*
 * RC decoder claims (decoder_claim.h).
 */
#include "decoder_claim.h"

#include <errno.h>

#include <atomic>

namespace
{

// Keeps one atomic owner pointer per decoder family, null when free, and takes it by
// compare-and-exchange, so that of two threads claiming a free family one wins. A claim goes
// through the families in ascending order and undoes its own part on a conflict.
std::atomic<const char *> g_owner[RC_DECODER_FAMILY_COUNT] {};

bool in(uint32_t families, unsigned f)
{
	return (families & (1u << f)) != 0;
}

} // namespace

const char *rc_decoder_name(RcDecoderFamily family)
{
	static const char *const kNames[RC_DECODER_FAMILY_COUNT] {"SBUS", "DSM", "ST24", "SUMD", "CRSF", "GHST"};
	return family < RC_DECODER_FAMILY_COUNT ? kNames[family] : "?";
}

int rc_decoders_claim(uint32_t families, const char *owner, RcDecoderFamily *busy)
{
	if (owner == nullptr) {
		return -EINVAL;
	}

	uint32_t taken = 0; // families this call took (not those owner already held)

	for (unsigned f = 0; f < RC_DECODER_FAMILY_COUNT; f++) {
		if (!in(families, f)) {
			continue;
		}

		const char *expected = nullptr;

		// A failed exchange puts the present owner into expected. A family that owner already
		// holds therefore passes and, missing from taken, is not given back on a later conflict.
		if (g_owner[f].compare_exchange_strong(expected, owner)) {
			taken |= 1u << f;

		} else if (expected != owner) {
			// All or nothing: give back what this call took.
			for (unsigned g = 0; g < f; g++) {
				if (in(taken, g)) {
					g_owner[g].store(nullptr);
				}
			}

			if (busy != nullptr) {
				*busy = static_cast<RcDecoderFamily>(f);
			}

			return -EBUSY;
		}
	}

	return 0;
}

void rc_decoders_release(uint32_t families, const char *owner)
{
	for (unsigned f = 0; f < RC_DECODER_FAMILY_COUNT; f++) {
		if (in(families, f)) {
			// The exchange clears the slot only while owner still holds it.
			const char *expected = owner;
			g_owner[f].compare_exchange_strong(expected, nullptr);
		}
	}
}

const char *rc_decoder_owner(RcDecoderFamily family)
{
	return family < RC_DECODER_FAMILY_COUNT ? g_owner[family].load() : nullptr;
}
