/*
 * Field-by-field printing of topic records on the console, driven by the message-format table
 * (vEDO::MessageFormatReader). Used by the listener command and by drivers' status output.
 *
 * One line per field, "    <name>: <value>", arrays as "[a, b, ...]", char arrays quoted;
 * fill fields are skipped; nested records are printed after a "  <name> (<format>):" line.
 * Some fields get a readable form added: the age of "timestamp", "timestamp_sample" relative
 * to it, the bits of "*flags*" fields, the decoded bus of "*device_id*" fields and the Euler
 * angles of quaternions named "q" or "q_*".
 *
 * Output goes to the calling task's standard output (vyr_log_raw). Stack use: a 128-byte
 * buffer and a reader per nesting level. Task context only.
 */
#pragma once

#include <vEDO/orb_metadata.h>
#include <vEDO/topics/input_rc.h>
#include <vEDO/topics/sensor_gps.h>

/* Prints the record data of topic meta, headed by " <topic name>" when print_topic_name.
 * 0, or -ENOENT (no format for the topic, or a nested format that is no topic) or -EINVAL
 * (a field of unknown type; printing stops there), after an error line. */
int orb_print_message_internal(const struct orb_metadata *meta, const void *data, bool print_topic_name);

/* Prints a record with its topic name, after checking that meta describes a record of this
 * size ("unexpected message size for %s: %zu != %i" otherwise, and nothing printed). */
void print_message(const struct orb_metadata *meta, const input_rc_s &message);
void print_message(const struct orb_metadata *meta, const sensor_gps_s &message);
