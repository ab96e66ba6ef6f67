/*
 * The MSP OSD's scrolling status line (see MessageDisplay.hpp).
 */
#include "MessageDisplay.hpp"

#include <string.h>

namespace msp_osd
{

namespace
{

constexpr char kWarningLead[] = "   WARN: ";
constexpr size_t kWarningMax = 217;

// Appends at most max characters of text at *end, keeping the terminator.
void append(char *buffer, size_t &end, const char *text, size_t max)
{
	const size_t n = strnlen(text, max);
	memcpy(buffer + end, text, n);
	end += n;
	buffer[end] = '\0';
}

} // namespace

void MessageDisplay::set(MessageDisplayType type, const char *text)
{
	const size_t t = static_cast<size_t>(type);

	if (t >= kTypes || text == nullptr) {
		return;
	}

	char stored[kTextSize];
	const size_t n = strnlen(text, kTextSize - 1);
	memcpy(stored, text, n);
	stored[n] = '\0';

	if (type == MessageDisplayType::FLIGHT_MODE) {
		for (size_t i = 0; i < n; i++) {
			if (stored[i] >= 'a' && stored[i] <= 'z') {
				stored[i] = static_cast<char>(stored[i] - 'a' + 'A');
			}
		}
	}

	if (strcmp(messages_[t], stored) != 0) {
		memcpy(messages_[t], stored, n + 1);
		updated_ = true;
	}
}

void MessageDisplay::get(char *out, uint64_t now)
{
	if (updated_) {
		size_t end = 0;
		full_message[0] = '\0';
		append(full_message, end, messages_[static_cast<size_t>(MessageDisplayType::FLIGHT_MODE)], 3);
		append(full_message, end, "|", 1);
		append(full_message, end, messages_[static_cast<size_t>(MessageDisplayType::ARMING)], 4);
		append(full_message, end, "|", 1);
		append(full_message, end, messages_[static_cast<size_t>(MessageDisplayType::HEADING)], 2);

		const char *warning = messages_[static_cast<size_t>(MessageDisplayType::WARNING)];

		if (warning[0] != '\0') {
			append(full_message, end, kWarningLead, sizeof(kWarningLead) - 1);
			append(full_message, end, warning, kWarningMax);
			append(full_message, end, "            ", kWindow);
		}

		index = 0;
		// The new text holds its start for the whole dwell time.
		last_update_ = now;
		updated_ = false;
	}

	const size_t length = strlen(full_message);

	if (length >= kWindow) {
		const uint32_t elapsed = static_cast<uint32_t>(now) - static_cast<uint32_t>(last_update_);

		if (elapsed >= (index == 0 ? dwell_ : period_)) {
			index++;
			last_update_ = now;

			if (index > length - kWindow) {
				index = 0;
			}
		}
	}

	// Short texts are padded with terminators: the window always has its 12 places.
	memset(out, 0, kWindow + 1);
	strncpy(out, full_message + index, kWindow);
}

} // namespace msp_osd
