// Writes the test suite's small valid package (`testing::sample_spec`: one
// tile, one segment, one output) to the path given; the consumer test reads
// it. The README's sample is another, packed from examples/sample/model.json.

#include <cstdio>
#include <fstream>

#include "package_builder.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_sample_package OUTPUT\n");
        return 2;
    }
    const auto bytes = zel_package::testing::build_package(zel_package::testing::sample_spec());
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
        std::fprintf(stderr, "make_sample_package: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
