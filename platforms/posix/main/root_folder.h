/*
 * The root folder of the host application: the host folder that stands for "/" of the board.
 *
 *   etc/        the ROM file system (start-up scripts, metadata), refreshed from the build at
 *               every start because it is part of the firmware image
 *   fs/microsd/ the SD card
 *   board/      flash image, RTC backup registers, battery-backed RAM, unique id
 *   dev/        links to the pseudo-terminals that stand for serial ports and USB
 */
#pragma once

/*
 * Creates what the folder lacks (the folder itself included) and replaces etc/ with a copy of
 * romfs_dir. With a null romfs_dir (the boot loader: no ROM file system, no SD card) only board/
 * and dev/ are created and etc/ and fs/ are left as they are.
 * On failure writes a message to standard error and returns a negated errno.
 */
int vyr_root_folder_prepare(const char *root, const char *romfs_dir);

/*
 * What both programs do with the root folder at their start: prepares it (as above), makes it
 * the board's "/" and attaches the board's memories kept in board/ (unique id, flash image, RTC
 * backup registers).
 * On failure writes a message to standard error and returns a negative value.
 */
int vyr_root_folder_open(const char *root, const char *romfs_dir);
