/*
 * The board's battery-backed SRAM (vyr/bbsram.h): the OS's driver provides the calls; nothing to
 * add here.
 */
#pragma once
