/*
 * Declares the two readers Extract calls: audio goes by the file name's extension, books by the
 * format string.
 */
#pragma once

#include <cstdint>
#include <string_view>

#include "base/io.h"
#include "catalogue/media_facts.h"

namespace zelvane::mediameta {

catalogue::AudioMetadata extractAudio(const base::ReaderAt& file, std::int64_t size, std::string_view name);
catalogue::BookMetadata extractBook(const base::ReaderAt& file, std::int64_t size, std::string_view format);

}  // namespace zelvane::mediameta
