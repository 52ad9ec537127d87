// The static areas that string results point into.
#pragma once

#include <cstddef>

#include "net/address.h"
#include "util/sha256.h"

namespace scriptsock {

constexpr std::size_t RESULT_TEXT_CAPACITY = 1024;  // bytes of text, before the terminator
constexpr std::size_t DIGEST_TEXT_SIZE = SHA256_HEX_SIZE;
constexpr std::size_t TLS_INFO_CAPACITY = 127;  // bytes of text, before the terminator

extern const char EMPTY_TEXT[1];
extern char resultText[RESULT_TEXT_CAPACITY + 1];  // socReceiveString, socReceiveToken
extern char digestText[DIGEST_TEXT_SIZE];          // sha256
extern char addressText[ADDRESS_TEXT_SIZE];        // socIpAddress
extern char tlsInfoText[TLS_INFO_CAPACITY + 1];    // socTlsInfo

}  // namespace scriptsock
