/*
 * vEDO::MessageFormatReader: reads the compressed message-format table entry by entry into a
 * small buffer the caller owns (the record printer uses 128 bytes).
 *
 * The table (vEDO/vEDOMessageFields.hpp) holds one entry per record format:
 *   n_ids u8, n_ids x u16 topic ids (little-endian), n_deps u8, n_deps x u16 ids of the topics
 *   whose formats are nested in this one, then the format text, zero-terminated: per field the
 *   type (a one-byte type code 0x82..0x8d, optionally with "[n]", or a nested format's name,
 *   optionally with "[n]"), a blank, the field name and ';'.
 *
 * The buffer only ever holds the part being read: the ids of an entry are taken out of it as
 * soon as they are complete, and a format longer than the buffer can still be read field by
 * field (readNextField). A single field or id list that does not fit fails with "buffer too
 * small".
 *
 * Typical use: readUntilFormat(id), then readNextField() until it returns false.
 * Not thread-safe; decompression state lives in the object (about 300 bytes besides the buffer).
 */
#pragma once

#include <lib/lzss/lzss_decoder.h>
#include <vEDO/vEDOTopics.hpp>

#include <stddef.h>
#include <stdint.h>

namespace vEDO
{

class MessageFormatReader
{
public:
	enum class State : uint8_t {
		ReadOrbIDs = 0,     // reading the id part of the next entry
		ReadingFormat = 1,  // ids taken; the format text is coming into the buffer
		FormatComplete = 2, // the whole format is in the buffer, zero-terminated at formatLength()
		Failure = 3,
		Complete = 4,       // every entry read
	};

	/* Ids of an entry: the first N kept, overflow set when there were more. */
	template<unsigned N>
	struct OrbIds {
		uint16_t ids[N];
		uint8_t count;
		bool overflow;

		bool contains(uint16_t id) const
		{
			for (unsigned i = 0; i < count; i++) {
				if (ids[i] == id) { return true; }
			}

			return false;
		}
	};

	static constexpr unsigned MAX_ORB_IDS = 9;
	static constexpr unsigned MAX_ORB_ID_DEPENDENCIES = 1;

	/* buffer: the caller's, of buffer_capacity bytes; it must outlive the reader. */
	MessageFormatReader(char *buffer, unsigned buffer_capacity);

	/*
	 * One step of reading; returns the new state. Complete and Failure stay as they are.
	 * ReadOrbIDs: once the buffer holds the entry's whole id part, the ids are taken out of it
	 * -> ReadingFormat. ReadingFormat: once the format's terminating zero is in the buffer
	 * -> FormatComplete. FormatComplete: after clearFormatFromBuffer() (or the last
	 * readNextField()) -> ReadOrbIDs, else "Invalid API calls" -> Failure.
	 * When the state needs more bytes, up to 5 rounds of decompression append to the buffer
	 * ("logic error" -> Failure beyond that); a full buffer gives "buffer too small" -> Failure;
	 * the end of the table -> Complete (a table ending inside an entry -> Failure).
	 */
	State readMore();

	/* Reads entries, discarding their formats, until one whose ids contain orb_id. True when
	 * found: the state is ReadingFormat and the format follows in the buffer. False at Complete
	 * or Failure. */
	bool readUntilFormat(ORB_ID orb_id);

	/*
	 * Makes the next field of the current format the start of the buffer, zero-terminated
	 * (its ';' replaced), and sets field_length to its length. field_length passes in the
	 * length of the previous field, which is discarded first (0 before the first field).
	 * False at the end of the format, which is then consumed, or on failure.
	 */
	bool readNextField(int &field_length);

	/* In FormatComplete: drops the format from the buffer; the next readMore() reads the next
	 * entry. */
	void clearFormatFromBuffer();

	/*
	 * Replaces, in place, the type code of each field of format (len bytes, fields ending in ';')
	 * by its type name, moving the rest; the result is zero-terminated. Returns its length, or
	 * -1 when it would not fit buf_len bytes with its terminator, or with "Format error in %s"
	 * when a field lacks its ';'.
	 */
	static int expandMessageFormat(char *format, unsigned len, unsigned buf_len);

	State state() const { return _state; }
	const OrbIds<MAX_ORB_IDS> &orbIds() const { return _orb_ids; }
	const OrbIds<MAX_ORB_ID_DEPENDENCIES> &orbIdsDependencies() const { return _orb_ids_dependencies; }

	/* The buffer; in FormatComplete its first formatLength() bytes are the format. */
	char *buffer() { return _buffer; }
	unsigned bufferLength() const { return _buffer_length; }
	unsigned formatLength() const { return _format_length; }

private:
	bool takeOrbIds();
	bool findFormatEnd();
	void removeFromBuffer(unsigned count);
	State fail(const char *message);

	State _state{State::ReadOrbIDs};
	OrbIds<MAX_ORB_IDS> _orb_ids{};
	OrbIds<MAX_ORB_ID_DEPENDENCIES> _orb_ids_dependencies{};
	size_t _compressed_formats_idx{0};
	char *const _buffer;
	const unsigned _buffer_capacity;
	unsigned _buffer_length{0};
	unsigned _format_length{0};
	bool _format_consumed{false};
	lzss::Decoder _hsd;
};

} // namespace vEDO
