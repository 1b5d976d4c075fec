/*
 * Builds and recognises the entry names of an archive and maps version texts to block codings.
 * versionText is the one place that pairs the two; codingOfVersion tries each coding through it.
 * The path functions put a prefix before the plain names without adding a separator.
 */
#include "format/names.h"

#include <cstring>

namespace quillet::format {

const char* versionText(BlockCoding coding) {
    return coding == BlockCoding::dense ? kDenseVersionText : kVersionText;
}

bool codingOfVersion(const char* version, BlockCoding& coding) {
    if (version == nullptr) return false;
    for (const BlockCoding c : {BlockCoding::runLength, BlockCoding::dense}) {
        // Compares four characters, so text after them is ignored and a shorter text does not
        // match; coding is untouched on failure.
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

bool isExtraEntryName(const std::string& name, const std::string& base, std::string* kind) {
    const std::string head = base + ".x.";
    // At least one character must follow the head: for base "B", "B.x.crs" yields "crs" and "B.x."
    // is refused.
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
