/*
 * The operating system's board control call: hands reset requests to the board.
 */
#include <vyr/boardctl.h>

#include <errno.h>

int boardctl(unsigned int cmd, uintptr_t arg)
{
	switch (cmd) {
	case BOARDIOC_RESET:
		return board_reset(static_cast<int>(arg));

	default:
		return -ENOTTY;
	}
}
