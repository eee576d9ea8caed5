// The EXIF orientation of a JPEG, read from its first bytes.
#pragma once

#include "base/bytes.h"

namespace zelvane::thumbnail {

// The orientation 1 to 8 of the first EXIF APP1 segment that names one
// (segments are walked until the scan starts); 1 when there is none.
int jpegEXIFOrientation(base::ByteView data);

// The orientation tag of the first image directory of TIFF data; 1 when the
// data is malformed or has no such tag.
int tiffOrientation(base::ByteView tiff);

}  // namespace zelvane::thumbnail
