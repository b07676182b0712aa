// An image in a zip file: the zip's one file, found through its central
// directory (zip64 included), stored, deflated, bzip2 or LZMA, its sizes and
// CRC-32 checked as it is read, its two headers agreeing on its name.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "app/ImageDecoders.h"

namespace nerivo {

// A decoder of the one file in the zip open as `fd` (not taken) of
// `fileSize` bytes; null with `error` set when the zip is damaged or does not
// hold exactly one file this program can read.
std::unique_ptr<ImageDecoder> MakeZipDecoder(int fd, int64_t fileSize, std::string& error);

}  // namespace nerivo
