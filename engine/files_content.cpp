// A hash of a file's content (InputFile::content_hash and the ContentHash
// that remove_file_if compares it with), on both platforms alike. What it
// assumes of a system: none beyond InputFile::read_at.

#include "files.h"
#include "files_internal.h"

#include <cstring>
#include <vector>

namespace files_internal {

void ContentHash::mix(std::uint64_t word)
{
    // FNV-1a over words, with a final mix: fast enough to go at the speed
    // of the page cache, and any changed byte changes the value.
    hash_ = (hash_ ^ word) * 0x100000001b3u;
    hash_ ^= hash_ >> 29;
}

void ContentHash::add(const char *bytes, std::size_t size)
{
    length_ += size;
    while (size > 0 && (pending_size_ > 0 || size < 8)) {
        pending_[pending_size_++] = static_cast<unsigned char>(*bytes++);
        --size;
        if (pending_size_ == 8) {
            std::uint64_t word;
            std::memcpy(&word, pending_, 8);
            mix(word);
            pending_size_ = 0;
        }
    }
    for (; size >= 8; bytes += 8, size -= 8) {
        std::uint64_t word;
        std::memcpy(&word, bytes, 8);
        mix(word);
    }
    for (; size > 0; --size)
        pending_[pending_size_++] = static_cast<unsigned char>(*bytes++);
}

std::uint64_t ContentHash::value() const
{
    ContentHash last = *this;
    std::uint64_t word = 0;
    std::memcpy(&word, last.pending_, last.pending_size_);
    last.mix(word);
    last.mix(length_);
    // 0 stands for "no hash" where one is passed on.
    return last.hash_ == 0 ? 1 : last.hash_;
}

}  // namespace files_internal

std::uint64_t InputFile::content_hash() const
{
    files_internal::ContentHash hash;
    std::vector<char> buffer(1 << 16);
    for (std::uint64_t at = 0;;) {
        const std::size_t n = read_at(at, buffer.data(), buffer.size());
        if (n == 0)
            return hash.value();
        hash.add(buffer.data(), n);
        at += n;
    }
}
