/*
 * The host's battery-backed SRAM (the driver: vyr/bbsram.h).
 *
 * The host model keeps the whole RAM in a file of the root folder's board/ folder,
 * VYR_BBSRAM_IMAGE_PATH, mapped into memory and shared with the file: whatever is written reaches
 * the file at once and survives the end of the process, as the RAM survives a reset. lastwrite is
 * the host's time of day. vyr_bbsram_initialize maps the image of the current root folder
 * (creating board/ and the image when missing); a second call first removes the devices of the
 * first one. A RAM image shorter than VYR_BBSRAM_SIZE (a cut file) is padded with zeros first, so
 * the files it cut fail their check.
 */
#pragma once

/* The RAM's image in the root folder. */
#define VYR_BBSRAM_IMAGE_PATH "/board/bbsram.bin"

/* Removes all devices and unmaps the image (tests; a new initialize maps it again). */
void vyr_bbsram_detach(void);
