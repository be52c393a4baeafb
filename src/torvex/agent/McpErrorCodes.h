#pragma once

#include <cstdint>

// The JSON-RPC error codes the server answers with; every other failure is a tool result.
namespace agent {

inline constexpr int64_t kParseError = -32700;
inline constexpr int64_t kInvalidRequest = -32600;
inline constexpr int64_t kMethodNotFound = -32601;
inline constexpr int64_t kInvalidParams = -32602;
inline constexpr int64_t kInternalError = -32603;
inline constexpr int64_t kResourceNotFound = -32002;

} // namespace agent
