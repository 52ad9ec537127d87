// The TLS baselines: the platform's own TLS straight on a socket, as a
// program without the library would read a stream. OpenSSL on POSIX,
// Schannel on Windows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace rawtls {

// Connects to 127.0.0.1:port, completes a handshake with "localhost" (OpenSSL
// checks the chain against caPem and the name; the Schannel loop validates
// nothing: the check is a one-time cost beside a bulk read), then reads
// `total` bytes 16 KiB a call into one reused area. Seconds from the first
// read, or -1 when anything failed.
double readStream(std::uint16_t port, const std::string& caPem, std::size_t total);

}  // namespace rawtls
