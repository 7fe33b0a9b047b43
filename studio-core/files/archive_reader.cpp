/*
 * Wraps libarchive for one archive: open() registers the chosen format's reader on the handle
 * before opening the file, so other formats are refused.
 */
#include "studio-core/files/archive_reader.h"

#include <archive.h>

namespace tessarix::studio {

ArchiveReader::ArchiveReader() : a(archive_read_new()) {}

ArchiveReader::~ArchiveReader() { archive_read_free(a); }

bool ArchiveReader::open(const std::filesystem::path& path, Format format) {
  switch (format) {
    case Format::seven_zip:
      archive_read_support_format_7zip(a);
      break;
    case Format::tar_gz:
      archive_read_support_filter_gzip(a);
      archive_read_support_format_tar(a);
      break;
    case Format::zip:
      archive_read_support_format_zip_seekable(a);
      break;
  }
  // Reads go in 1 MiB blocks; anything but ARCHIVE_OK, even a warning, counts as failure.
  return archive_read_open_filename(a, path.c_str(), 1 << 20) == ARCHIVE_OK;
}

std::string ArchiveReader::message() const {
  const char* m = archive_error_string(a);
  return m != nullptr ? m : "unknown error";
}

}  // namespace tessarix::studio
