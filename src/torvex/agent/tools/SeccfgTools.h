#pragma once

namespace agent {

class McpServer;

// Registers the security-configuration tools in catalogue order: seccfg_schema, seccfg_peripherals,
// generate_seccfg, verify_seccfg and explain_seccfg. None touches a device, a key or a file it is not
// given; each call builds its own generator and configurations.
void addSeccfgTools(McpServer& server);

} // namespace agent
