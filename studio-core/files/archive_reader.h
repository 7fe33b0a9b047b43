// One libarchive read handle, freed on every way out: the package
// extraction and the workflow bundle reader open archives through it.
#pragma once

#include <filesystem>
#include <string>

struct archive;

namespace tessarix::studio {

struct ArchiveReader {
  enum class Format { seven_zip, tar_gz, zip };

  ArchiveReader();
  ~ArchiveReader();
  ArchiveReader(const ArchiveReader&) = delete;
  ArchiveReader& operator=(const ArchiveReader&) = delete;

  // Opens `path` with the readers of one format (a ZIP through its central
  // directory); false on failure, with the reader's text in message().
  bool open(const std::filesystem::path& path, Format format);
  std::string message() const;

  struct archive* a;
};

}  // namespace tessarix::studio
