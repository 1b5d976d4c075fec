// The names inside a Q3D archive and the version of its grid descriptor: the
// descriptor is "BASE.gd" and the block file of block (i, j, k), numbered from
// 1, is "BASE_i_j_k.dat", where BASE is the file base (the version text and
// four digits). The version text opens every descriptor. Entries that carry
// more than the geometry (the coordinate system, point attributes) are
// "BASE.x.KIND", KIND a lower-case word; readers of the geometry skip them.
#pragma once

#include <string>

namespace quillet::format {

// The version text written into every grid descriptor and expected back.
inline constexpr const char* kVersionText = "2001";
inline constexpr std::size_t kVersionLength = 4;
// The version text of an archive whose block files are in the dense coding
// (docs/dense_coding.md); readers that know only kVersionText refuse it.
inline constexpr const char* kDenseVersionText = "2002";
// Given as the expected version to the descriptor readers: any version text
// that names a block coding is taken.
inline constexpr const char* kAnyKnownVersion = "*";
// A file base: the version text and four digits.
inline constexpr std::size_t kFileBaseLength = kVersionLength + 4;

// How the block files of an archive are coded: the run-length items, or the
// dense coding.
enum class BlockCoding { runLength, dense };
// The version text of a coding, and the coding a version text names; false
// for a text that names none.
const char* versionText(BlockCoding coding);
bool codingOfVersion(const char* version, BlockCoding& coding);

// BASE ".gd"
std::string descriptorName(const std::string& base);
// BASE "_" i "_" j "_" k ".dat"
std::string blockFileName(const std::string& base, int i, int j, int k);
// True when |name| is BASE "_" i "_" j "_" k ".dat" for whole numbers i, j, k
// (as blockFileName writes them).
bool isBlockFileName(const std::string& name, const std::string& base);
// BASE ".x." kind
std::string extraEntryName(const std::string& base, const std::string& kind);
// True when |name| is an extra entry of |base|; its kind goes to *kind.
bool isExtraEntryName(const std::string& name, const std::string& base, std::string* kind = nullptr);
// The same below a folder prefix (which ends in "/" or is empty).
std::string descriptorPath(const std::string& prefix, const std::string& base);
std::string blockFilePath(const std::string& prefix, const std::string& base, int i, int j, int k);

}  // namespace quillet::format
