// The LAN services under the header name programs built against earlier releases include.
// Installed as network/system/net_arcade_misc.h; new code includes the service it uses.
#pragma once

#include "network/client/net_enum_string.h"
#include "network/client/net_ip_search.h"
#include "network/client/net_web_results.h"
