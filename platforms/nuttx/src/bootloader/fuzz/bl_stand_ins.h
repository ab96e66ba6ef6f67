/*
 * The boot loader's port, tick and chip as the protocol fuzzing target drives them: the bytes the
 * host sent wait on the port; once they are all read, the next read leaves the protocol through
 * port_leave() (a long jump back into the target: the protocol's frames hold nothing to clean up).
 */
#pragma once

#include <setjmp.h>
#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace bl_fuzz
{

void port_begin(const uint8_t *data, size_t size, jmp_buf *leave);
/* Everything the loader wrote to the port since port_begin. */
const std::vector<uint8_t> &port_output();

} // namespace bl_fuzz
