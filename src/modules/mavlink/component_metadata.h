/*
 * Where a ground station finds this component's metadata: the general metadata file in the ROM
 * file system, reachable by MAVLink file transfer, which lists the other metadata files
 * (parameters, events, actuators) with their checksums.
 */
#pragma once

#include <stdint.h>

static constexpr char kComponentGeneralMetadataUri[] = "mftp://etc/extras/component_general.json.xz";

/* The checksum (crc32part from 0) of the uncompressed general metadata document; written by the
 * build. */
extern const uint32_t component_general_metadata_crc;
