#include "format/names.h"

namespace quillet::format {

std::string descriptorName(const std::string& base) { return base + ".gd"; }

std::string blockFileName(const std::string& base, int i, int j, int k) {
    return base + "_" + std::to_string(i) + "_" + std::to_string(j) + "_" + std::to_string(k) + ".dat";
}

std::string descriptorPath(const std::string& prefix, const std::string& base) {
    return prefix + descriptorName(base);
}

std::string blockFilePath(const std::string& prefix, const std::string& base, int i, int j, int k) {
    return prefix + blockFileName(base, i, j, k);
}

}  // namespace quillet::format
