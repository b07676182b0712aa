// Makes the link's 4 MiB transmit buffer fail to allocate, on request. A test
// program that wants it lists ImageBufferFault.cpp among its own sources: the
// file replaces the program's array allocation without exceptions.
#pragma once

namespace nerivo::test {

// While set, a nothrow array allocation of exactly the image buffer's size
// returns null; every other allocation goes on as usual.
extern bool gFailImageBuffer;

}  // namespace nerivo::test
