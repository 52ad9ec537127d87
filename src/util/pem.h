// PEM text to DER: the certificates a script hands over as trust anchors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace scriptsock {

// Every "CERTIFICATE" block of `text`, decoded, in order; text outside the
// blocks is ignored, as PEM allows. Empty when there is no block, or when any
// block is not whole or not strict base64 (bad characters, wrong padding, a
// missing END line): half a trust list is not what the caller meant.
std::vector<std::vector<std::uint8_t>> certificatesFromPem(const char* text, std::size_t size);

}  // namespace scriptsock
