#define MODULE_NAME "vEDO"

#include <vEDO/MessageFormatReader.hpp>

#include <vEDO/vEDO.h>
#include <vEDO/vEDOMessageFields.hpp>
#include <vyr_common/log.h>

#include <string.h>

namespace vEDO
{

namespace
{
// Decompression rounds one readMore() may take; one round either fills the buffer or uses up
// the input, so more than two mean the decoder and the reader disagree.
constexpr int MAX_READ_ROUNDS = 5;
} // namespace

MessageFormatReader::MessageFormatReader(char *buffer, unsigned buffer_capacity) :
	_buffer(buffer), _buffer_capacity(buffer_capacity)
{
}

MessageFormatReader::State MessageFormatReader::fail(const char *message)
{
	VYR_ERR("%s", message);
	_state = State::Failure;
	return _state;
}

void MessageFormatReader::removeFromBuffer(unsigned count)
{
	memmove(_buffer, _buffer + count, _buffer_length - count);
	_buffer_length -= count;
}

bool MessageFormatReader::takeOrbIds()
{
	const uint8_t *b = reinterpret_cast<const uint8_t *>(_buffer);

	if (_buffer_length < 1) {
		return false;
	}

	const unsigned n_ids = b[0];
	const unsigned deps_at = 1 + 2 * n_ids;

	if (_buffer_length < deps_at + 1) {
		return false;
	}

	const unsigned n_deps = b[deps_at];
	const unsigned id_part = deps_at + 1 + 2 * n_deps;

	if (_buffer_length < id_part) {
		return false;
	}

	_orb_ids = {};
	_orb_ids.overflow = n_ids > MAX_ORB_IDS;

	for (unsigned i = 0; i < n_ids && i < MAX_ORB_IDS; i++) {
		_orb_ids.ids[_orb_ids.count++] = static_cast<uint16_t>(b[1 + 2 * i] | (b[2 + 2 * i] << 8));
	}

	_orb_ids_dependencies = {};
	_orb_ids_dependencies.overflow = n_deps > MAX_ORB_ID_DEPENDENCIES;

	for (unsigned i = 0; i < n_deps && i < MAX_ORB_ID_DEPENDENCIES; i++) {
		_orb_ids_dependencies.ids[_orb_ids_dependencies.count++] =
			static_cast<uint16_t>(b[deps_at + 1 + 2 * i] | (b[deps_at + 2 + 2 * i] << 8));
	}

	removeFromBuffer(id_part);
	return true;
}

bool MessageFormatReader::findFormatEnd()
{
	const void *zero = memchr(_buffer, 0, _buffer_length);

	if (zero == nullptr) {
		return false;
	}

	_format_length = static_cast<unsigned>(static_cast<const char *>(zero) - _buffer);
	_format_consumed = false;
	_state = State::FormatComplete;
	return true;
}

void MessageFormatReader::clearFormatFromBuffer()
{
	if (_state == State::FormatComplete && !_format_consumed) {
		removeFromBuffer(_format_length + 1);
		_format_length = 0;
		_format_consumed = true;
	}
}

MessageFormatReader::State MessageFormatReader::readMore()
{
	switch (_state) {
	case State::Complete:
	case State::Failure:
		return _state;

	case State::FormatComplete:
		if (!_format_consumed) {
			return fail("Invalid API calls");
		}

		// the next entry may be in the buffer already
		_state = State::ReadOrbIDs;
		[[fallthrough]];

	case State::ReadOrbIDs:
		if (takeOrbIds()) {
			_state = State::ReadingFormat;
			return _state;
		}

		break;

	case State::ReadingFormat:
		if (findFormatEnd()) {
			return _state;
		}

		break;
	}

	// The state needs more bytes than the buffer holds.
	if (_buffer_length == _buffer_capacity) {
		return fail("buffer too small");
	}

	const uint8_t *const table = orb_compressed_message_formats();
	const size_t table_size = orb_compressed_message_formats_size();

	for (int round = 0; round < MAX_READ_ROUNDS; round++) {
		size_t used = 0;
		const size_t produced = _hsd.decode(table + _compressed_formats_idx, table_size - _compressed_formats_idx,
						    &used, reinterpret_cast<uint8_t *>(_buffer) + _buffer_length,
						    _buffer_capacity - _buffer_length);
		_compressed_formats_idx += used;
		_buffer_length += static_cast<unsigned>(produced);

		if (produced > 0) {
			return _state;
		}

		if (_compressed_formats_idx == table_size) {
			const lzss::Decoder::End end = _hsd.finish();

			if (end == lzss::Decoder::End::OutputPending) {
				continue;
			}

			if (end == lzss::Decoder::End::Done && _state == State::ReadOrbIDs && _buffer_length == 0) {
				_state = State::Complete;
				return _state;
			}

			// The table ended inside an entry: never report a damaged table as read.
			return fail("format table ends inside an entry");
		}
	}

	return fail("logic error");
}

bool MessageFormatReader::readUntilFormat(ORB_ID orb_id)
{
	const uint16_t wanted = static_cast<uint16_t>(orb_id);

	for (;;) {
		switch (_state) {
		case State::Complete:
		case State::Failure:
			return false;

		case State::FormatComplete:
			clearFormatFromBuffer();
			[[fallthrough]];

		case State::ReadOrbIDs:
			if (readMore() == State::ReadingFormat && _orb_ids.contains(wanted)) {
				return true;
			}

			break;

		case State::ReadingFormat:
			// Skip this format, which may be longer than the buffer: drop what is there of it.
			if (findFormatEnd()) {
				clearFormatFromBuffer();

			} else {
				_buffer_length = 0;
				readMore();
			}

			break;
		}
	}
}

bool MessageFormatReader::readNextField(int &field_length)
{
	if (field_length > 0 && (_state == State::ReadingFormat || _state == State::FormatComplete)) {
		const unsigned previous = static_cast<unsigned>(field_length) + 1; // and its terminator

		if (previous <= _buffer_length) {
			removeFromBuffer(previous);

			if (_state == State::FormatComplete) {
				_format_length -= previous;
			}
		}
	}

	field_length = 0;

	for (;;) {
		if (_state == State::ReadingFormat) {
			// the fields end at the format's zero; bytes after it belong to the next entry
			findFormatEnd();
		}

		if (_state == State::FormatComplete) {
			const void *end = memchr(_buffer, ';', _format_length);

			if (end == nullptr) {
				// The format is used up (a rest without ';' is no field).
				clearFormatFromBuffer();
				return false;
			}

			field_length = static_cast<int>(static_cast<const char *>(end) - _buffer);
			_buffer[field_length] = '\0';
			return true;
		}

		if (_state != State::ReadingFormat) {
			return false;
		}

		const void *end = memchr(_buffer, ';', _buffer_length);

		if (end != nullptr) {
			field_length = static_cast<int>(static_cast<const char *>(end) - _buffer);
			_buffer[field_length] = '\0';
			return true;
		}

		if (readMore() == State::Failure) {
			return false;
		}
	}
}

int MessageFormatReader::expandMessageFormat(char *format, unsigned len, unsigned buf_len)
{
	// First pass: check the fields and the room the expansion needs.
	size_t expanded = 0;
	unsigned field_start = 0;

	while (field_start < len) {
		const void *end = memchr(format + field_start, ';', len - field_start);

		if (end == nullptr) {
			VYR_ERR("Format error in %.*s", static_cast<int>(len), format);
			return -1;
		}

		const unsigned field_end = static_cast<unsigned>(static_cast<const char *>(end) - format) + 1;
		const char *type_name = orb_get_c_type(static_cast<unsigned char>(format[field_start]));
		expanded += field_end - field_start + (type_name ? strlen(type_name) - 1 : 0);
		field_start = field_end;
	}

	if (expanded + 1 > buf_len) {
		return -1;
	}

	// Second pass, from the back, so that every byte moves once: write cursor w, read cursor r.
	format[expanded] = '\0';
	size_t w = expanded;
	size_t r = len;

	while (r > 0) {
		// the field ending before r starts after the previous ';' (or at 0)
		size_t start = r - 1;

		while (start > 0 && format[start - 1] != ';') {
			start--;
		}

		const size_t rest = r - start - 1; // the field without its type code
		const char *type_name = orb_get_c_type(static_cast<unsigned char>(format[start]));

		if (type_name != nullptr) {
			const size_t name_len = strlen(type_name);
			w -= rest;
			memmove(format + w, format + start + 1, rest);
			w -= name_len;
			memcpy(format + w, type_name, name_len);

		} else {
			w -= rest + 1;
			memmove(format + w, format + start, rest + 1);
		}

		r = start;
	}

	if (w != 0) {
		VYR_ERR("logic error");
		return -1;
	}

	return static_cast<int>(expanded);
}

} // namespace vEDO
