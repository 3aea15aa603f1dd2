// oradel-icongen: writes the application's icon as app_icon.ico and, optionally, as a PNG.
#include "app_icon.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

namespace {

bool writeFile(const std::string &path, const std::vector<uint8_t> &bytes)
{
    std::FILE *file = std::fopen(path.c_str(), "wb");
    if (!file) {
        std::fprintf(stderr, "oradel-icongen: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    const bool closed = std::fclose(file) == 0;
    if (!written || !closed)
        std::fprintf(stderr, "oradel-icongen: cannot write %s\n", path.c_str());
    return written && closed;
}

} // namespace

int main(int argc, char **argv)
{
    if (!(argc == 2 || (argc == 4 && std::strcmp(argv[2], "--png") == 0))) {
        std::fprintf(stderr, "Usage: oradel-icongen ICO_FILE [--png PNG_FILE]\n");
        return 2;
    }
    try {
        std::vector<oradel::rig::RgbaImage> images;
        for (int size : oradel::rig::appIconSizes())
            images.push_back(oradel::rig::drawAppIcon(size));
        if (!writeFile(argv[1], oradel::rig::encodeIco(images)))
            return 1;
        if (argc == 4 && !writeFile(argv[3], oradel::rig::encodePng(images.back())))
            return 1;
    } catch (const std::exception &error) {
        std::fprintf(stderr, "oradel-icongen: %s\n", error.what());
        return 1;
    }
    return 0;
}
