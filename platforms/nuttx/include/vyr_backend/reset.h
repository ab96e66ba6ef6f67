/*
 * The board's processor reset (vyr/reset.h): the OS provides it; nothing to add here.
 */
#pragma once
