// The scenario routines of the test program: each a small, self-contained exercise of one part
// of the library. The entry point calls none of them.
#pragma once

#include "network/system/net_dgram_io.h"

class net_transd_pool;

// Sends 100 test frames to 127.0.0.1:32740 every 10 s, forever.
void test_dgram_flood();
// Logs "OUT0=(...)" and "OUT1=(...)": the Base64 text of 16 and of 32 zero bytes.
void test_base64();
// Logs the packed sizes of the master-server message layouts.
void test_message_sizes();
// Downloads the test file from the test file server into /home/disk9; logs "START!", then
// "END!" or "ERROR END!" (or that no client was free).
void test_transfer();
// Asks the test server for the number of "ATESTTEST", stepping once a second; logs
// "ENUM = %d" (-1 when no number came).
void test_enum_string();
// Searches the local network for a server, stepping once a second; logs "NAME = %s, PORT = %d"
// with the answer ("127.0.0.1" when none came) and the fixed port 30013.
void test_ip_search();
// Fetches `path` from host:port over HTTP/1.0; logs "CODE = %d" (0 without a response) and
// "(%s)" with the body.
void test_http_get(const char *host, int port, const char *path);
// Sends command 1 to the vendle service at 127.0.0.1:40001; logs "BEFIRE RECV" and the first
// reply value as "RESP (%d)" when connected, then "DISCON!!".
void test_vendle();

// One pass of test_dgram_flood: queues the 100 frames; returns how many were accepted.
int dgram_flood_queue(net_dgram_frame_writer &writer);
// test_transfer on a given pool, from "START!" on; the pool stays as it is.
void transfer_with_pool(net_transd_pool &pool);
