// Our uploader for the upload benchmark: sends one file to an upload address with the tus client
// and prints one JSON line with its time and peak memory (bench.mjs drives it).
//
//   upload_bench <file> <upload url> <signature> <expiration> <video id> <library id> <title>

#include <sys/resource.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "recorder_cloud/tus.hpp"

int main(int argc, char** argv) {
    if (argc != 8) {
        std::fprintf(stderr,
                     "usage: upload_bench <file> <upload url> <signature> <expiration> <video id> <library id> "
                     "<title>\n");
        return 2;
    }
    recorder_cloud::api::UploadUrl address;
    address.upload_url = argv[2];
    address.signature = argv[3];
    const char* expiration = argv[4];
    std::from_chars(expiration, expiration + std::strlen(expiration), address.expiration_timestamp);
    address.video_id = argv[5];
    address.library_id = argv[6];

    std::uint64_t total = 0;
    const auto started = std::chrono::steady_clock::now();
    auto result = recorder_cloud::tus::upload(address, argv[1], argv[7],
                                              [&](std::uint64_t, std::uint64_t t) { total = t; });
    const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - started;
    if (!result) {
        std::fprintf(stderr, "upload failed: %s\n", result.error().display().c_str());
        return 1;
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("{\"client\":\"lumenta\",\"bytes\":%llu,\"seconds\":%.4f,\"peakRssKiB\":%ld}\n",
                static_cast<unsigned long long>(total), seconds.count(), usage.ru_maxrss);
    return 0;
}
