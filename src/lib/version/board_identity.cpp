/*
 * Unique id, system GUID and processor revision, read from the processor's identification
 * registers.
 */
#include "board_identity.h"

#include <vyr/chip_id.h>

#include <errno.h>
#include <string.h>

// The array parameter decays to a pointer, so the caller must supply room for three words; nothing
// here checks the length.
void board_get_uuid32(uuid_uint32_t uuid_words)
{
	vyr_chip_uid_read(uuid_words);
}

int board_get_mfguid(mfguid_t mfgid)
{
	uuid_uint32_t words;
	board_get_uuid32(words);

	int n = 0;

	// Starts at words[2] and shifts its top byte out first: with words[2] = 0x99AABBCC the output
	// begins 0x99, 0xAA, 0xBB, 0xCC.
	for (int w = VYR_CPU_UUID_WORD32_LENGTH - 1; w >= 0; w--) {
		for (int shift = 24; shift >= 0; shift -= 8) {
			mfgid[n++] = static_cast<uint8_t>(words[w] >> shift);
		}
	}

	return VYR_CPU_MFGUID_BYTE_LENGTH;
}

int board_get_vyr_guid(vyr_guid_t guid)
{
	memset(guid, 0, VYR_GUID_BYTE_LENGTH);
	// Must follow the memset, which would otherwise clear it again.
	guid[1] = 0x06;
	// Offset 18 - 12 = 6, so the unique id fills the array exactly to its end.
	board_get_mfguid(&guid[VYR_GUID_BYTE_LENGTH - VYR_CPU_MFGUID_BYTE_LENGTH]);
	return VYR_GUID_BYTE_LENGTH;
}

int board_get_vyr_guid_formated(char *format_buffer, int size)
{
	if (format_buffer == nullptr || size <= 0) {
		return -EINVAL;
	}

	vyr_guid_t guid;
	board_get_vyr_guid(guid);

	// Two characters per byte and the terminator; a buffer too short for all of it gets the
	// last bytes, which carry the unique id.
	int bytes = (size - 1) / 2;

	// Without this cap a size of 64 would give 31 bytes and a negative start index in the loop
	// below.
	if (bytes > VYR_GUID_BYTE_LENGTH) {
		bytes = VYR_GUID_BYTE_LENGTH;
	}

	static const char hex[] = "0123456789abcdef";
	int pos = 0;

	// For size 9, bytes is 4 and i runs from 14 to 17, giving 8 characters. For size 1 the loop is
	// skipped and just the terminator is written.
	for (int i = VYR_GUID_BYTE_LENGTH - bytes; i < VYR_GUID_BYTE_LENGTH; i++) {
		format_buffer[pos++] = hex[guid[i] >> 4];
		format_buffer[pos++] = hex[guid[i] & 0xF];
	}

	format_buffer[pos] = '\0';
	return pos;
}

namespace
{

constexpr uint32_t DEVID_MASK = 0xFFF;
constexpr uint32_t REVID_SHIFT = 16;

// Differs from revision_letter_f only for 0x2001 and 0x2003. The '?' default is what
// board_mcu_version turns into -1, so it must not stand for a known revision.
char revision_letter_h7(uint32_t revid)
{
	switch (revid) {
	case 0x1000: return 'A';

	case 0x1001: return 'Z';

	case 0x1003: return 'Y';

	case 0x1007: return '1';

	case 0x2001: return 'X';

	case 0x2003: return 'V';

	default: return '?';
	}
}

char revision_letter_f(uint32_t revid)
{
	switch (revid) {
	case 0x1000: return 'A';

	case 0x1001: return 'Z';

	case 0x1003: return 'Y';

	case 0x1007: return '1';

	case 0x2001: return '3';

	case 0x2003: return '5';

	default: return '?';
	}
}

} // namespace

int board_mcu_version(char *rev, const char **revstr, const char **errata)
{
	const uint32_t idcode = vyr_chip_idcode_read();
	const uint32_t devid = idcode & DEVID_MASK;
	const uint32_t revid = idcode >> REVID_SHIFT;
	const char *family = "STM32F???";
	const char *chip_errata = nullptr;
	char letter;

	if (devid == 0x450) {
		family = "STM32H7[4|5]xxx";
		letter = revision_letter_h7(revid);

	} else {
		switch (devid) {
		case 0x410: family = "STM32F1xx Med"; break;

		case 0x412: family = "STM32F1xx Low"; break;

		case 0x413: family = "STM32F40x"; break;

		case 0x414: family = "STM32F1xx Hi"; break;

		case 0x418: family = "STM32F1xx Con"; break;

		case 0x419:
			family = "STM32F42x";

			// The first revisions of this family cannot use their second flash megabyte.
			if (revid == 0x1000 || revid == 0x1001 || revid == 0x1003) {
				chip_errata = "This device can only utilize a maximum of 1MB flash safely!";
			}

			break;

		case 0x430: family = "STM32F1xx XL"; break;

		case 0x449: family = "STM32F74xxx"; break;

		case 0x451: family = "STM32F76xxx"; break;

		default: break;
		}

		letter = revision_letter_f(revid);
	}

	// Each output is optional: a null pointer skips it. The outputs are also written when the
	// result is -1.
	if (rev != nullptr) {
		*rev = letter;
	}

	if (revstr != nullptr) {
		*revstr = family;
	}

	if (errata != nullptr) {
		*errata = chip_errata;
	}

	return letter == '?' ? -1 : static_cast<int>(revid);
}
