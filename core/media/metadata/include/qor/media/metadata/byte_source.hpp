#pragma once
// Random access to the bytes of a media file, or of a block already in
// memory, for the readers of media facts.
//
// The readers see only offsets and lengths; every one is checked against
// the source's length here, in 64-bit arithmetic, before anything is read,
// so a size or offset taken from a file cannot reach past its end.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

namespace qor_media::metadata {

class ByteSource {
 public:
  virtual ~ByteSource() = default;

  virtual std::uint64_t size() const = 0;

  // Fills `out` with the bytes from `offset`; false when any of them lies
  // past the end or the read fails.
  virtual bool read(std::uint64_t offset, std::span<std::uint8_t> out) = 0;

  // The bytes in place, for sources that hold them in memory.
  virtual std::optional<std::span<const std::uint8_t>> view(std::uint64_t offset,
                                                            std::uint64_t length) = 0;

  // Whether [offset, offset + length) lies inside the source.
  bool holds(std::uint64_t offset, std::uint64_t length) const {
    return offset <= size() && length <= size() - offset;
  }
};

class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::uint64_t size() const override { return bytes_.size(); }
  bool read(std::uint64_t offset, std::span<std::uint8_t> out) override;
  std::optional<std::span<const std::uint8_t>> view(std::uint64_t offset,
                                                    std::uint64_t length) override;

 private:
  std::span<const std::uint8_t> bytes_;
};

// A file read through one 8 KiB buffer; larger reads go to the file
// directly. The length is taken once, at open.
class FileSource final : public ByteSource {
 public:
  static constexpr std::size_t buffer_size = 8192;

  static std::optional<FileSource> open(const std::filesystem::path& path);

  FileSource(FileSource&& other) noexcept;
  FileSource& operator=(FileSource&&) = delete;
  FileSource(const FileSource&) = delete;
  ~FileSource() override;

  std::uint64_t size() const override { return size_; }
  bool read(std::uint64_t offset, std::span<std::uint8_t> out) override;
  std::optional<std::span<const std::uint8_t>> view(std::uint64_t, std::uint64_t) override {
    return std::nullopt;
  }

  // How many reads reached the file so far.
  std::uint64_t file_reads() const { return file_reads_; }

 private:
  FileSource(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  bool pread_all(std::uint64_t offset, std::span<std::uint8_t> out);

  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::vector<std::uint8_t> buffer_;
  std::uint64_t buffer_offset_ = 0;
  std::uint64_t file_reads_ = 0;
};

// Bytes taken out of a source: a view when the source is in memory, an own
// copy otherwise.
class Slice {
 public:
  Slice() = default;
  Slice(Slice&&) noexcept = default;  // a moved vector keeps its buffer, so the view stays valid
  Slice& operator=(Slice&&) noexcept = default;
  Slice(const Slice&) = delete;
  Slice& operator=(const Slice&) = delete;

  std::span<const std::uint8_t> bytes() const { return view_; }

  // The bytes [offset, offset + length), or nothing when they do not all
  // lie inside the source or cannot be read. Callers bound `length` first:
  // a copy is made only of bytes the source really holds.
  static std::optional<Slice> load(ByteSource& src, std::uint64_t offset, std::uint64_t length);

 private:
  std::vector<std::uint8_t> own_;
  std::span<const std::uint8_t> view_;
};

}  // namespace qor_media::metadata
