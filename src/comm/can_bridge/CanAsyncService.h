#pragma once

#include "comm/bridge/AsyncBridgeService.h"

// The asio service of the CAN bridge, one per owner io_context.
template <typename Wrapper> using CanAsyncService = AsyncBridgeService<Wrapper>;
