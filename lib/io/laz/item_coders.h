// Decoders of the LAZ item kinds, and their encoders for formats 0 to 3 and 6 to 8. A point record is the
// concatenation of its items (the 20-byte core, GPS time, colour, extra bytes; or the 30-byte core of LAS 1.4
// formats 6 to 8 followed by colour and extra bytes), each with its own decoder. Point-wise items (versions 1
// and 2) share one arithmetic stream per chunk; layered items (version 3) keep one stream per field group and
// four contexts, one per scanner channel.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "format/bytes.h"
#include "io/laz/arithmetic_coder.h"

namespace quillet::io::laz {

// The item types of the LAZ description record.
enum class ItemType : std::uint16_t {
    byte = 0,
    point10 = 6,
    gpstime11 = 7,
    rgb12 = 8,
    wavepacket13 = 9,
    point14 = 10,
    rgb14 = 11,
    rgbnir14 = 12,
    wavepacket14 = 13,
    byte14 = 14,
};

struct ItemSpec {
    ItemType type;
    std::uint16_t size;
    std::uint16_t version;
};

// A point-wise item: init() with the raw bytes of the chunk's first point,
// then read() writes the next point's bytes of this item.
class PointwiseItem {
public:
    virtual ~PointwiseItem() = default;
    virtual void init(const unsigned char* raw) = 0;
    virtual void read(ArithmeticDecoder& dec, unsigned char* out) = 0;
};

// The point-wise items of a whole record: init() with the chunk's first
// record, then read() writes the next n records, one after another at out.
// The usual item combinations of formats 0 to 3 decode without a call per
// item.
class PointwiseRecord {
public:
    virtual ~PointwiseRecord() = default;
    virtual void init(const unsigned char* first) = 0;
    virtual void read(ArithmeticDecoder& dec, unsigned char* out, std::size_t n) = 0;
};

// A layered item: readSizes() takes the byte counts of its layers from the
// chunk's table of layer sizes, startLayers() the layers themselves (false
// when the chunk is too short), init() the first point; read() then writes
// the next point's bytes, in the scanner channel `context` (set by the core
// item, used by the items after it).
class LayeredItem {
public:
    virtual ~LayeredItem() = default;
    virtual bool readSizes(format::ByteReader& in) = 0;
    virtual bool startLayers(format::ByteReader& in) = 0;
    virtual void init(const unsigned char* raw, std::uint32_t& context) = 0;
    virtual void read(unsigned char* out, std::uint32_t& context) = 0;
    // Bytes the item's decoders asked for beyond their layers.
    virtual std::size_t overrun() const = 0;
};

// The point-wise items the LAZ writer codes a record of formats 0 to 3 with:
// the 20-byte core, the GPS time (formats 1 and 3), the colour (2 and 3) and
// the extra bytes past them, all of version 2.
struct PointwiseLayout {
    bool gps = false;
    bool rgb = false;
    std::uint32_t extra = 0;  // at most 65535
    // The items of the description record, in record order.
    std::vector<ItemSpec> items() const;
    // The bytes of one record.
    std::uint32_t length() const;
};

// One chunk of n records of that layout coded as the LAZ writer makes them:
// the first record plainly, the others in one stream. Nothing for n = 0.
std::vector<unsigned char> compressPointwiseChunk(const unsigned char* records, std::size_t n,
                                                  const PointwiseLayout& layout);

// The layered items the LAZ writer codes a record of LAS 1.4 formats 6 to 8
// with: the 30-byte core, the colour (format 7) or colour and near infrared
// (format 8), and the extra bytes past them, all of version 3.
struct LayeredLayout {
    bool rgb = false;
    bool nir = false;  // with the colour
    std::uint32_t extra = 0;
    std::vector<ItemSpec> items() const;
    std::uint32_t length() const;
};

// One chunk of n records of that layout: the first record plainly, the
// count, the byte counts of the layers, then the layers (a layer whose fields
// do not change within the chunk has none). Nothing for n = 0.
std::vector<unsigned char> compressLayeredChunk(const unsigned char* records, std::size_t n,
                                                const LayeredLayout& layout);

// Null when the kind, size or version is not one this decoder reads.
std::unique_ptr<PointwiseItem> makePointwiseItem(const ItemSpec& item);
std::unique_ptr<LayeredItem> makeLayeredItem(const ItemSpec& item);
// Null when an item is not one this decoder reads.
std::unique_ptr<PointwiseRecord> makePointwiseRecord(const std::vector<ItemSpec>& items);

}  // namespace quillet::io::laz
