/*
 * Starts the table with the system's own calls, the same ones net_socket_calls_reset restores.
 */
#include "network/system/net_socket_calls.h"

net_socket_call_table net_socket_calls = {::recv, ::recvmmsg, ::send, ::sendto};

void net_socket_calls_reset() { net_socket_calls = {::recv, ::recvmmsg, ::send, ::sendto}; }
