#include <unistd.h>

#include <string>
#include <vector>

#include "lumenta/run_main.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    auto result = lumenta::run_main(args);
    if (result) return 0;
    const std::string report = result.error().report();
    // One write, like every log line; an unwritable standard error loses the text only.
    [[maybe_unused]] auto written = ::write(STDERR_FILENO, report.data(), report.size());
    return 1;
}
