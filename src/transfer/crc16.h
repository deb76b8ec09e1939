#pragma once

#include <cstdint>

// CRC-16/XMODEM (polynomial 0x1021, initial value 0, no reflection, no final XOR): the
// checksum that closes every 1024-byte block of the transfer. A length below 1 gives 0
// and the buffer is not read.
uint16_t crc16_ccitt(const char *buf, int len);
