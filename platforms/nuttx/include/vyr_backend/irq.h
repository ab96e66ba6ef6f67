/*
 * The board's critical section (the calls: vyr/irq.h): the OS masks interrupts on the processor
 * and provides every call, none is inline.
 */
#pragma once
