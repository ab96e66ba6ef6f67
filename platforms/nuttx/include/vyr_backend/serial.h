/*
 * The board OS's serial ports (vyr/serial.h): its UART driver provides the devices and the
 * terminal calls; nothing to add here.
 */
#pragma once
