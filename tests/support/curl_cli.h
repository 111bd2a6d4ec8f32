#pragma once

// Runs the curl command-line tool, an independent client for the self-tests
// of the test servers.

#include <string>
#include <vector>

namespace launcher::test {

struct CurlResult {
    int exit_code = -1; // curl's exit status (0 ok, 18 partial, 28 time-out, …); -1 when it did not run
    std::string out;    // standard output: the body, or what -w wrote
    std::string err;    // standard error: with -sS, the reason for a failure
};

// Runs `curl` with `args`; blocks until it ends.
CurlResult run_curl(const std::vector<std::string>& args);

// True when curl can be found on PATH.
bool curl_available();

} // namespace launcher::test
