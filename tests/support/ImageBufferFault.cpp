#include "tests/support/ImageBufferFault.h"

#include <new>

#include "link/DuplicatorLink.h"

namespace nerivo::test {
bool gFailImageBuffer = false;
}  // namespace nerivo::test

// Any other size takes the usual allocation, so that each block is released
// by the delete[] that matches it.
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  if (nerivo::test::gFailImageBuffer && size == nerivo::kImageBufferSize) return nullptr;
  try {
    return ::operator new[](size);
  } catch (...) {
    return nullptr;
  }
}
