/*
 * Runs the quillet program and hands back its exit code and output, and builds and unpacks the zip
 * archives the tests use. Bytes from blockBytes and a serialised oneTileGrid become entries for
 * writeZip, while printed JSON goes through parseJsonLines or parseJsonObject into flat maps.
 * JsonReader walks the text with a single cursor, so end() has to follow the outermost object() to
 * notice leftover text. An archive that cannot be opened and malformed JSON throw
 * std::runtime_error, whereas lasPointCount answers -1.
 */
#include "tool_fixtures.h"

#include <gtest/gtest.h>
#include <minizip/unzip.h>
#include <minizip/zip.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "child_runs.h"

namespace quillet::test {

ToolRun runQuillet(const std::vector<std::string>& args) {
    ToolRun run;
    // The callback fills run by reference; if it is not called, exitCode keeps its -1. Spawn
    // errors join err, so a test that prints err also shows why the program did not start.
    tool::runChildren(QZ_BINARY_DIR "/bin/quillet", {args}, 1, false,
                      [&](std::size_t, const tool::ChildResult& c) {
                          run.exitCode = c.exitCode;
                          run.out = c.out;
                          run.err = c.err + c.spawnError;
                      });
    return run;
}

void writeZip(const std::string& path, const ZipEntries& entries) {
    zipFile zip = zipOpen(path.c_str(), APPEND_STATUS_CREATE);
    if (zip == nullptr) throw std::runtime_error("cannot create " + path);
    for (const auto& [name, bytes] : entries) {
        zip_fileinfo info{};
        // A fixed date keeps the clock out of the archive bytes. The day is set because zip dates
        // count days from 1; the zeroed month already means January.
        info.tmz_date.tm_year = 2024;
        info.tmz_date.tm_mday = 1;
        zipOpenNewFileInZip(zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                            Z_DEFAULT_COMPRESSION);
        zipWriteInFileInZip(zip, bytes.data(), static_cast<unsigned>(bytes.size()));
        zipCloseFileInZip(zip);
    }
    zipClose(zip, nullptr);
}

ZipEntries readZip(const std::string& path) {
    ZipEntries entries;
    unzFile zip = unzOpen(path.c_str());
    if (zip == nullptr) throw std::runtime_error("cannot open " + path);
    for (int r = unzGoToFirstFile(zip); r == UNZ_OK; r = unzGoToNextFile(zip)) {
        unz_file_info info{};
        char name[512] = {0};
        // One byte less than the buffer is offered, so a name of 511 or more characters is cut but
        // still ends in a zero byte.
        unzGetCurrentFileInfo(zip, &info, name, sizeof name - 1, nullptr, 0, nullptr, 0);
        std::vector<std::uint8_t> bytes(info.uncompressed_size);
        unzOpenCurrentFile(zip);
        if (!bytes.empty()) unzReadCurrentFile(zip, bytes.data(), static_cast<unsigned>(bytes.size()));
        unzCloseCurrentFile(zip);
        entries.emplace_back(name, std::move(bytes));
    }
    unzClose(zip);
    return entries;
}

std::vector<std::uint8_t> blockBytes(const std::vector<std::int32_t>& items) {
    std::vector<std::uint8_t> out;
    for (std::int32_t item : items) {
        // Unsigned shifts give the two's complement bytes of a negative run: -18 is 0xFFFFFFEE and
        // becomes EE FF FF FF.
        auto u = static_cast<std::uint32_t>(item);
        for (int b = 0; b < 4; ++b) out.push_back(static_cast<std::uint8_t>(u >> (8 * b)));
    }
    return out;
}

tool::GridDescriptor oneTileGrid(const std::string& fileBase) {
    tool::GridDescriptor g;
    std::memcpy(g.version, "2001", 4);
    g.xMin = 0, g.xMax = 10, g.yMin = 0, g.yMax = 10, g.zMin = 0, g.zMax = 5;
    g.tilesX = 1, g.tilesY = 1;
    g.reservedA = 0.0, g.reservedB = 1.0;
    // These values belong together: tileSize is cellsPerTile times voxelSize (250 x 3 = 750), and
    // the outer edges lie half a cell, 1.5, outside the bounds.
    g.voxelSize = 3.0;
    g.tileSize = 750.0;
    g.cellsPerTile = 250;
    g.xEdges = {-1.5, 11.5};  // 13 units: 5 cells of 3
    g.yEdges = {-1.5, 11.5};
    g.zLow = {0.0};
    g.zHigh = {5.0};  // one block from -1.5 to 6.5: 3 cells
    g.used = {1};
    g.name = fileBase;
    return g;
}

namespace {

class JsonReader {
public:
    explicit JsonReader(const std::string& text) : s_(text) {}
    void object(const std::string& prefix, std::map<std::string, std::string>& out) {
        expect('{');
        skip();
        if (peek() == '}') {
            ++p_;
            return;
        }
        for (;;) {
            std::string key = prefix + string();
            expect(':');
            skip();
            if (peek() == '{') {
                // For {"a":{"b":1}} the inner call gets the prefix "a." and stores "a.b" as "1".
                object(key + ".", out);
            } else if (peek() == '"') {
                out[key] = string();
            } else {
                std::size_t start = p_;
                while (p_ < s_.size() && s_[p_] != ',' && s_[p_] != '}' &&
                       !std::isspace(static_cast<unsigned char>(s_[p_])))
                    ++p_;
                out[key] = s_.substr(start, p_ - start);
            }
            skip();
            if (peek() == ',') {
                ++p_;
                continue;
            }
            expect('}');
            return;
        }
    }
    void end() {
        skip();
        if (p_ != s_.size()) throw std::runtime_error("text after the JSON object");
    }

private:
    // Gives a zero byte at the end of the text, so cut-off input makes expect() throw instead of
    // reading past the end.
    char peek() const { return p_ < s_.size() ? s_[p_] : '\0'; }
    void skip() {
        while (p_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[p_]))) ++p_;
    }
    void expect(char c) {
        skip();
        if (peek() != c) throw std::runtime_error(std::string("expected '") + c + "' in JSON: " + s_);
        ++p_;
    }
    std::string string() {
        expect('"');
        std::string out;
        while (p_ < s_.size() && s_[p_] != '"') {
            if (s_[p_] == '\\' && p_ + 1 < s_.size()) {
                char e = s_[++p_];
                out += e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e;
            } else {
                out += s_[p_];
            }
            ++p_;
        }
        expect('"');
        return out;
    }
    // Held by reference, so the text must outlive the reader.
    const std::string& s_;
    std::size_t p_ = 0;
};

}  // namespace

std::map<std::string, std::string> parseJsonObject(const std::string& line) {
    std::map<std::string, std::string> out;
    JsonReader reader(line);
    reader.object("", out);
    reader.end();
    return out;
}

std::vector<std::map<std::string, std::string>> parseJsonLines(const std::string& text) {
    std::vector<std::map<std::string, std::string>> objects;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        // Empty lines are skipped and the last line needs no newline; a line of blanks throws, as
        // expect() finds no '{'.
        if (end > start) objects.push_back(parseJsonObject(text.substr(start, end - start)));
        start = end + 1;
    }
    return objects;
}

std::int64_t lasPointCount(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    unsigned char b[111] = {0};
    if (!in.read(reinterpret_cast<char*>(b), sizeof b) || std::memcmp(b, "LASF", 4) != 0) return -1;
    // Little-endian count: C3 14 00 00 is 0x14C3, or 5315. The unsigned cast of the top byte keeps
    // counts of 2^31 and more positive, apart from the -1 for failure.
    return static_cast<std::int64_t>(b[107] | (b[108] << 8) | (b[109] << 16) |
                                     (static_cast<std::uint32_t>(b[110]) << 24));
}

}  // namespace quillet::test
