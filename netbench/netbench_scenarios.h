// The scenario routines of the test program: each a small, self-contained exercise of one part
// of the library. The entry point calls none of them.
#pragma once

#include "network/system/net_dgram_io.h"

// Sends 100 test frames to 127.0.0.1:32740 every 10 s, forever.
void test_dgram_flood();
// Logs "OUT0=(...)" and "OUT1=(...)": the Base64 text of 16 and of 32 zero bytes.
void test_base64();
// Logs the packed sizes of the master-server message layouts.
void test_message_sizes();

// One pass of test_dgram_flood: queues the 100 frames; returns how many were accepted.
int dgram_flood_queue(net_dgram_frame_writer &writer);
