// Prints a record as text by walking the field strings of its message format while a pointer moves
// through the record's bytes in step. Each field string yields a type, a count and a name; the
// size worked out from them bounds the read and then moves the pointer on. Basic values go through
// the print helpers, which add ages, bit patterns, device descriptions or Euler angles chosen by
// field name. A type that names another topic is printed by a recursive call on that part of the
// record. The typed overloads at the end compare record and topic sizes before entering the same
// path.
#define MODULE_NAME "vEDO"

#include <vEDO/print_message.hpp>

#include <vEDO/MessageFormatReader.hpp>
#include <vEDO/vEDO.h>

#include <drivers/drv_hrt.h>
#include <lib/drivers/device/Device.hpp>
#include <matrix/math.hpp>
#include <vyr_common/log.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>

namespace
{

constexpr int LEVEL = VYR_LOG_LEVEL_INFO;

// Type codes of the message-format table.
enum TypeCode : uint8_t {
	// The codes all lie at 0x80 or above, so the first byte of a type tells a code from the ASCII
	// letter that starts a nested format's name.
	INT8 = 0x82, INT16 = 0x83, INT32 = 0x84, INT64 = 0x85,
	UINT8 = 0x86, UINT16 = 0x87, UINT32 = 0x88, UINT64 = 0x89,
	FLOAT = 0x8a, DOUBLE = 0x8b, BOOL = 0x8c, CHAR = 0x8d,
};

constexpr float RAD_TO_DEG = 57.295776f;

// The default covers INT8, UINT8, BOOL and CHAR. Callers check first that the code is a basic
// type.
unsigned element_size(uint8_t code)
{
	switch (code) {
	case INT16: case UINT16: return 2;

	case INT32: case UINT32: case FLOAT: return 4;

	case INT64: case UINT64: case DOUBLE: return 8;

	default: return 1;
	}
}

bool is_unsigned(uint8_t code)
{
	return code == UINT8 || code == UINT16 || code == UINT32 || code == UINT64;
}

// Record bytes need not be aligned for the field's type (nested records, arrays): copy out.
template<typename T>
T load(const uint8_t *p)
{
	T value;
	memcpy(&value, p, sizeof(value));
	return value;
}

// Widens to 64 bits so that print_flags serves all widths. Call it only after is_unsigned(): the
// default reads eight bytes, more than a narrower field has.
uint64_t load_unsigned(uint8_t code, const uint8_t *p)
{
	switch (code) {
	case UINT8: return load<uint8_t>(p);

	case UINT16: return load<uint16_t>(p);

	case UINT32: return load<uint32_t>(p);

	default: return load<uint64_t>(p);
	}
}

// Writes the bare value; separators and line ends are the caller's, which lets arrays and single
// fields share it.
void print_value(uint8_t code, const uint8_t *p)
{
	switch (code) {
	case INT8: vyr_log_raw(LEVEL, "%i", load<int8_t>(p)); break;

	case INT16: vyr_log_raw(LEVEL, "%i", load<int16_t>(p)); break;

	case INT32: vyr_log_raw(LEVEL, "%li", static_cast<long>(load<int32_t>(p))); break;

	case INT64: vyr_log_raw(LEVEL, "%lli", static_cast<long long>(load<int64_t>(p))); break;

	case UINT8: vyr_log_raw(LEVEL, "%u", load<uint8_t>(p)); break;

	case UINT16: vyr_log_raw(LEVEL, "%u", load<uint16_t>(p)); break;

	case UINT32: vyr_log_raw(LEVEL, "%lu", static_cast<unsigned long>(load<uint32_t>(p))); break;

	case UINT64: vyr_log_raw(LEVEL, "%llu", static_cast<unsigned long long>(load<uint64_t>(p))); break;

	case FLOAT: vyr_log_raw(LEVEL, "%.5f", static_cast<double>(load<float>(p))); break;

	case DOUBLE: vyr_log_raw(LEVEL, "%.6f", load<double>(p)); break;

	case BOOL: vyr_log_raw(LEVEL, "%s", load<bool>(p) ? "True" : "False"); break;

	// CHAR ends up here: a single char is shown as its number, while char arrays are printed as
	// text by the caller.
	default: vyr_log_raw(LEVEL, "%i", static_cast<int>(load<char>(p))); break;
	}
}

// " (0b1'0110)": the bits from the highest set one down, a "'" after every fourth.
void print_flags(uint64_t value)
{
	// 64 digits, 15 separators between 16 groups of four, and the terminator.
	char bits[64 + 15 + 1];
	size_t n = 0;

	// The value must not be 0, for which __builtin_clzll is undefined. For 0x16 it returns 59, so
	// the loop starts at bit 4 and gives 1'0110.
	for (int bit = 63 - __builtin_clzll(value); bit >= 0; bit--) {
		bits[n++] = ((value >> bit) & 1u) ? '1' : '0';

		if (bit != 0 && bit % 4 == 0) {
			bits[n++] = '\'';
		}
	}

	bits[n] = '\0';
	vyr_log_raw(LEVEL, " (0b%s)", bits);
}

void print_scalar_extras(uint8_t code, const char *name, const uint8_t *p, uint64_t record_timestamp)
{
	if (code == UINT64 && strcmp(name, "timestamp") == 0) {
		const uint64_t value = load<uint64_t>(p);

		if (value != 0) {
			// The unsigned difference is read as signed, so a timestamp 2 s ahead of the clock
			// shows as -2.000000 instead of a huge age.
			const int64_t age_us = static_cast<int64_t>(hrt_absolute_time() - value);
			vyr_log_raw(LEVEL, " (%.6f seconds ago)", static_cast<double>(age_us) / 1e6);
		}

	} else if (code == UINT64 && strcmp(name, "timestamp_sample") == 0) {
		const uint64_t value = load<uint64_t>(p);

		// record_timestamp is still 0 if the format lists no "timestamp" before this field; no
		// offset is printed then.
		if (value != 0 && record_timestamp != 0) {
			vyr_log_raw(LEVEL, " (%i us before timestamp)", static_cast<int>(record_timestamp - value));
		}
	}

	if (is_unsigned(code) && strstr(name, "flags") != nullptr) {
		const uint64_t value = load_unsigned(code, p);

		if (value != 0) {
			print_flags(value);
		}
	}

	if (code == UINT32 && strstr(name, "device_id") != nullptr) {
		char text[80];
		device::Device::device_id_print_buffer(text, sizeof(text), load<uint32_t>(p));
		vyr_log_raw(LEVEL, " (%s)", text);
	}
}

void print_quaternion_extras(const uint8_t *p)
{
	float q[4];
	// Copied out because p need not be aligned for float; the caller must have checked for four
	// floats.
	memcpy(q, p, sizeof(q));
	const matrix::Eulerf euler{matrix::Quatf{q}};
	vyr_log_raw(LEVEL, " (Roll: %.1f deg, Pitch: %.1f deg, Yaw: %.1f deg)",
		    static_cast<double>(euler.phi() * RAD_TO_DEG), static_cast<double>(euler.theta() * RAD_TO_DEG),
		    static_cast<double>(euler.psi() * RAD_TO_DEG));
}

const orb_metadata *find_topic(const char *name)
{
	const orb_metadata *const *topics = orb_get_topics();

	for (size_t i = 0; i < ORB_TOPICS_COUNT; i++) {
		if (strcmp(topics[i]->o_name, name) == 0) {
			return topics[i];
		}
	}

	return nullptr;
}

} // namespace

// Returns 0 or a negative errno. data must hold at least meta->o_size bytes. Lines printed before
// an error stay on the console.
int orb_print_message_internal(const struct orb_metadata *meta, const void *data, bool print_topic_name)
{
	if (meta == nullptr || data == nullptr) {
		return -EINVAL;
	}

	if (print_topic_name) {
		vyr_log_raw(LEVEL, " %s\n", meta->o_name);
	}

	// Each recursion level needs its own buffer and reader: type and name point into the text of
	// the current field and are used again after a nested record has been printed.
	char buffer[128];
	vEDO::MessageFormatReader reader(buffer, sizeof(buffer));

	if (!reader.readUntilFormat(static_cast<ORB_ID>(meta->o_id))) {
		VYR_ERR("Failed to get vedo format");
		return -ENOENT;
	}

	const uint8_t *const record = static_cast<const uint8_t *>(data);
	const uint8_t *p = record;
	uint64_t record_timestamp = 0;
	int field_length = 0;

	while (reader.readNextField(field_length)) {
		// "<type>[<count>] <name>" with the type a one-byte code or a nested format's name
		char *type = reader.buffer();
		// The text is split in place: "esc_report[8] esc" becomes type "esc_report", count 8 and
		// name "esc".
		char *space = strchr(type, ' ');

		if (space == nullptr) {
			VYR_ERR("Format error in %s", type);
			return -EINVAL;
		}

		*space = '\0';
		const char *name = space + 1;
		char *bracket = strchr(type, '[');
		const bool is_array = bracket != nullptr;
		const int count = is_array ? atoi(bracket + 1) : 1;

		if (is_array) {
			*bracket = '\0';
		}

		const uint8_t code = static_cast<uint8_t>(type[0]);
		// Relies on the bracket having been cut off above; otherwise type[1] of a basic array
		// would be '[' and not the terminator.
		const bool is_basic = orb_get_c_type(code) != nullptr && type[1] == '\0';
		const orb_metadata *nested = nullptr;

		if (!is_basic) {
			if (code < 0x80) {
				nested = find_topic(type);

				if (nested == nullptr) {
					VYR_ERR("Topic %s did not match any known topics", type);
					return -ENOENT;
				}

			} else {
				VYR_ERR("unknown type: %s", type);
				return -EINVAL;
			}
		}

		// A count that atoi could not read is 0, and a negative one would wrap here; both are
		// refused by the count test below.
		const size_t size = static_cast<size_t>(count) * (is_basic ? element_size(code) : nested->o_size);

		// The table and the descriptors come from the same definitions; never read past the record.
		if (count < 1 || p + size > record + meta->o_size) {
			VYR_ERR("Format error in %s", meta->o_name);
			return -EINVAL;
		}

		// A prefix match, so "_padding0" counts too. The pointer still moves past the fill at the
		// end of the loop.
		if (strncmp(name, "_padding", 8) == 0) {
			// fill: nothing to show

		} else if (nested != nullptr) {
			for (int i = 0; i < count; i++) {
				vyr_log_raw(LEVEL, "  %s", name);

				if (is_array) {
					vyr_log_raw(LEVEL, "[%i]", i);
				}

				vyr_log_raw(LEVEL, " (%s):\n", type);
				// The heading was just printed, so the topic name is left out. The nested call
				// starts with its own record_timestamp.
				const int ret = orb_print_message_internal(nested, p + i * nested->o_size, false);

				if (ret != 0) {
					return ret;
				}
			}

		} else if (code == CHAR && is_array) {
			// The precision limits the read to the array, so text that fills it needs no
			// terminator.
			vyr_log_raw(LEVEL, "    %s: \"%.*s\"\n", name, count, reinterpret_cast<const char *>(p));

		} else if (!is_array) {
			if (code == UINT64 && strcmp(name, "timestamp") == 0) {
				record_timestamp = load<uint64_t>(p);
			}

			vyr_log_raw(LEVEL, "    %s: ", name);
			print_value(code, p);
			print_scalar_extras(code, name, p, record_timestamp);
			vyr_log_raw(LEVEL, "\n");

		} else {
			vyr_log_raw(LEVEL, "    %s: [", name);

			for (int i = 0; i < count; i++) {
				if (i > 0) {
					vyr_log_raw(LEVEL, ", ");
				}

				print_value(code, p + i * element_size(code));
			}

			vyr_log_raw(LEVEL, "]");

			// Matches "q" and names starting with "q_", but not "delta_q_reset".
			if (code == FLOAT && count == 4 && (strcmp(name, "q") == 0 || strncmp(name, "q_", 2) == 0)) {
				print_quaternion_extras(p);
			}

			vyr_log_raw(LEVEL, "\n");
		}

		p += size;
	}

	// The loop ends both after the last field and on a read failure; only the state tells them
	// apart.
	if (reader.state() == vEDO::MessageFormatReader::State::Failure) {
		return -EIO;
	}

	return 0;
}

namespace
{

template<typename Record>
void print_checked(const struct orb_metadata *meta, const Record &message)
{
	// A null topic prints nothing, and the overloads have no result to report it with.
	if (meta == nullptr) {
		return;
	}

	if (meta->o_size != sizeof(message)) {
		vyr_log_raw(LEVEL, "unexpected message size for %s: %zu != %i\n", meta->o_name, sizeof(message),
			    static_cast<int>(meta->o_size));
		return;
	}

	orb_print_message_internal(meta, &message, true);
}

} // namespace

void print_message(const struct orb_metadata *meta, const input_rc_s &message)
{
	print_checked(meta, message);
}

void print_message(const struct orb_metadata *meta, const sensor_gps_s &message)
{
	print_checked(meta, message);
}
