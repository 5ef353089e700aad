#pragma once

/* Marks what the launch library exports: it is built with every other symbol
 * hidden, so that only its interface is part of its ABI. */
#define VELMOR_KESTRUN_EXPORT __attribute__((visibility("default")))
