// The IPv4 routing table printer that route and netstat -r share.
#pragma once

void show_ipv4_routes(bool numeric, bool extended);
