/*
 * Defines the packet clock, 0 until the first frame sets it.
 */
#include "tables/clock.h"

int64_t g_packetTime = 0;
