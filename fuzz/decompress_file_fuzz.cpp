// The decompression of arbitrary bytes taken as a Q3D file into LAS and LAZ
// files through the C interface, which also writes the point attributes,
// coordinate system and header fields an archive keeps. Every run ends with
// a listed status; a failed one leaves no output behind, a successful one its
// output alone, a file the library's own loader reads back whole.
#include <string>

#include "api/quillet.h"
#include "fuzz_support.h"

using namespace quillet;

namespace {

bool listedStatus(int status) {
    return (status >= QUILLET_OK && status <= QUILLET_ERR_Q3D_VERSION) || status == QUILLET_ERR_OPEN_LAS ||
           status == QUILLET_ERR_TOO_MANY_POINTS;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Quiet quiet;
    for (const int type : {QUILLET_OUTPUT_LAS, QUILLET_OUTPUT_LAZ}) {
        const std::string input = fuzz::writeInput("input.q3d", data, size);
        const std::string name = type == QUILLET_OUTPUT_LAS ? "out.las" : "out.laz";
        const std::string output = fuzz::scratchDir() + name;
        quillet_options options;
        quillet_options_init(&options);
        options.output_type = type;
        const int status = quillet_decompress_file(input.c_str(), output.c_str(), &options);
        fuzz::require(listedStatus(status), "a listed status");
        for (const std::string& entry : fuzz::scratchEntries()) {
            fuzz::require(entry == "input.q3d" || (status == QUILLET_OK && entry == name),
                          "a decompression leaves its output alone, and only when it succeeds");
        }
        if (status == QUILLET_OK) {
            long points = 0;
            fuzz::require(fuzz::loadLasChecked(output, points) == 0, "the written file loads");
        }
        fuzz::clearScratch();
    }
    return 0;
}
