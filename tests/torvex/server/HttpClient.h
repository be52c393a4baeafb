#pragma once

#include <cstdint>
#include <string>

// A free TCP port on 127.0.0.1 at the time of the call.
uint16_t freeLoopbackPort();

// Sends `request` as it stands to 127.0.0.1:`port` and reads until the server closes the connection;
// the bytes the server sent (empty when it closed without a response).
std::string exchangeHttp(uint16_t port, const std::string& request);

// A POST of `body` as HTTP/1.1 with the given extra header lines (each ending in "\r\n").
std::string postRequest(const std::string& body, const std::string& headers = "Content-Type: application/json\r\n");

// The body of a response: what follows its empty line.
std::string responseBody(const std::string& response);
