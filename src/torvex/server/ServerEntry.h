#pragma once

namespace server {

// tvx-server's whole run: the command line, the start and the wait; the process's exit status.
int runServer(int argc, char** argv);

} // namespace server
