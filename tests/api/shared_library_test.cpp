// The shared library as other programs see it: what it exports, and where it
// says it is installed.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>

#include "support/test_support.h"

namespace quillet::test {
namespace {

// Both tests work on the built file at this path, through command-line tools or dlopen, so what
// they see is the library's dynamic symbol table and not its headers.
const std::string kLibrary = std::string(QZ_BINARY_DIR) + "/bin/libquillet2.so";

// Collects standard output only and drops the exit status. A failed popen gives an empty string,
// as does a command that prints nothing, so a caller has to check the text itself.
std::string run(const std::string& command) {
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return output;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    ::pclose(pipe);
    return output;
}

TEST(SharedLibrary, ExportsOnlyTheInterface) {
    ASSERT_TRUE(fs::exists(kLibrary));
    // -D with --defined-only lists the dynamic symbols the library defines, not those it imports.
    // c++filt turns mangled names into readable ones with their parameter lists.
    const std::string listing = run("nm -D --defined-only " + shellQuote(kLibrary) + " | c++filt");
    ASSERT_FALSE(listing.empty());
    std::set<std::string> names;
    std::istringstream lines(listing);
    std::string line;
    while (std::getline(lines, line)) {
        // "address type name"; strong text and data symbols are what callers bind to.
        if (line.size() < 19) continue;
        // In a 64-bit listing the address fills columns 0 to 15, so in "0000000000001139 T
        // QZ_Compress" the type is at 17 and the name starts at 19.
        const char type = line[17];
        // Weak symbols (W, V), such as inline functions and template instantiations, are passed
        // over: they neither fail the prefix check nor satisfy the required list.
        if (type != 'T' && type != 'D' && type != 'B' && type != 'R') continue;
        const std::string name = line.substr(19);
        names.insert(name);
        const bool exported = name.rfind("QZ_", 0) == 0 || name.rfind("DoubleArray1Doffset::", 0) == 0 ||
                              name.rfind("quillet_", 0) == 0;
        EXPECT_TRUE(exported) << "unexpected export: " << name;
    }
    for (const char* required :
         {"QZ_GetMessage", "QZ_SetMessageFunc", "QZ_SetProgressFunc", "QZ_SetDiagnosticFunc", "QZ_FileExists",
          "QZ_GetFileSize", "QZ_FormatByteSize", "QZ_GetInstallDir", "QZ_RequestCancel", "QZ_SetOutputPolicy",
          "QZ_Compress", "QZ_CompressFromMemory", "QZ_Decompress", "QZ_DecompressToMemory", "QZ_LoadLas",
          "QZ_SaveLas", "QZ_OpenBlock(wchar_t const*, unsigned int*&)",
          "QZ_SaveBlock(unsigned int*, wchar_t const*, int)", "QZ_CloseBlock(unsigned int*)",
          "QZ_LasToBlock(wchar_t const*, unsigned int*&)", "QZ_BlockToLas(unsigned int*&, wchar_t const*)",
          "DoubleArray1Doffset::DoubleArray1Doffset()", "DoubleArray1Doffset::DoubleArray1Doffset(long)",
          "DoubleArray1Doffset::~DoubleArray1Doffset()",
          "DoubleArray1Doffset::operator=(DoubleArray1Doffset const&)",
          "DoubleArray1Doffset::initialize(long)", "DoubleArray1Doffset::resize(long)",
          "DoubleArray1Doffset::setVal(long, double)", "DoubleArray1Doffset::getVal(long) const",
          "DoubleArray1Doffset::setOffset(double)", "DoubleArray1Doffset::getOffset() const",
          "DoubleArray1Doffset::getSize() const", "DoubleArray1Doffset::getIndex1Size() const",
          "DoubleArray1Doffset::setToValue(double)",
          // The C interface: plain names, no C++ decoration.
          "quillet_version", "quillet_status_text", "quillet_options_init", "quillet_cancel_new",
          "quillet_cancel_request", "quillet_cancel_free", "quillet_compress_file", "quillet_compress_arrays",
          "quillet_compress_arrays_f", "quillet_compress_interleaved", "quillet_decompress_file",
          "quillet_decompress", "quillet_cloud_count", "quillet_cloud_copy", "quillet_cloud_copy_f",
          "quillet_cloud_copy_interleaved", "quillet_cloud_free", "quillet_info_read", "quillet_verify",
          "quillet_las_records"}) {
        // The match is on the whole string, so an entry with a parameter list must be spelled as
        // c++filt prints it, and changing a parameter type makes it missing.
        EXPECT_TRUE(names.count(required)) << "missing export: " << required;
    }
    EXPECT_NE(run("readelf -d " + shellQuote(kLibrary)).find("SONAME"), std::string::npos);
}

TEST(SharedLibrary, InstallDirIsTheLibrarysOwnFolder) {
    // RTLD_NOW resolves undefined functions at load, so an unmet one fails here and not at a later
    // call.
    void* handle = ::dlopen(kLibrary.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << ::dlerror();
    using GetInstallDir = int (*)(std::string*);
    // dlsym knows nothing of types, so the alias must be kept in step with the real signature by
    // hand.
    auto getInstallDir = reinterpret_cast<GetInstallDir>(::dlsym(handle, "QZ_GetInstallDir"));
    ASSERT_NE(getInstallDir, nullptr);
    // Starts non-empty to show that the call replaces the text and does not append to it.
    std::string dir = "previous";
    EXPECT_EQ(getInstallDir(&dir), 0);
    // canonical resolves symbolic links, and the final slash is part of the expected result.
    EXPECT_EQ(dir, fs::canonical(fs::path(kLibrary).parent_path()).string() + "/");
    // Internal functions stay hidden.
    EXPECT_EQ(::dlsym(handle, "_ZN7quillet3api11messageTextEi"), nullptr);
    ::dlclose(handle);
}

}  // namespace
}  // namespace quillet::test
