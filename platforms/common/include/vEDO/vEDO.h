/*
 * The message bus: plain functions on topics.
 *
 * A topic is a fixed-size record type named by its descriptor (ORB_ID(name)); it has up to
 * ORB_MULTI_MAX_INSTANCES instances, each one topic node at "/obj/<topic><instance>" that keeps
 * the latest record, or a ring of the latest o_queue records. Publishers advertise an instance
 * and publish into it; subscribers read by generation number, so each one sees every new record
 * once (of a queued topic: every record still in the ring, oldest first).
 *
 * Modules use the typed handles (Subscription.hpp, Publication.hpp ...) in their cycles; these
 * functions serve the shell tools and set-up code. Subscriptions here are descriptors of the
 * virtual file system (vyr/fs.h), one read-only open of the node each.
 *
 * Results: functions that return int give 0 (or a count / descriptor) on success and -1 with
 * errno set on failure, unless said otherwise. Not for interrupt handlers, except orb_publish
 * once the node has received its first record.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vEDO/orb_metadata.h>
#include <vEDO/vEDOTopics.hpp>

/* Most instances of one topic (0 to 9). */
#define ORB_MULTI_MAX_INSTANCES 10

/* Size of the buffer that holds a node's device path, terminator included. */
#define ORB_MAXPATH 64

/* Descriptor commands of a topic node. */
#define ORBIOCBASE 9739
#define ORBIOCUPDATED (ORBIOCBASE + 0)      /* bool* arg = a new record is there for this descriptor */
#define ORBIOCSETINTERVAL (ORBIOCBASE + 1)  /* arg = minimum interval between records, microseconds */
#define ORBIOCGADVERTISER (ORBIOCBASE + 2)  /* orb_advert_t* arg = the node */
#define ORBIOCGETINTERVAL (ORBIOCBASE + 4)  /* uint32_t* arg = the descriptor's interval */
#define ORBIOCISADVERTISED (ORBIOCBASE + 5) /* int* arg = the node has a publisher */

/* Handle of an advertised topic instance (the node). */
typedef void *orb_advert_t;

/* Creates the bus (manager and node registry). Called once during platform start-up, before
 * any module. 0 (also when already started: "already loaded"), -ENOMEM, or the registry's
 * negated errno. */
int vedo_start();

/* Prints one line per advertised topic node: name, instance, subscribers, queue length, record
 * size and path ("vedo is not running" before vedo_start). Returns 0, or -1 when not running. */
int vedo_status();

/*
 * Advertises instance 0 of the topic (sharing it with every other plain advertiser) and, when
 * data is not null, publishes it as the first record. Returns the handle, or null with errno
 * set (after a console error line).
 */
orb_advert_t orb_advertise(const struct orb_metadata *meta, const void *data);

/*
 * Like orb_advertise, but with instance not null the lowest instance that no publisher owns is
 * taken and stored there; null (errno ENOMEM) when all ORB_MULTI_MAX_INSTANCES are owned.
 */
orb_advert_t orb_advertise_multi(const struct orb_metadata *meta, const void *data, int *instance);

/* Ends the advertisement: subscribers see nothing new (and copy nothing) until the instance is
 * advertised again; the node and its records stay. 0, or -EINVAL for a null handle. */
int orb_unadvertise(orb_advert_t handle);

/*
 * Publishes one record of meta->o_size bytes. 0, or -1 with errno EFAULT (a null argument),
 * EINVAL (the handle belongs to another topic), ENOMEM (the node's first record, which
 * allocates its ring, from an interrupt handler) or EIO.
 */
int orb_publish(const struct orb_metadata *meta, orb_advert_t handle, const void *data);

/* Opens a subscription descriptor on instance 0 / the given instance, creating the node (not
 * advertised) when nobody has yet. The descriptor or -1. */
int orb_subscribe(const struct orb_metadata *meta);
int orb_subscribe_multi(const struct orb_metadata *meta, unsigned instance);

/* Closes a subscription descriptor. */
int orb_unsubscribe(int fd);

/* Copies the next record of the descriptor (or the latest again when none is new). 0, or -1 with
 * errno EIO when no record could be copied, or the read's error. */
int orb_copy(const struct orb_metadata *meta, int fd, void *buffer);

/* *updated = a record is new for the descriptor (false on failure). 0 or -1. */
int orb_check(int fd, bool *updated);

/* 0 when the instance's node exists and is advertised, else -1. */
int orb_exists(const struct orb_metadata *meta, int instance);

/* Number of instances, counted from 0, that exist one after another (orb_exists). */
int orb_group_count(const struct orb_metadata *meta);

/* Minimum interval between records of the descriptor, in milliseconds. 0 or -1. */
int orb_set_interval(int fd, unsigned interval_ms);

/* Records kept per instance of the topic; 0 for null. */
uint8_t orb_get_queue_size(const struct orb_metadata *meta);

/* Type name of a field type code of the message-format table (0x82 int8_t ... 0x8d char); null
 * for any other code. */
const char *orb_get_c_type(unsigned char short_type);
