// Claims on the RC decoder families: all or nothing, one owner per family, released by the owner
// only.
#include "decoder_claim.h"

#include <gtest/gtest.h>

#include <errno.h>

namespace
{

const char kScanner[] = "scanner";
const char kSbusOnly[] = "sbus_only";
const char kGhstOnly[] = "ghst_only";

TEST(RcDecoderClaims, AClaimTakesEveryFamilyOrNone)
{
	ASSERT_EQ(rc_decoders_claim(rc_decoder_bit(RC_DECODER_GHST), kGhstOnly), 0);
	RcDecoderFamily busy = RC_DECODER_SBUS;
	EXPECT_EQ(rc_decoders_claim(RC_DECODERS_ALL, kScanner, &busy), -EBUSY);
	EXPECT_EQ(busy, RC_DECODER_GHST);

	for (unsigned f = 0; f < RC_DECODER_GHST; f++) {
		EXPECT_EQ(rc_decoder_owner(static_cast<RcDecoderFamily>(f)), nullptr) << rc_decoder_name(static_cast<RcDecoderFamily>(f));
	}

	// A claim again of what the owner holds succeeds; another owner's release frees nothing.
	EXPECT_EQ(rc_decoders_claim(rc_decoder_bit(RC_DECODER_GHST), kGhstOnly), 0);
	rc_decoders_release(RC_DECODERS_ALL, kScanner);
	EXPECT_EQ(rc_decoder_owner(RC_DECODER_GHST), kGhstOnly);

	// Other families stay free for other owners.
	ASSERT_EQ(rc_decoders_claim(rc_decoder_bit(RC_DECODER_SBUS), kSbusOnly), 0);
	EXPECT_EQ(rc_decoders_claim(rc_decoder_bit(RC_DECODER_SBUS), kScanner, &busy), -EBUSY);
	EXPECT_EQ(busy, RC_DECODER_SBUS);

	rc_decoders_release(rc_decoder_bit(RC_DECODER_GHST), kGhstOnly);
	rc_decoders_release(rc_decoder_bit(RC_DECODER_SBUS), kSbusOnly);
	ASSERT_EQ(rc_decoders_claim(RC_DECODERS_ALL, kScanner), 0);
	EXPECT_EQ(rc_decoder_owner(RC_DECODER_ST24), kScanner);
	rc_decoders_release(RC_DECODERS_ALL, kScanner);
	EXPECT_EQ(rc_decoder_owner(RC_DECODER_ST24), nullptr);

	EXPECT_EQ(rc_decoders_claim(RC_DECODERS_ALL, nullptr), -EINVAL);
	EXPECT_STREQ(rc_decoder_name(RC_DECODER_DSM), "DSM");
	EXPECT_STREQ(rc_decoder_name(RC_DECODER_FAMILY_COUNT), "?");
}

} // namespace
