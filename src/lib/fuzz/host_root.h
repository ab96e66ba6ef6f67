/*
 * A root folder for the fuzzing targets whose parser works on files (vyr/fs.h, the host's own
 * file system calls of the stand-in for the board): a temporary host folder made on first use,
 * set as the root and removed when the program ends, emptied between two inputs so every input
 * starts from the same files.
 *
 * Files written by the parser are kept small: the target's process may not make a host file
 * larger than kMaxFileBytes (a longer write fails with EFBIG; room for the 2 MiB flash image), so
 * an offset near 4 GiB cannot fill the host's disk or make a read of the whole file take minutes.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace fuzz_support
{

constexpr size_t kMaxFileBytes = 4 * 1024 * 1024;

/* Empties the root folder (making and setting it first), then makes the board's folders
 * /etc, /fs/microsd and /board. Stops the program when the host refuses. */
void reset_host_root();

/* Writes a file at a board path (its folder must exist). false when the host refuses. */
bool write_board_file(const char *path, const void *data, size_t size);

/* The lowest free host descriptor: taken as an input starts. */
int lowest_free_descriptor();

/* Stops the program when a host descriptor opened by the input is still open: the lowest free
 * descriptor differs from `before`, taken as the same input started. (Not one taken before the
 * first input: the fuzzing engine opens descriptors of its own between inputs, such as the pipe
 * to the symbolizer when it names a newly reached function.) */
void check_descriptors_closed(int before);

/* A digest of every name, type and content outside /fs/microsd: what a target that may change
 * files only on the card compares before and after an input. */
uint64_t digest_outside_card();

/* The same digest of everything below a host folder (links as links, never followed). */
uint64_t digest_host_folder(const char *host_dir);

} // namespace fuzz_support
