// Trains the starting tables of the primed contexts of the dense block coding
// (mode 5, docs/dense_coding.md) and writes them as lib/codec/dense_priors.cpp
// and docs/dense_priors.txt. Not installed; run by hand on the extracted
// folders of dense archives of synthetic tiles (`quillet synth` with seeds
// of their own, never the samples the coding is measured on):
//
//   dense_priors_train [--weights] [--cap N] OUT.cpp OUT.txt FOLDER...
//
// Every block file of every folder is decoded and its octree coded with the
// primed contexts starting as the mixed ones do: a model's probability is the share of ones among its bits
// (drawn a little to one half), its count min(N, bits / 8) (default N 12);
// a set of weights and a table of the secondary estimate are the means of their
// values at the end of the blocks that used them. With --weights the models
// keep the tables already built in and the blocks are coded with the primed
// contexts starting from them: only the weights and the secondary estimate are trained again,
// now for models that start primed.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "codec/block_list.h"
#include "codec/dense_blocks.h"
#include "codec/dense_priors.h"
#include "codec/dense_range_coder.h"
#include "codec/grid_files.h"

namespace fs = std::filesystem;
using namespace quillet;
namespace dense = quillet::codec::dense;

namespace {

template <class T>
void writeArray(std::ofstream& out, const char* type, const char* name, const std::vector<T>& v, std::size_t per) {
    out << "const " << type << " " << name << "[] = {\n";
    for (std::size_t i = 0; i < v.size(); i += per) {
        out << "   ";
        for (std::size_t j = i; j < std::min(v.size(), i + per); ++j) out << " " << static_cast<long long>(v[j]) << ",";
        out << "\n";
    }
    out << "};\n";
}

template <class T>
void writeTable(std::ofstream& out, const char* name, const std::vector<T>& v, std::size_t per) {
    out << name << " " << v.size() << "\n";
    for (std::size_t i = 0; i < v.size(); i += per) {
        for (std::size_t j = i; j < std::min(v.size(), i + per); ++j)
            out << (j == i ? "" : " ") << static_cast<long long>(v[j]);
        out << "\n";
    }
}

bool trainFolder(const fs::path& folder, bool primed, codec::DenseTraining& training) {
    fs::path gd;
    for (const auto& e : fs::directory_iterator(folder))
        if (e.path().extension() == ".gd") gd = e.path();
    if (gd.empty()) return false;
    codec::MultiGD mgd;
    if (!codec::readMultiGDdata(gd.string(), mgd, "2002")) return false;
    const codec::BlockList blocks = codec::buildBlockList(mgd);
    std::map<std::tuple<int, int, int>, int> byName;
    for (int b = 0; b < blocks.size(); ++b) byName[{blocks.I[b], blocks.J[b], blocks.K[b]}] = b;
    const std::string base = gd.stem().string();
    int used = 0;
    for (const auto& [ijk, b] : byName) {
        const auto [i, j, k] = ijk;
        const fs::path path = folder / (base + "_" + std::to_string(i) + "_" + std::to_string(j) + "_" +
                                        std::to_string(k) + ".dat");
        if (!fs::exists(path)) continue;
        codec::SparseCells cells;
        const codec::GridBox& box = codec::blockBox(mgd, blocks, b);
        if (!codec::readBlockDataDense(path.string(), box, cells)) return false;
        std::uint64_t subcells = 0;
        for (const std::int32_t m : cells.mask) subcells += static_cast<unsigned>(__builtin_popcount(static_cast<unsigned>(m)));
        if (subcells >= codec::kDensePrimedSubcells) continue;
        if (codec::trainDenseContexts(cells, box, primed, training)) ++used;
    }
    std::printf("%s: %d blocks\n", folder.string().c_str(), used);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    bool weightsOnly = false;
    unsigned cap = 12;
    int at = 1;
    for (; at < argc && argv[at][0] == '-'; ++at) {
        const std::string a = argv[at];
        if (a == "--weights") weightsOnly = true;
        else if (a == "--cap" && at + 1 < argc) cap = static_cast<unsigned>(std::atoi(argv[++at]));
        else return std::fprintf(stderr, "unknown option %s\n", argv[at]), 2;
    }
    if (argc - at < 3) {
        std::fprintf(stderr, "usage: dense_priors_train [--weights] [--cap N] OUT.cpp OUT.txt FOLDER...\n");
        return 2;
    }
    const std::string cppPath = argv[at], textPath = argv[at + 1];
    codec::DenseTraining training;
    for (int f = at + 2; f < argc; ++f)
        if (!trainFolder(argv[f], weightsOnly, training)) return std::fprintf(stderr, "%s cannot be read\n", argv[f]), 1;
    if (training.blocks == 0) return std::fprintf(stderr, "no blocks\n"), 1;

    std::vector<std::uint16_t> p(dense::kPriorModels);
    std::vector<std::uint8_t> n(dense::kPriorModels);
    for (std::size_t i = 0; i < dense::kPriorModels; ++i) {
        if (weightsOnly) {
            p[i] = dense::kPriorP[i];
            n[i] = dense::kPriorN[i];
            continue;
        }
        const double bits = static_cast<double>(training.bits[i]), ones = static_cast<double>(training.ones[i]);
        const double q = (ones + 0.4) / (bits + 0.8);
        p[i] = static_cast<std::uint16_t>(std::clamp(std::lround(q * 65536.0), static_cast<long>(dense::kMinP), static_cast<long>(65536 - dense::kMinP)));
        n[i] = static_cast<std::uint8_t>(std::min<std::uint64_t>(cap, training.bits[i] / 8));
    }
    std::vector<std::int32_t> weights(training.weightSums.size());
    for (std::size_t i = 0; i < weights.size(); ++i) {
        const std::uint64_t blocks = training.weightBlocks[i / dense::kPriorWeightInputs];
        weights[i] = blocks == 0 ? dense::kPriorWeights[i]
                                 : static_cast<std::int32_t>(std::llround(static_cast<double>(training.weightSums[i]) /
                                                                          static_cast<double>(blocks)));
    }
    std::vector<std::uint16_t> refine(training.refineSums.size());
    for (std::size_t i = 0; i < refine.size(); ++i) {
        const std::uint64_t blocks = training.refineBlocks[i / 33];
        refine[i] = blocks == 0 ? dense::kPriorRefine[i]
                                : static_cast<std::uint16_t>(std::llround(static_cast<double>(training.refineSums[i]) /
                                                                          static_cast<double>(blocks)));
    }

    std::ofstream cpp(cppPath);
    cpp << "// Written by tools/dense_priors_train.cpp; see dense_priors.h.\n"
           "#include \"codec/dense_priors.h\"\n\nnamespace quillet::codec::dense {\n\n";
    writeArray(cpp, "std::uint16_t", "kPriorP", p, 16);
    cpp << "\n";
    writeArray(cpp, "std::uint8_t", "kPriorN", n, 32);
    cpp << "\n";
    writeArray(cpp, "std::int32_t", "kPriorWeights", weights, dense::kPriorWeightInputs);
    cpp << "\n";
    writeArray(cpp, "std::uint16_t", "kPriorRefine", refine, 11);
    cpp << "\n}  // namespace quillet::codec::dense\n";

    std::ofstream text(textPath);
    text << "# The starting tables of the primed contexts (mode 5) of the dense block coding,\n"
            "# docs/dense_coding.md. Four tables, each a line \"NAME COUNT\" and then its COUNT\n"
            "# decimal integers in order, separated by spaces and line ends:\n"
            "#   p        the starting probability (fast = slow) of every model, in units of 2^-16:\n"
            "#            the 24576 full models, then the 768 small, the 672 face, the 3744\n"
            "#            plane and the 6144 height models, each set by its own index;\n"
            "#   n        the starting count of every model, in the same order;\n"
            "#   weights  the starting weights of the 135 sets (the 96 sets A, then the 39 sets B),\n"
            "#            9 per set, for the inputs i_0 ... i_8;\n"
            "#   refine   the 96 tables of the secondary estimate (by G), 33 entries each.\n"
            "# Trained on synthetic tiles of `quillet synth` (seeds 101 to 110), never on the\n"
            "# samples the coding is measured on. Lines starting with # are comments.\n";
    writeTable(text, "p", p, 16);
    writeTable(text, "n", n, 32);
    writeTable(text, "weights", weights, dense::kPriorWeightInputs);
    writeTable(text, "refine", refine, 11);
    std::printf("trained on %llu blocks\n", static_cast<unsigned long long>(training.blocks));
    return 0;
}
