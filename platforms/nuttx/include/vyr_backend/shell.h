/*
 * The board OS's shell (vyr/shell.h): the OS's own, running the application's command table that
 * the start-up hands it (vyr/start.h); nothing to add here.
 */
#pragma once
