#include "driver.hpp"

namespace uavcan
{

bool CanFrame::priorityHigherThan(const CanFrame &other) const
{
	// Standard ids are compared with the first 11 bits of an extended id.
	const uint32_t mine = isExtended() ? (id & MaskExtID) : ((id & MaskStdID) << 18);
	const uint32_t theirs = other.isExtended() ? (other.id & MaskExtID) : ((other.id & MaskStdID) << 18);

	if (mine != theirs) {
		return mine < theirs;
	}

	if (isExtended() != other.isExtended()) {
		return !isExtended(); // the identifier-extension bit is dominant in a standard frame
	}

	if (isRemote() != other.isRemote()) {
		return !isRemote(); // the RTR bit is dominant in a data frame
	}

	return false;
}

} // namespace uavcan
