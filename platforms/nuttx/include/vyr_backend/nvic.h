/*
 * The board's interrupt vectors (vyr/nvic.h): the OS hands them out and provides every call;
 * nothing to add here.
 */
#pragma once
