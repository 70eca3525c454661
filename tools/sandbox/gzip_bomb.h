// SPDX-License-Identifier: Apache-2.0
// A small, well-formed gzip body that inflates to a large run of zero bytes: the sandbox's
// decompression bomb. Only a client that bounds what it inflates refuses it.
#pragma once

#include <cstddef>
#include <string>

namespace quonserver::sandbox {

std::string gzipBomb(std::size_t inflatedBytes);

}  // namespace quonserver::sandbox
