#include "nuv_package/memory_profile.hpp"

#include <capnp/message.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <kj/debug.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>
#include <span>
#include <utility>

#include "nuv_package/file_output.hpp"
#include "nuv_package/memory_profile_internal.hpp"
#include "nuv_package/schema/memory_profile.capnp.h"
#include "platform/error.hpp"
#include "platform/large_lists.hpp"
#include "platform/temporary_directory.hpp"

namespace nuv_package::memory_profile {

namespace schema = memory_profile_capnp;

// The profile is written without building the message: a profile of millions of regions would
// otherwise be held twice, once as tiles and once as a message. The bytes are still exactly those
// of the message capnp::MallocMessageBuilder (default first segment, growing heuristically) builds
// by setting the fields in schema order, tile by tile and region by region, and writeMessage
// writes. So the builder's placement is replayed here from sizes alone:
//
// - Segment 0 has 1024 words; each later segment has the larger of what the allocation needs and
//   the words of all segments so far (the builder's growth), at most 2^29 - 1 words.
// - The root pointer takes word 0 of segment 0, the root struct the words after it.
// - An object goes into the segment of the pointer that points at it when it fits there (the
//   segment's used words only grow). Otherwise it goes, after a one-word landing pad, into the
//   newest segment when it fits, else into a new segment; the pointer becomes a far pointer to
//   the pad, and the pad points at the object right after it.
// - Objects in allocation order: the root struct, the tile list (a tag word, then two words per
//   tile); then for each tile its region list (a tag word, then seven words per region), and for
//   each region its category text, then its name text (the bytes, a NUL, zeros to a whole word).
//
// The file is the segment table (the segment count less one, each segment's used words, as
// 32-bit numbers, padded to a whole word), then each segment's used words.
//
// The segment table in front depends on every tile, so each tile is made and placed once, and a
// segment's words are handed on once no later tile can change them. The table and the resident
// segments (those made before the first region list: they hold the tile list, whose pointers are
// set as each tile's regions are placed, and may take a later tile's small objects) come first,
// then the words handed on. Into a regular file those go straight to their place after the front,
// once its size is settled from the first tiles: the table's size changes only every second
// segment, that is every fourfold growth of the words, so a fair share of the tiles tells it but
// for a rest quite unlike them (until then, and at most 256 MB, the words are held); into
// anything else they wait in an unnamed scratch file (in TMPDIR, so nothing is left behind
// whatever happens). Only the newest segment and the segment of a tile's own region list grow
// while that tile is placed; every older segment is complete.

namespace {

using nuv_platform::IoError;
using Word = std::uint64_t;
static_assert(std::endian::native == std::endian::little, "words are written as they lie");

constexpr std::uint64_t kFirstSegmentWords = capnp::SUGGESTED_FIRST_SEGMENT_WORDS;
constexpr std::uint64_t kMaxSegmentWords = (std::uint64_t{1} << capnp::SEGMENT_WORD_COUNT_BITS) - 1;

// The schema's section sizes, and the places of the fields written by hand below.
using RegionLayout = schema::MemoryRegion::_capnpPrivate;
using TileLayout = schema::TileMemory::_capnpPrivate;
using RootLayout = schema::MemoryProfile::_capnpPrivate;
static_assert(RegionLayout::dataWordSize == 5 && RegionLayout::pointerCount == 2);
static_assert(TileLayout::dataWordSize == 1 && TileLayout::pointerCount == 1);
static_assert(RootLayout::dataWordSize == 2 && RootLayout::pointerCount == 1);
constexpr std::uint64_t kRegionWords = RegionLayout::dataWordSize + RegionLayout::pointerCount;
constexpr std::uint64_t kTileWords = TileLayout::dataWordSize + TileLayout::pointerCount;
constexpr std::uint64_t kRootWords = RootLayout::dataWordSize + RootLayout::pointerCount;

// Pointer words: the kind in bits 0-1, the signed offset in words from the end of the pointer in
// bits 2-31, the kind's own fields in the upper half.
constexpr Word kListKind = 1;
constexpr Word kFarKind = 2;
constexpr Word kByteElements = 2;
constexpr Word kCompositeElements = 7;

Word with_offset(Word pointer, std::int64_t offset) {
  return pointer | (Word{static_cast<std::uint32_t>(offset << 2)});
}
Word struct_pointer(std::uint16_t data_words, std::uint16_t pointers) {
  return Word{data_words} << 32 | Word{pointers} << 48;
}
Word text_pointer(std::size_t bytes) {
  return kListKind | (kByteElements | Word{bytes} << 3) << 32;
}
Word composite_list_pointer(std::uint64_t words) {
  return kListKind | (kCompositeElements | words << 3) << 32;
}
// The word before a composite list's elements: their count in the offset field and their size.
Word composite_tag(std::uint64_t elements, std::uint16_t data_words, std::uint16_t pointers) {
  return with_offset(struct_pointer(data_words, pointers), static_cast<std::int64_t>(elements));
}
Word far_pointer(std::uint64_t pad, std::uint32_t segment) {
  return kFarKind | pad << 3 | Word{segment} << 32;
}

std::uint64_t text_words(std::size_t bytes) {
  return (std::uint64_t{bytes} + 1 + 7) / 8;
}

// Where an allocation landed: `start` is its first word, the landing pad when `far`, and
// `object` the object's first word.
struct Place {
  std::uint32_t segment = 0;
  std::uint64_t start = 0;
  std::uint64_t object = 0;
  bool far = false;
};

// A pointer's word.
struct Ref {
  std::uint32_t segment = 0;
  std::uint64_t word = 0;
};

// The builder's segments, replayed from sizes.
class Arena {
 public:
  std::span<const std::uint64_t> used() const { return used_; }

  // The root pointer's word, the first of a new segment 0.
  Place root() {
    add_segment(1);
    used_[0] = 1;
    return {0, 0, 0, false};
  }

  // How many segments there would be after `words` more words, taken in order, ignoring landing
  // pads and the room an object too large for the newest segment leaves there.
  std::uint64_t segments_after(std::uint64_t words) const {
    std::uint64_t count = capacity_.size();
    std::uint64_t room = capacity_.back() - used_.back();
    std::uint64_t allocated = allocated_;
    std::uint64_t next = next_size_;
    while (words > room) {
      words -= room;
      room = next;
      allocated += next;
      next = std::min(allocated, kMaxSegmentWords);
      ++count;
    }
    return count;
  }

  // Room for `words` for an object pointed at from segment `home`.
  Place allocate(std::uint32_t home, std::uint64_t words) {
    if (fits(home, words)) return take(home, words, false);
    if (fits(newest_, words + 1)) return take(newest_, words + 1, true);
    return take(add_segment(words + 1), words + 1, true);
  }

  bool fits(std::uint32_t segment, std::uint64_t words) const { return room(segment) >= words; }
  std::uint64_t room(std::uint32_t segment) const { return capacity_[segment] - used_[segment]; }

 private:
  Place take(std::uint32_t segment, std::uint64_t words, bool far) {
    const std::uint64_t start = used_[segment];
    used_[segment] += words;
    return {segment, start, far ? start + 1 : start, far};
  }
  std::uint32_t add_segment(std::uint64_t minimum) {
    KJ_REQUIRE(minimum <= kMaxSegmentWords,
               "MallocMessageBuilder asked to allocate segment above maximum serializable size.");
    const std::uint64_t size = std::max(minimum, next_size_);
    allocated_ += size;
    next_size_ = std::min(allocated_, kMaxSegmentWords);
    capacity_.push_back(size);
    used_.push_back(0);
    newest_ = static_cast<std::uint32_t>(capacity_.size() - 1);
    return newest_;
  }

  std::vector<std::uint64_t> capacity_;
  std::vector<std::uint64_t> used_;
  std::uint32_t newest_ = 0;
  std::uint64_t next_size_ = kFirstSegmentWords;
  std::uint64_t allocated_ = 0;
};

// The placement of the whole profile, with the words of the segments not yet handed on.
class Placement {
 public:
  std::span<const std::uint64_t> used() const { return arena_.used(); }
  std::uint32_t resident() const { return resident_; }
  const Arena& arena() const { return arena_; }
  std::span<const Word> words(std::uint32_t segment) const { return words_[segment]; }
  // The words a later tile's objects may still take in the resident segments: only the tile
  // list's segment takes any once there are segments after the resident ones.
  std::uint64_t resident_room() const { return arena_.room(tiles_.segment); }

  // The root and the tile list.
  void begin(const TileStream& profile) {
    const Place root_pointer = arena_.root();
    const Place root = arena_.allocate(root_pointer.segment, kRootWords);
    tiles_ = arena_.allocate(root.segment, 1 + kTileWords * detail::list_size(profile.tile_count));
    resident_ = static_cast<std::uint32_t>(arena_.used().size());
    words_.resize(resident_);
    base_.resize(resident_);
    reserve(root_pointer, 1);
    reserve(root, kRootWords);
    reserve(tiles_, 1 + kTileWords * profile.tile_count);
    point({0, 0}, root, struct_pointer(RootLayout::dataWordSize, RootLayout::pointerCount));
    Word* data = at(root.segment, root.object);
    data[0] = Word{kMemoryProfileSchemaVersion} | Word{profile.memory_base} << 32;
    data[1] = profile.memory_size;
    point({root.segment, root.object + RootLayout::dataWordSize}, tiles_,
          composite_list_pointer(kTileWords * profile.tile_count));
    *at(tiles_.segment, tiles_.object) =
        composite_tag(profile.tile_count, TileLayout::dataWordSize, TileLayout::pointerCount);
  }

  void add_tile(std::size_t index, const TileMemory& tile) {
    const std::uint64_t entry = tiles_.object + 1 + kTileWords * index;
    *at(tiles_.segment, entry) = Word{tile.logical_tile} | Word{tile.physical_tile} << 32;
    const std::uint64_t count = detail::list_size(tile.regions.size());
    const Place list = arena_.allocate(tiles_.segment, 1 + kRegionWords * count);
    reserve(list, 1 + kRegionWords * count);
    point({tiles_.segment, entry + TileLayout::dataWordSize}, list,
          composite_list_pointer(kRegionWords * count));
    *at(list.segment, list.object) =
        composite_tag(count, RegionLayout::dataWordSize, RegionLayout::pointerCount);
    // The texts follow the list, each where the builder puts it: in the list's segment while
    // they fit there. As a rule all of a tile's do, and are laid out in one go.
    std::uint64_t text_total = 0;
    for (const MemoryRegion& region : tile.regions) {
      text_total += text_words(checked_text(region.category).size()) +
                    text_words(checked_text(region.name).size());
    }
    std::optional<std::uint64_t> text = std::nullopt;
    if (arena_.fits(list.segment, text_total)) {
      const Place texts = arena_.allocate(list.segment, text_total);
      reserve(texts, text_total);
      text = texts.object;
    }
    for (std::uint64_t i = 0; i < count; ++i) {
      const MemoryRegion& region = tile.regions[i];
      const std::uint64_t first = list.object + 1 + kRegionWords * i;
      Word* data = at(list.segment, first);
      data[0] = Word{region.address} | Word{region.size} << 32;
      // Tensor 0 is a real tensor: only has_tensor tells it apart from a region without one.
      data[1] = region.tensor.has_value() ? 1 : 0;
      data[2] = region.tensor.value_or(0);
      data[3] = region.live_from;
      data[4] = region.live_until;
      const Ref category{list.segment, first + RegionLayout::dataWordSize};
      const Ref name{list.segment, first + RegionLayout::dataWordSize + 1};
      if (text) {
        *text = put_text(category, *text, region.category);
        *text = put_text(name, *text, region.name);
      } else {
        add_text(category, region.category);
        add_text(name, region.name);
      }
    }
  }

  // Hands the words of every segment after the resident ones that no later tile can change to
  // `write`, in file order, and forgets them; false when `write` fails. The newest segment's
  // words so far go too: it only grows at its end.
  template <class Write>
  bool hand_on(Write&& write) {
    const auto segments = static_cast<std::uint32_t>(arena_.used().size());
    for (next_ = std::max(next_, resident_); next_ < segments; ++next_) {
      std::vector<Word>& pending = words_[next_];
      if (!write(std::span<const Word>(pending))) return false;
      base_[next_] += pending.size();
      pending.clear();
      if (next_ + 1 == segments) break;
      pending = {};
    }
    return true;
  }

 private:
  Word* at(std::uint32_t segment, std::uint64_t word) {
    return words_[segment].data() + (word - base_[segment]);
  }

  // Room for an object of `words` words (and its landing pad) in its segment's words, zeroed.
  // Words are handed on in order and never come back: an allocation always follows the words
  // kept so far.
  void reserve(const Place& place, std::uint64_t words) {
    if (place.segment >= words_.size()) {
      words_.resize(place.segment + 1);
      base_.resize(place.segment + 1);
    }
    std::vector<Word>& pending = words_[place.segment];
    pending.resize(pending.size() + (place.object - place.start) + words, 0);
  }

  // Sets the pointer at `ref` to the object at `place`; `pointer` is its word with offset 0.
  void point(Ref ref, const Place& place, Word pointer) {
    Word* word = at(ref.segment, ref.word);
    if (!place.far) {
      *word = with_offset(pointer, static_cast<std::int64_t>(place.object - ref.word - 1));
      return;
    }
    *word = far_pointer(place.start, place.segment);
    *at(place.segment, place.start) = pointer;
  }

  static const std::string& checked_text(const std::string& text) {
    KJ_REQUIRE(text.size() <= capnp::MAX_TEXT_SIZE, "text blob too big");
    return text;
  }

  // Puts `text` at word `object` of the segment of `ref`, its room taken and zeroed already;
  // the word after it.
  std::uint64_t put_text(Ref ref, std::uint64_t object, const std::string& text) {
    *at(ref.segment, ref.word) = with_offset(text_pointer(text.size() + 1),
                                             static_cast<std::int64_t>(object - ref.word - 1));
    std::memcpy(at(ref.segment, object), text.data(), text.size());
    return object + text_words(text.size());
  }

  void add_text(Ref ref, const std::string& text) {
    const std::uint64_t words = text_words(checked_text(text).size());
    const Place place = arena_.allocate(ref.segment, words);
    reserve(place, words);
    point(ref, place, text_pointer(text.size() + 1));
    std::memcpy(at(place.segment, place.object), text.data(), text.size());
  }

  Arena arena_;
  Place tiles_;
  std::uint32_t resident_ = 0;
  std::vector<std::vector<Word>> words_;  // per segment, from base_
  std::vector<std::uint64_t> base_;
  std::uint32_t next_ = 0;  // the first segment not yet handed on whole
};

template <class T>
std::span<const std::uint8_t> bytes_of(std::span<const T> values) {
  return {reinterpret_cast<const std::uint8_t*>(values.data()), values.size_bytes()};
}

// The segment table for segments of `used` words.
std::vector<std::uint32_t> segment_table(std::span<const std::uint64_t> used) {
  std::vector<std::uint32_t> table;
  table.reserve(used.size() + 2);
  table.push_back(static_cast<std::uint32_t>(used.size() - 1));
  for (const std::uint64_t words : used) table.push_back(static_cast<std::uint32_t>(words));
  if (table.size() % 2 != 0) table.push_back(0);
  return table;
}

std::uint64_t table_bytes(std::uint64_t segments) {
  return 4 * (segments + 1 + (segments + 1) % 2);
}

// The bytes before the first segment that is not resident.
std::uint64_t front_bytes(const Placement& placement, std::uint64_t segments) {
  std::uint64_t words = 0;
  for (std::uint32_t segment = 0; segment < placement.resident(); ++segment) {
    words += placement.used()[segment];
  }
  return table_bytes(segments) + 8 * words;
}

// The words past the resident segments once each tile so far was placed.
std::uint64_t words_behind(const Placement& placement) {
  const std::span<const std::uint64_t> used = placement.used();
  std::uint64_t behind = 0;
  for (std::uint32_t segment = placement.resident(); segment < used.size(); ++segment) {
    behind += used[segment];
  }
  return behind;
}

// How far the rest of the tiles may stray from those placed so far before the front is settled
// early: their mean may lie this many times below the lower of two means (of every tile placed,
// and of the latest half of them) or as many times above the higher. The two means part where
// the first tiles are unlike the others, and the band widens with them.
constexpr double kSpread = 1.25;
// Fewer tiles than this share of them say too little about the rest: a few dozen heavy tiles in
// front are not the profile.
constexpr std::size_t kSampleShare = 16;

// The front's size, once it can be told from the tiles placed so far (`behind`, the words past
// the resident segments after each) of `tile_count`; none while the rest may still change it.
// With `must` (the words held are all that may be), the likeliest size: the rest like the
// latest half of the tiles placed.
std::optional<std::uint64_t> settled_front(const Placement& placement,
                                           std::span<const std::uint64_t> behind,
                                           std::size_t tile_count, bool must) {
  const std::size_t placed = behind.size();
  const std::size_t half = placed / 2;
  const auto total = static_cast<double>(behind.back());
  const double every_mean = total / static_cast<double>(placed);
  const double latest_mean = (total - static_cast<double>(half == 0 ? 0 : behind[half - 1])) /
                             static_cast<double>(placed - half);
  const auto rest = static_cast<double>(tile_count - placed);
  const auto front_for = [&](double words) {
    return front_bytes(placement,
                       placement.arena().segments_after(static_cast<std::uint64_t>(words)));
  };
  // A later tile's list that fits in the tile list's segment makes the front longer, so while
  // there is room there nothing is settled early.
  if (placement.resident_room() == 0 && placed * kSampleShare >= tile_count) {
    const std::uint64_t low = front_for(rest * std::min(every_mean, latest_mean) / kSpread);
    const std::uint64_t high = front_for(rest * std::max(every_mean, latest_mean) * kSpread);
    if (low == high) return low;
  }
  if (must) return front_for(rest * latest_mean);
  return std::nullopt;
}

// A failure to write is reported as every failed write of a message is.
std::unexpected<PackageError> write_failure(int error_number, const std::string& what) {
  const IoError error = IoError::from_errno(error_number, fmt::format("cannot write {}", what));
  return std::unexpected(PackageError::capnp(CapnpError{"failed", error.message()}));
}

// Reads all of `bytes` from `offset` of `fd`.
std::expected<void, PackageError> read_at(int fd, std::span<std::uint8_t> bytes, off_t offset,
                                          const std::filesystem::path& shown) {
  while (!bytes.empty()) {
    const ssize_t got = ::pread(fd, bytes.data(), bytes.size(), offset);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      return std::unexpected(PackageError::io(IoError::from_errno(
          got < 0 ? errno : EIO, fmt::format("cannot read back {}", shown.string()))));
    }
    bytes = bytes.subspan(static_cast<std::size_t>(got));
    offset += got;
  }
  return {};
}

constexpr std::string_view kScratchName = "memory profile scratch file";

// The words after the resident segments, gathered in large writes into a file without a name
// (unnamed, or unlinked as soon as it is made) that closes, and so vanishes, with this object.
class Scratch {
 public:
  Scratch() = default;
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ~Scratch() {
    if (fd_ >= 0) ::close(fd_);
  }

  std::expected<void, PackageError> append(std::span<const std::uint8_t> bytes) {
    if (buffer_.size() + bytes.size() > kBufferBytes) {
      if (auto flushed = flush(); !flushed) return flushed;
    }
    if (bytes.size() >= kBufferBytes) return write(bytes);
    buffer_.reserve(kBufferBytes);
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    return {};
  }

  // Puts what is held into the file, making the file first if need be: called before anything
  // goes out, so that a scratch file that cannot be made leaves the output untouched rather
  // than cut short.
  std::expected<void, PackageError> flush() {
    auto written = write(buffer_);
    buffer_.clear();
    return written;
  }

  // Copies everything appended to `fd` after what it holds: in the kernel, and within one file
  // system without passing through user memory; to a pipe, a device or another file system
  // through sendfile; to a file open for appending, which neither takes, through a buffer.
  std::expected<void, PackageError> copy_to(int fd, const std::filesystem::path& shown) {
    if (auto flushed = flush(); !flushed) return flushed;
    enum class Way { WithinFileSystem, Sendfile, Buffer } way = Way::WithinFileSystem;
    off_t offset = 0;
    while (offset < size_) {
      const auto rest = static_cast<std::size_t>(size_ - offset);
      if (way == Way::Buffer) {
        buffer_.resize(std::min(rest, kBufferBytes));
        if (auto read = read_at(fd_, buffer_, offset, kScratchName); !read) return read;
        if (auto written = detail::write_message_bytes(fd, buffer_, shown); !written) {
          return written;
        }
        offset += static_cast<off_t>(buffer_.size());
        continue;
      }
      const ssize_t copied = way == Way::WithinFileSystem
                                 ? ::copy_file_range(fd_, &offset, fd, nullptr, rest, 0)
                                 : ::sendfile(fd, fd_, &offset, rest);
      if (copied > 0 || (copied < 0 && errno == EINTR)) continue;
      // An appending file is EBADF to the one and EINVAL to the other.
      if (copied < 0 && way == Way::WithinFileSystem &&
          (errno == EXDEV || errno == EINVAL || errno == EOPNOTSUPP || errno == ENOSYS ||
           errno == EBADF)) {
        way = Way::Sendfile;
        continue;
      }
      if (copied < 0 && way == Way::Sendfile && errno == EINVAL) {
        way = Way::Buffer;
        continue;
      }
      return write_failure(copied < 0 ? errno : EIO, shown.string());
    }
    buffer_.clear();
    return {};
  }

 private:
  // Large enough that the file takes few system calls, small beside the profile's tiles.
  static constexpr std::size_t kBufferBytes = std::size_t{4} << 20;

  std::expected<void, PackageError> create() {
    auto file = detail::create_new_file(nuv_platform::temporary_directory(),
                                        "nuv-memory-profile-scratch", 0600);
    // A named file is as good once it has no name: it goes with its last descriptor.
    int error = file ? 0 : file.error();
    if (file && file->name && ::unlink(file->name->c_str()) != 0) error = errno;
    if (error != 0) {
      return std::unexpected(PackageError::io(
          IoError::from_errno(error, fmt::format("cannot create {}", kScratchName))));
    }
    fd_ = file->file.release();
    return {};
  }

  std::expected<void, PackageError> write(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return {};
    if (fd_ < 0) {
      if (auto created = create(); !created) return created;
    }
    if (auto written = detail::write_message_bytes(fd_, bytes, kScratchName); !written) {
      return written;
    }
    size_ += static_cast<off_t>(bytes.size());
    return {};
  }

  int fd_ = -1;
  off_t size_ = 0;
  std::vector<std::uint8_t> buffer_;
};

// Writes all of `bytes` at `offset` of `fd`.
std::expected<void, PackageError> write_at(int fd, std::span<const std::uint8_t> bytes,
                                           off_t offset, const std::filesystem::path& shown) {
  while (!bytes.empty()) {
    const ssize_t written = ::pwrite(fd, bytes.data(), bytes.size(), offset);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return write_failure(written < 0 ? errno : EIO, shown.string());
    bytes = bytes.subspan(static_cast<std::size_t>(written));
    offset += written;
  }
  return {};
}

// The words after the resident segments written straight to their place in a regular file, so
// that they are written once. Their place follows the table and the resident segments, whose
// size is known only once every tile is placed: the words of the first tiles are held until the
// rest can no longer change it (or, at the most the limits let be held, the rest is likeliest to
// leave it), and when it was wrong after all the words move to where they belong.
class InPlaceTail {
 public:
  InPlaceTail(int fd, off_t start, const std::filesystem::path& shown,
              const internal::TailLimits& limits, internal::TailStats& stats)
      : fd_(fd), start_(start), shown_(shown), limits_(limits), stats_(stats) {}

  bool placed() const { return offset_ >= 0; }
  std::size_t held() const { return buffer_.size(); }
  // Where the words written so far end.
  off_t end() const { return offset_ + size_; }
  // The words go `front` bytes after the start of the file.
  void place(std::uint64_t front) {
    offset_ = oldest_ = sent_ = unsent_ = start_ + static_cast<off_t>(front);
  }

  // Once placed, words go straight from the caller to the file: a tile's words are a megabyte
  // or so, and copying gigabytes into a buffer first costs more than the system calls it saves.
  std::expected<void, PackageError> append(std::span<const std::uint8_t> bytes) {
    if (!placed()) {
      if (buffer_.empty()) {
        // Taken once, on large pages: tens of megabytes grown bit by bit would be taken and
        // touched about twice, a page fault per small page. Only what is held is touched.
        buffer_.reserve(limits_.hold_at_most_bytes + limits_.hold_at_most_bytes / 4);
        nuv_platform::advise_large_pages(buffer_.data(), buffer_.capacity());
      }
      buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
      stats_.held_peak_bytes = std::max<std::uint64_t>(stats_.held_peak_bytes, buffer_.size());
      return {};
    }
    if (auto flushed = flush(); !flushed) return flushed;
    return put(bytes);
  }

  // Writes the rest, `front` bytes after the start of the file, moving what is written already
  // when that is not where it went.
  std::expected<void, PackageError> finish(std::uint64_t front) {
    const off_t wanted = start_ + static_cast<off_t>(front);
    if (!placed()) place(front);
    if (auto flushed = flush(); !flushed) return flushed;
    if (offset_ == wanted) return {};
    return move_to(wanted);
  }

 private:
  // How many bytes are written before they are sent on to the disk: what the final flush waits
  // for is the last three batches, so they are small beside the file.
  static constexpr off_t kWriteBehindBytes = off_t{8} << 20;

  std::expected<void, PackageError> flush() {
    auto written = put(buffer_);
    buffer_.clear();
    buffer_.shrink_to_fit();
    return written;
  }

  std::expected<void, PackageError> put(std::span<const std::uint8_t> bytes) {
    if (auto written = write_at(fd_, bytes, offset_ + size_, shown_); !written) return written;
    size_ += static_cast<off_t>(bytes.size());
    if (write_behind_ && offset_ + size_ - unsent_ >= kWriteBehindBytes) return write_behind();
    return {};
  }

  // Left to the kernel, a file of gigabytes stays dirty in the page cache until the final flush,
  // which then waits for all of it, and taking fresh pages for all of it costs more than the
  // copy into them. So each batch is sent to the disk once written, and the batch two before
  // it, on the disk by then as a rule, is waited for and dropped from the cache. Where the file
  // system cannot, the final flush does it all.
  std::expected<void, PackageError> write_behind() {
    const off_t end = offset_ + size_;
    auto sent = sync_range(unsent_, end, SYNC_FILE_RANGE_WRITE);
    if (sent && *sent && oldest_ < sent_) {
      sent = sync_range(
          oldest_, sent_,
          SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
      if (sent && *sent) (void)::posix_fadvise(fd_, oldest_, sent_ - oldest_, POSIX_FADV_DONTNEED);
    }
    if (!sent) return std::unexpected(std::move(sent.error()));
    write_behind_ = *sent;
    oldest_ = sent_;
    sent_ = unsent_;
    unsent_ = end;
    return {};
  }

  // Syncs [from, to) as `flags` say; false when the file system cannot.
  std::expected<bool, PackageError> sync_range(off_t from, off_t to, unsigned flags) {
    if (::sync_file_range(fd_, from, to - from, flags) == 0) return true;
    if (errno == EINVAL || errno == ESPIPE || errno == ENOSYS || errno == EOPNOTSUPP) return false;
    // A failure waited for here is not reported again by the final flush.
    return write_failure(errno, shown_.string());
  }

  // Moves the words to `wanted` chunk by chunk, starting at the end that moves away from the
  // other, so that no chunk overwrites one not yet moved, and cuts off what is left behind.
  std::expected<void, PackageError> move_to(off_t wanted) {
    std::vector<std::uint8_t> chunk(std::min<off_t>(size_, kMoveBytes));
    const bool down = wanted < offset_;
    for (off_t moved = 0; moved < size_;) {
      const auto bytes = static_cast<std::size_t>(std::min<off_t>(size_ - moved, kMoveBytes));
      const off_t at = down ? moved : size_ - moved - static_cast<off_t>(bytes);
      const std::span<std::uint8_t> part(chunk.data(), bytes);
      if (auto read = read_at(fd_, part, offset_ + at, shown_); !read) return read;
      if (auto written = write_at(fd_, part, wanted + at, shown_); !written) return written;
      moved += static_cast<off_t>(bytes);
    }
    stats_.moved_bytes += static_cast<std::uint64_t>(size_);
    offset_ = wanted;
    if (down && ::ftruncate(fd_, offset_ + size_) != 0) {
      return write_failure(errno, shown_.string());
    }
    return {};
  }

  static constexpr off_t kMoveBytes = off_t{8} << 20;

  int fd_;
  off_t start_;
  const std::filesystem::path& shown_;
  const internal::TailLimits& limits_;
  internal::TailStats& stats_;
  off_t offset_ = -1;
  off_t size_ = 0;
  std::vector<std::uint8_t> buffer_;
  bool write_behind_ = true;
  // The batches on their way to the disk are [oldest_, sent_) and [sent_, unsent_).
  off_t oldest_ = 0;
  off_t sent_ = 0;
  off_t unsent_ = 0;  // the start of the bytes written since
};

// Places every tile once, handing the words past the resident segments to `tail`; `placed(i)`
// runs after tile i.
template <class Tail, class Placed>
std::expected<void, PackageError> place_tiles(const TileStream& profile, Placement& placement,
                                              Tail& tail, Placed&& placed) {
  std::expected<void, PackageError> spilled;
  const auto spill = [&](std::span<const Word> words) {
    spilled = tail.append(bytes_of(words));
    return spilled.has_value();
  };
  return detail::capnp_boundary([&]() -> std::expected<void, PackageError> {
    placement.begin(profile);
    for (std::size_t i = 0; i < profile.tile_count; ++i) {
      placement.add_tile(i, profile.tile(i));
      if (!placement.hand_on(spill)) return spilled;
      placed(i);
    }
    return {};
  });
}

// The table and the resident segments.
std::vector<std::uint8_t> front_of(const Placement& placement) {
  const std::vector<std::uint32_t> table = segment_table(placement.used());
  std::vector<std::uint8_t> front;
  const auto add = [&](std::span<const std::uint8_t> bytes) {
    front.insert(front.end(), bytes.begin(), bytes.end());
  };
  add(bytes_of(std::span(table)));
  for (std::uint32_t segment = 0; segment < placement.resident(); ++segment) {
    add(bytes_of(placement.words(segment)));
  }
  return front;
}

// Into a regular file from `start`: the words past the resident segments at their (predicted)
// place, then the table and the resident segments before them.
std::expected<void, PackageError> write_in_place(const TileStream& profile, int fd, off_t start,
                                                 const std::filesystem::path& shown,
                                                 const internal::TailLimits& limits,
                                                 internal::TailStats& stats) {
  Placement placement;
  InPlaceTail tail(fd, start, shown, limits, stats);
  std::vector<std::uint64_t> behind;  // the words past the resident segments after each tile
  auto placed = place_tiles(profile, placement, tail, [&](std::size_t index) {
    if (tail.placed() || index + 1 == profile.tile_count) return;
    behind.push_back(words_behind(placement));
    if (tail.held() < limits.predict_after_bytes) return;
    const std::optional<std::uint64_t> front = settled_front(
        placement, behind, profile.tile_count, tail.held() >= limits.hold_at_most_bytes);
    if (front) {
      tail.place(*front);
      stats.placed_after_tiles = index + 1;
    }
  });
  if (!placed) return placed;
  const std::vector<std::uint8_t> front = front_of(placement);
  if (auto finished = tail.finish(front.size()); !finished) return finished;
  if (auto written = write_at(fd, front, start, shown); !written) return written;
  // Writes at a place leave the offset where it was; the descriptor may be one the process
  // writes more to (its standard output open for reading and writing), which must follow the
  // profile rather than overwrite it.
  if (::lseek(fd, tail.end(), SEEK_SET) < 0) return write_failure(errno, shown.string());
  return {};
}

// Into anything else, which is written in order: the words past the resident segments through
// the scratch file, then the table and the resident segments, then the scratch file's words.
std::expected<void, PackageError> write_through_scratch(const TileStream& profile, int fd,
                                                        const std::filesystem::path& shown) {
  Placement placement;
  Scratch scratch;
  auto placed = place_tiles(profile, placement, scratch, [](std::size_t) {});
  if (!placed) return placed;
  if (auto held = scratch.flush(); !held) return held;
  if (auto head = detail::write_message_bytes(fd, front_of(placement), shown); !head) {
    return head;
  }
  return scratch.copy_to(fd, shown);
}

std::expected<void, PackageError> write_profile(const TileStream& profile, int fd,
                                                const std::filesystem::path& shown,
                                                const internal::TailLimits& limits = {},
                                                internal::TailStats* stats = nullptr) {
  // Words moved after a wrong prediction are read back first.
  struct stat status {};
  const int flags = ::fcntl(fd, F_GETFL);
  const bool readable = flags >= 0 && (flags & O_ACCMODE) == O_RDWR;
  // A write at a place to a file open for appending lands at its end all the same.
  const bool appending = flags >= 0 && (flags & O_APPEND) != 0;
  const bool regular = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
  const off_t start = readable && regular && !appending ? ::lseek(fd, 0, SEEK_CUR) : off_t{-1};
  internal::TailStats unused;
  if (start >= 0) return write_in_place(profile, fd, start, shown, limits, stats ? *stats : unused);
  return write_through_scratch(profile, fd, shown);
}

// Every tile of a whole profile, streamed.
TileStream stream_of(const MemoryProfile& profile) {
  return {
      .memory_base = profile.memory_base,
      .memory_size = profile.memory_size,
      .tile_count = profile.tiles.size(),
      .tile = [&profile](std::size_t index) -> const TileMemory& { return profile.tiles[index]; }};
}

}  // namespace

std::expected<void, PackageError> write(const TileStream& profile,
                                        const std::filesystem::path& path) {
  return detail::write_file(path, [&](int fd, const std::filesystem::path& shown) {
    return write_profile(profile, fd, shown);
  });
}

std::expected<void, PackageError> write(const TileStream& profile,
                                        nuv_platform::OutputFile output) {
  return detail::write_open_file(std::move(output), "memory profile file",
                                 [&](int fd, const std::filesystem::path& shown) {
                                   return write_profile(profile, fd, shown);
                                 });
}

namespace internal {

std::expected<void, PackageError> write(const TileStream& profile,
                                        const std::filesystem::path& path, const TailLimits& limits,
                                        TailStats& stats) {
  stats = {};
  return detail::write_file(path, [&](int fd, const std::filesystem::path& shown) {
    return write_profile(profile, fd, shown, limits, &stats);
  });
}

}  // namespace internal

std::expected<void, PackageError> MemoryProfile::write(const std::filesystem::path& path) const {
  return memory_profile::write(stream_of(*this), path);
}

std::expected<void, PackageError> MemoryProfile::write(nuv_platform::OutputFile output) const {
  return memory_profile::write(stream_of(*this), std::move(output));
}

}  // namespace nuv_package::memory_profile
