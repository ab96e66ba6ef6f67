/*
 * The board OS's file system (vyr/fs.h): the OS provides every call, and its C library the types
 * (pollevent_t in platforms/nuttx/include/os/poll.h); nothing to add here.
 */
#pragma once
