/*
 * The board's clock (the calls: vyr/clock.h): the OS provides every call, none is inline.
 */
#pragma once
