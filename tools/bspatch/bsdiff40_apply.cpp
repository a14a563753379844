/*
 * Rebuilds a new file from an old one and a BSDIFF40 patch held in memory. LayoutOf checks the
 * 32-byte header and splits what follows into the control, diff and extra block lengths, and
 * NewSizeOf exposes the declared size so a caller can size its output first. ApplyPatch then opens
 * one bzip2 Block per part and walks the control triples in order. Each triple's diff bytes land
 * in `made` and are added to old bytes, its extra bytes are copied, and the old position moves on.
 * Any failed read or check returns false at once, leaving `made` partly written.
 */
#include "tools/bspatch/bsdiff40_apply.h"

#include <bzlib.h>

#include <algorithm>
#include <climits>
#include <cstring>

namespace zolm::bspatch {
namespace {

// Eight magic bytes followed by three 8-byte lengths.
constexpr size_t kHeader = 32;

// A 64-bit sign-magnitude little-endian number.
int64_t Offset(const uint8_t *bytes) {
    // The top bit of byte 7 is the sign and is masked off the magnitude; bytes 05 00 00 00 00 00
    // 00 80 give -5, and a set sign with a zero magnitude gives 0.
    uint64_t magnitude = bytes[7] & 0x7F;
    for (int i = 6; i >= 0; --i) magnitude = magnitude * 256 + bytes[i];
    const int64_t value = static_cast<int64_t>(magnitude);  // at most 2^63 - 1
    return (bytes[7] & 0x80) != 0 ? -value : value;
}

struct Layout {
    uint64_t control, diff, extra, newSize;
};

std::optional<Layout> LayoutOf(std::span<const uint8_t> patch) {
    if (patch.size() < kHeader || std::memcmp(patch.data(), "BSDIFF40", 8) != 0) return std::nullopt;
    const int64_t control = Offset(patch.data() + 8), diff = Offset(patch.data() + 16),
                  newSize = Offset(patch.data() + 24);
    // Cannot wrap, because a patch shorter than kHeader was refused on the line before.
    const uint64_t rest = patch.size() - kHeader;
    // Comparing diff with rest - control, rather than control + diff with rest, keeps the sum from
    // overflowing. The extra block takes whatever remains, which may be zero bytes.
    if (control < 0 || diff < 0 || newSize < 0 || static_cast<uint64_t>(control) > rest ||
        static_cast<uint64_t>(diff) > rest - static_cast<uint64_t>(control))
        return std::nullopt;
    return Layout{static_cast<uint64_t>(control), static_cast<uint64_t>(diff),
                  rest - static_cast<uint64_t>(control) - static_cast<uint64_t>(diff), static_cast<uint64_t>(newSize)};
}

// One of the three bzip2 blocks, read in exact amounts.
class Block {
public:
    Block(const uint8_t *data, uint64_t size) {
        // bz_stream counts input in unsigned int, so larger blocks are refused. With ok_ false,
        // avail_in stays 0 and every Read fails.
        ok_ = size <= UINT_MAX && BZ2_bzDecompressInit(&stream_, 0, 0) == BZ_OK;
        stream_.next_in = const_cast<char *>(reinterpret_cast<const char *>(data));
        stream_.avail_in = ok_ ? static_cast<unsigned>(size) : 0;
        // Only a stream whose init succeeded is ended by the destructor.
        started_ = ok_;
    }
    ~Block() {
        if (started_) BZ2_bzDecompressEnd(&stream_);
    }
    Block(const Block &) = delete;
    Block &operator=(const Block &) = delete;

    // Exactly size bytes into out; false when the block ends or breaks before.
    bool Read(uint8_t *out, size_t size) {
        while (size > 0) {
            if (!ok_ || ended_) return false;
            // avail_out is unsigned too, so large reads go in pieces of at most 1 GiB.
            const unsigned piece = static_cast<unsigned>(std::min<size_t>(size, size_t{1} << 30));
            stream_.next_out = reinterpret_cast<char *>(out);
            stream_.avail_out = piece;
            const unsigned before = stream_.avail_in;
            const int rc = BZ2_bzDecompress(&stream_);
            const size_t made = piece - stream_.avail_out;
            // After the stream end the loop goes round again only if bytes are still owed, and
            // that turn returns false.
            if (rc == BZ_STREAM_END)
                ended_ = true;
            else if (rc != BZ_OK || (made == 0 && stream_.avail_in == before))
                return false;  // broken, or cut short: no input left and nothing made
            // A piece may come back partly filled; the loop keeps asking until size reaches zero.
            out += made;
            size -= made;
        }
        return true;
    }

private:
    bz_stream stream_{};
    bool ok_ = false, started_ = false, ended_ = false;
};

}  // namespace

std::optional<uint64_t> NewSizeOf(std::span<const uint8_t> patch) {
    std::optional<Layout> layout = LayoutOf(patch);
    if (!layout) return std::nullopt;
    return layout->newSize;
}

bool ApplyPatch(std::span<const uint8_t> old, std::span<const uint8_t> patch, std::span<uint8_t> made) {
    std::optional<Layout> layout = LayoutOf(patch);
    // `made` must be exactly the declared size: a larger buffer would be left with an unwritten
    // tail, and a smaller one overrun.
    if (!layout || layout->newSize != made.size()) return false;
    const uint8_t *blocks = patch.data() + kHeader;
    Block control(blocks, layout->control);
    Block diff(blocks + layout->control, layout->diff);
    Block extra(blocks + layout->control + layout->diff, layout->extra);
    // Kept signed so it can be compared with negative and past-the-end old positions.
    const int64_t oldSize = static_cast<int64_t>(old.size());
    const size_t wanted = made.size();
    int64_t oldPosition = 0;
    size_t position = 0;
    while (position < wanted) {
        uint8_t triple[24];
        if (!control.Read(triple, sizeof triple)) return false;
        const int64_t add = Offset(triple), copy = Offset(triple + 8), seek = Offset(triple + 16);
        // The diff count is checked against the room left before anything is written, so the diff
        // read cannot run past `made`.
        if (add < 0 || copy < 0 || static_cast<uint64_t>(add) > wanted - position) return false;

        uint8_t *out = made.data() + position;
        if (!diff.Read(out, static_cast<size_t>(add))) return false;
        // The old bytes within the old file are added; the others count as zero.
        const int64_t from = std::max<int64_t>(oldPosition, 0);
        // Testing oldPosition > oldSize - add avoids computing oldPosition + add beyond the file.
        // When oldPosition is at or past oldSize, from >= to and nothing is added.
        const int64_t to = oldPosition > oldSize - add ? oldSize : oldPosition + add;
        for (int64_t i = from; i < to; ++i) out[i - oldPosition] += old[static_cast<size_t>(i)];
        position += static_cast<size_t>(add);

        // The copy count is checked the same way, after position has moved past the diff bytes.
        if (static_cast<uint64_t>(copy) > wanted - position) return false;
        if (!extra.Read(made.data() + position, static_cast<size_t>(copy))) return false;
        position += static_cast<size_t>(copy);
        // An old position that would overflow int64 makes the patch corrupt, checked with the
        // GCC/Clang builtins. It is not clamped.
        if (__builtin_add_overflow(oldPosition, add, &oldPosition) ||
            __builtin_add_overflow(oldPosition, seek, &oldPosition))
            return false;
    }
    // Control, diff or extra data left after the new file is complete is not read.
    return true;
}

}  // namespace zolm::bspatch
