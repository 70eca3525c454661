// A small gzip body that inflates to a large run of zero bytes: the sandbox's decompression
// bomb. Its checksum is made not to match, so that no client can take it for a document.
#pragma once

#include <cstddef>
#include <string>

namespace quonserver::sandbox {

std::string gzipBomb(std::size_t inflatedBytes);

}  // namespace quonserver::sandbox
