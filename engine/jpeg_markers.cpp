/*
 * Walks a JPEG's markers without decoding the picture, gathering frame size, progressive coding,
 * sampling density and scan count. ByteReader supplies bytes forward only, and read_jpeg_layout
 * alternates between finding a 0xFF and consuming or skipping the segment behind it. Data that
 * ends early or makes no sense ends the walk with whatever was gathered so far.
 */
#include "jpeg_markers.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// Reads a file forward through a buffer.
class ByteReader
{
public:
    explicit ByteReader(const InputFile &file) : file_(file), buffer_(64 * 1024) {}

    // The next byte, or -1 at the end.
    int next()
    {
        if (pos_ == end_ && !fill())
            return -1;
        // The cast keeps byte 0xFF at 255; as a signed char it would equal the -1 that means the
        // end.
        return static_cast<unsigned char>(buffer_[pos_++]);
    }

    void skip(std::uint64_t count)
    {
        const std::uint64_t buffered = end_ - pos_;
        if (count <= buffered) {
            pos_ += std::size_t(count);
            return;
        }
        // The target lies beyond the buffer, so only the offset moves. Emptying the buffer makes
        // the next fill() read exactly there, since it adds an end_ of zero.
        offset_ += pos_ + count;
        pos_ = end_ = 0;
    }

    // Advances to the next 0xFF byte; false at the end.
    bool find_ff()
    {
        for (;;) {
            const char *start = buffer_.data() + pos_;
            const void *hit = std::memchr(start, 0xff, end_ - pos_);
            if (hit) {
                // Stops on the 0xFF itself, so the following next() returns it again.
                pos_ += std::size_t(static_cast<const char *>(hit) - start);
                return true;
            }
            pos_ = end_;
            if (!fill())
                return false;
        }
    }

private:
    bool fill()
    {
        offset_ += end_;
        pos_ = 0;
        end_ = file_.read_at(offset_, buffer_.data(), buffer_.size());
        return end_ > 0;
    }

    const InputFile &file_;
    std::vector<char> buffer_;
    std::uint64_t offset_ = 0;  // of buffer_[0]
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
};

bool is_start_of_frame(int marker)
{
    return marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
}

}  // namespace

JpegLayout read_jpeg_layout(const InputFile &file, bool frame_only)
{
    JpegLayout layout;
    ByteReader in(file);
    if (in.next() != 0xff || in.next() != 0xd8)
        return layout;
    for (;;) {
        // A marker: 0xFF, any fill bytes 0xFF, then its code.
        if (!in.find_ff())
            return layout;
        int marker = 0xff;
        while (marker == 0xff)
            marker = in.next();
        if (marker < 0 || marker == 0xd9)
            return layout;
        if (marker == 0x00 || (marker >= 0xd0 && marker <= 0xd7) || marker == 0x01)
            continue;  // stuffed byte or restart marker inside entropy-coded data
        const int high = in.next(), low = in.next();
        if (high < 0 || low < 0)
            return layout;
        const int length = (high << 8) | low;
        // The length counts its own two bytes; below 2, the subtraction for skip() would wrap to a
        // huge count.
        if (length < 2)
            return layout;
        if (is_start_of_frame(marker)) {
            std::vector<int> frame;
            for (int i = 0; i < length - 2; ++i) {
                const int b = in.next();
                if (b < 0)
                    return layout;
                frame.push_back(b);
            }
            if (frame.size() < 6)
                continue;
            layout.progressive = marker == 0xc2 || marker == 0xc6 || marker == 0xca || marker == 0xce;
            layout.height = (frame[1] << 8) | frame[2];
            layout.width = (frame[3] << 8) | frame[4];
            const int components = frame[5];
            // Starting at 1 keeps the division below from being by zero, even if every factor is
            // 0.
            int h_max = 1, v_max = 1;
            for (int c = 0; c < components && 6 + 3 * c + 2 < int(frame.size()); ++c) {
                h_max = std::max(h_max, frame[7 + 3 * c] >> 4);
                v_max = std::max(v_max, frame[7 + 3 * c] & 15);
            }
            // Sums each component's share of the full resolution: factors 2x2, 1x1 and 1x1 give
            // 4/4 + 1/4 + 1/4 = 1.5.
            layout.samples_per_pixel = 0;
            for (int c = 0; c < components && 6 + 3 * c + 2 < int(frame.size()); ++c)
                layout.samples_per_pixel +=
                    double((frame[7 + 3 * c] >> 4) * (frame[7 + 3 * c] & 15)) / (h_max * v_max);
            if (frame_only)
                return layout;
            continue;
        }
        in.skip(std::uint64_t(length - 2));
        // Bounds the work on a file with endless scans; the count returned may exceed the limit by
        // one.
        if (marker == 0xda && ++layout.scans > max_jpeg_scans)
            return layout;
        // After a scan header the entropy-coded data runs to the next marker,
        // which the search for 0xFF above finds.
    }
}
