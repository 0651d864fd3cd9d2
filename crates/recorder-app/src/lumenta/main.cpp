/*
 * Calls the X authority-file setup first, then passes the arguments after the program name to
 * run_main and returns its code. On error, it writes the report to standard error and returns 1.
 */
#include <unistd.h>

#include <string>
#include <vector>

#include "lumenta/process/run_main.hpp"
#include "recorder_capture/x11/connection.hpp"
#include "recorder_core/write_all.hpp"

int main(int argc, char** argv) {
    recorder_capture::x11::name_authority_file_before_threads();
    std::vector<std::string> args(argv + 1, argv + argc);
    auto result = lumenta::process::run_main(args);
    if (result) return *result;
    const std::string report = result.error().report();
    // An unwritable standard error loses the text only.
    recorder_core::write_all(STDERR_FILENO, report);
    return 1;
}
