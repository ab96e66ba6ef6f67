/*
 * Who uses which RC decoder family.
 *
 * The decoders keep their state in file-level objects (one per family), so two drivers feeding
 * the same family at once would corrupt each other's frames. A driver claims every family it may
 * feed before it starts and releases them when it stops; a second claimant is refused.
 *
 * Safe from any thread; no allocation. An owner is its name, identified by address: pass the
 * same object (not merely an equal text) to claim and release; it must outlive the claim.
 */
#pragma once

#include <stdint.h>

enum RcDecoderFamily : uint8_t {
	RC_DECODER_SBUS = 0,
	RC_DECODER_DSM,
	RC_DECODER_ST24,
	RC_DECODER_SUMD,
	RC_DECODER_CRSF,
	RC_DECODER_GHST,
	RC_DECODER_FAMILY_COUNT,
};

constexpr uint32_t rc_decoder_bit(RcDecoderFamily family) { return 1u << family; }

/* Every family the scanning driver may try. */
constexpr uint32_t RC_DECODERS_ALL = (1u << RC_DECODER_FAMILY_COUNT) - 1u;

/* "SBUS", "DSM", "ST24", "SUMD", "CRSF", "GHST"; "?" out of range. */
const char *rc_decoder_name(RcDecoderFamily family);

/*
 * Claims every family in the mask for owner, or none of them: 0 when all were free (or already
 * owner's), -EBUSY when one belongs to another owner; then *busy (when not null) receives that
 * family and nothing is claimed. -EINVAL for a null owner.
 */
int rc_decoders_claim(uint32_t families, const char *owner, RcDecoderFamily *busy = nullptr);

/* Releases the families of the mask that owner holds; others are left alone. */
void rc_decoders_release(uint32_t families, const char *owner);

/* The owner of a family, or null when it is free. */
const char *rc_decoder_owner(RcDecoderFamily family);
