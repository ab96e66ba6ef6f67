/*
 * Terminal attributes of host descriptors with speeds in baud (see vyr/serial.h).
 */
#pragma once

#include <termios.h>

namespace vyr
{
namespace serial
{

int host_tcgetattr(int fd, termios *t);
int host_tcsetattr(int fd, int optional_actions, const termios *t);
int host_tcflush(int fd, int queue);

} // namespace serial
} // namespace vyr
