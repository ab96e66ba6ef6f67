/*
 * Fuzzing targets of the GNSS protocol parsers: each takes one input, runs the parser over it and
 * stops the program (trap) when a contract of the parser breaks:
 * - a protocol driver's receive() gives -1 or a value of bits 0 and 1 only;
 * - the satellite record never holds more than 40 satellites;
 * - every RTCM 3 frame handed out has the length its header says and a right CRC-24Q;
 * - the parsers end on every input (the targets' clock moves on with every read).
 *
 * The u-blox, NMEA, Ashtech and Femtomes targets first let the driver set the receiver up when
 * the input's first byte is 0x01: a small stand-in answers the set-up (acknowledgements, identity,
 * port), so the input then reaches the decoding of a configured driver.
 *
 * gps_fuzz_decodes counts the messages the parsers took (a seed is useful only when it reaches
 * decoding).
 */
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string>
#include <vector>

int gps_fuzz_ubx(const uint8_t *data, size_t size);
int gps_fuzz_nmea(const uint8_t *data, size_t size);
int gps_fuzz_unicore(const uint8_t *data, size_t size);
int gps_fuzz_ashtech(const uint8_t *data, size_t size);
int gps_fuzz_erb(const uint8_t *data, size_t size);
int gps_fuzz_femtomes(const uint8_t *data, size_t size);
int gps_fuzz_mtk(const uint8_t *data, size_t size);
int gps_fuzz_rtcm3(const uint8_t *data, size_t size);

extern unsigned gps_fuzz_decodes;

/* The target of a parser's name ("ubx", "nmea", "unicore", "ashtech", "erb", "femtomes", "mtk",
 * "rtcm3"); null for another name. */
int (*gps_fuzz_target(const std::string &name))(const uint8_t *data, size_t size);

/* Starting inputs of a target: valid messages of its protocol. */
std::vector<std::vector<uint8_t>> gps_fuzz_seeds(const std::string &name);
