// Zip extraction on arbitrary bytes: whatever the archive holds, every file
// lands inside the folder given, no file outgrows the entry size limit, and
// the walk over the entries ends.
#include "archive/zipper.h"
#include "fuzz_support.h"
#include "platform/platform.h"

using namespace quillet;

namespace {

constexpr std::uint64_t kLimit = 1 << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Quiet quiet;
    const std::string path = fuzz::writeInput("input.zip", data, size);
    const std::string folder = fuzz::scratchDir() + "out";
    {
        archive::QcUnzipper unzipper;
        unzipper.setEntrySizeLimit(kLimit);
        if (unzipper.OpenArchive(path)) {
            (void)unzipper.ExtractAll(folder);
            // The same archive again, its files written by several threads.
            (void)unzipper.ExtractAllInParallel(folder + "/threads", 3);
            // A second walk, entry by entry, as a caller listing the archive.
            int entries = 0;
            for (bool more = unzipper.GoToFirstEntry(); more && entries < 100000; more = unzipper.GoToNextEntry()) {
                archive::EntryInfo info;
                (void)unzipper.ReadEntryInfo(info);
                ++entries;
            }
            fuzz::require(entries < 100000, "the entry walk ends");
            unzipper.CloseArchive();
        }
    }
    for (const std::string& name : fuzz::scratchEntries()) {
        fuzz::require(name == "input.zip" || name == "out" || name.rfind("out/", 0) == 0,
                      "nothing extracted outside its folder");
        const std::string full = fuzz::scratchDir() + name;
        if (platform::isRegularFile(full)) {
            const auto bytes = platform::fileSize(full);
            fuzz::require(name == "input.zip" || (bytes && *bytes <= kLimit), "no entry beyond the size limit");
        }
    }
    fuzz::clearScratch();
    return 0;
}
