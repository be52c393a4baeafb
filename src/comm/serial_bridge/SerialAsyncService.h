#pragma once

#include "comm/bridge/AsyncBridgeService.h"

// The asio service of the serial bridge, one per owner io_context.
template <typename Wrapper> using SerialAsyncService = AsyncBridgeService<Wrapper>;
