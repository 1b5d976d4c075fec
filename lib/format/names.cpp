/*
 * Builds the entry names of an archive from a file base, recognises them again, and maps block
 * codings to version texts and back. The recognisers repeat the builders' separators and suffixes
 * as literals, so both sides must change together or written entries are no longer found.
 */
#include "format/names.h"

#include <cstring>

namespace quillet::format {

const char* versionText(BlockCoding coding) {
    return coding == BlockCoding::dense ? kDenseVersionText : kVersionText;
}

bool codingOfVersion(const char* version, BlockCoding& coding) {
    if (version == nullptr) return false;
    // Only the first kVersionLength characters count, so a whole file base such as "20020007" also
    // names the dense coding; on failure coding keeps its value.
    for (const BlockCoding c : {BlockCoding::runLength, BlockCoding::dense}) {
        if (std::strncmp(version, versionText(c), kVersionLength) == 0) {
            coding = c;
            return true;
        }
    }
    return false;
}

std::string descriptorName(const std::string& base) { return base + ".gd"; }

std::string blockFileName(const std::string& base, int i, int j, int k) {
    return base + "_" + std::to_string(i) + "_" + std::to_string(j) + "_" + std::to_string(k) + ".dat";
}

std::string extraEntryName(const std::string& base, const std::string& kind) {
    return base + ".x." + kind;
}

bool isBlockFileName(const std::string& name, const std::string& base) {
    const std::string head = base + "_";
    const std::string tail = ".dat";
    // The length test comes first so that head and tail cannot overlap and the subtraction below
    // cannot wrap.
    if (name.size() <= head.size() + tail.size() || name.compare(0, head.size(), head) != 0 ||
        name.compare(name.size() - tail.size(), tail.size(), tail) != 0)
        return false;
    // Three whole numbers between the head and the tail, joined by "_".
    std::size_t at = head.size();
    const std::size_t end = name.size() - tail.size();
    for (int part = 0; part < 3; ++part) {
        if (part > 0) {
            if (at >= end || name[at] != '_') return false;
            ++at;
        }
        // std::to_string writes a minus for negative numbers, so one is taken here.
        if (at < end && name[at] == '-') ++at;
        const std::size_t digits = at;
        while (at < end && name[at] >= '0' && name[at] <= '9') ++at;
        if (at == digits) return false;
    }
    // Anything left over fails: "B_1_2_3_4.dat" stops at the last "_".
    return at == end;
}

bool isExtraEntryName(const std::string& name, const std::string& base, std::string* kind) {
    const std::string head = base + ".x.";
    // An empty kind is refused, and *kind is then untouched.
    if (name.size() <= head.size() || name.compare(0, head.size(), head) != 0) return false;
    if (kind != nullptr) *kind = name.substr(head.size());
    return true;
}

std::string descriptorPath(const std::string& prefix, const std::string& base) {
    return prefix + descriptorName(base);
}

std::string blockFilePath(const std::string& prefix, const std::string& base, int i, int j, int k) {
    return prefix + blockFileName(base, i, j, k);
}

}  // namespace quillet::format
