// A hash of a file's content (InputFile::content_hash and the hash that
// remove_file_if compares it with), on both platforms alike: XXH3, from
// xxhash.h compiled in (XXH_INLINE_ALL), so that no library is linked and
// the Windows build needs none either. What it assumes of a system: none
// beyond what reads the bytes.

#include "files.h"
#include "files_internal.h"

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <vector>

namespace files_internal {

struct ContentHash::State
{
    XXH3_state_t xxh3;
};

ContentHash::ContentHash() : state_(std::make_unique<State>())
{
    XXH3_64bits_reset(&state_->xxh3);
}

ContentHash::~ContentHash() = default;

void ContentHash::add(const char *bytes, std::size_t size)
{
    XXH3_64bits_update(&state_->xxh3, bytes, size);
}

std::uint64_t ContentHash::value() const
{
    const std::uint64_t hash = XXH3_64bits_digest(&state_->xxh3);
    // 0 stands for "no hash" where one is passed on.
    return hash == 0 ? 1 : hash;
}

std::uint64_t content_hash(const std::function<std::size_t(std::uint64_t offset, char *buffer, std::size_t size)> &read)
{
    ContentHash hash;
    std::vector<char> buffer(1 << 16);
    for (std::uint64_t at = 0;;) {
        const std::size_t n = read(at, buffer.data(), buffer.size());
        if (n == 0)
            return hash.value();
        hash.add(buffer.data(), n);
        at += n;
    }
}

}  // namespace files_internal

std::uint64_t InputFile::content_hash() const
{
    return files_internal::content_hash(
        [this](std::uint64_t offset, char *buffer, std::size_t size) { return read_at(offset, buffer, size); });
}
