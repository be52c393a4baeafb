#pragma once

// The one list of line speeds that serial adapters checking rates accept: the classic rates from 50 to
// 230400 (14400 included, although Linux has no such speed) and the higher standard Linux rates up to
// 921600.
bool isAcceptedBaudRate(unsigned int bitsPerSecond);
