// The launcher's window and start-up, pointed at a test server: the same
// code as korvane-launcher, with the manifest address, the trusted roots and
// the game server address taken from the command line instead of the
// values built in.
//
//   launcher_probe [--manifest-url URL] [--ca-file PEM] [--game-server-address ADDRESS]
//                  [--frames automatic|canvas|whole] [--read-timeout SECONDS] [--tries N] [--public-key PEM]
//
// --frames chooses how frames reach the screen (ui/window.h); --read-timeout
// the longest silence the patch client waits out within a response body;
// --tries how many times a request is tried in all (1: no retries);
// --public-key the publisher's key manifests must be signed with.
//
// After a good check the launcher moves its own file into the game folder:
// run a copy of this program, not the one in the build folder.
//
// A launcher that updates itself starts the new one with the options it was
// given and the succession's (--take-over, --updated-to, --ready-for). Built
// as launcher_probe_next, the probe is one version above the build's
// (PROBE_LAUNCHER_VERSION): the newer launcher a test site publishes.

#include <charconv>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.h"
#include "ui/startup.h"

int main(int argc, char** argv) {
    launcher::AppServices services;
#ifdef PROBE_LAUNCHER_VERSION
    services.launcher_version = PROBE_LAUNCHER_VERSION;
#endif
    auto frames = launcher::ui::FramePresentation::Automatic;
    std::vector<std::string> succession;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view option = argv[i];
        const char* value = argv[i + 1];
        if (option == launcher::TAKE_OVER_OPTION || option == launcher::UPDATED_TO_OPTION ||
            option == launcher::READY_FOR_OPTION) {
            succession.insert(succession.end(), {argv[i], value});
            continue;
        }
        services.successor_args.insert(services.successor_args.end(), {argv[i], value});
        if (option == "--manifest-url") {
            services.manifest_url = value;
        } else if (option == "--game-server-address") {
            services.game_server_address = value;
        } else if (option == "--frames") {
            const std::string_view name = value;
            if (name == "canvas")
                frames = launcher::ui::FramePresentation::Canvas;
            else if (name == "whole")
                frames = launcher::ui::FramePresentation::Whole;
            else if (name != "automatic") {
                std::fprintf(stderr, "launcher_probe: unknown --frames %s\n", value);
                return 2;
            }
        } else if (option == "--read-timeout") {
            const std::string_view text = value;
            int seconds = 0;
            auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
            if (error != std::errc() || end != text.data() + text.size() || seconds <= 0) {
                std::fprintf(stderr, "launcher_probe: bad --read-timeout %s\n", value);
                return 2;
            }
            services.client_settings.read_timeout = std::chrono::seconds(seconds);
        } else if (option == "--tries") {
            const std::string_view text = value;
            unsigned tries = 0;
            auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), tries);
            if (error != std::errc() || end != text.data() + text.size() || tries == 0) {
                std::fprintf(stderr, "launcher_probe: bad --tries %s\n", value);
                return 2;
            }
            services.client_settings.retry.tries = tries;
        } else if (option == "--public-key") {
            std::ifstream file(value, std::ios::binary);
            std::ostringstream pem;
            pem << file.rdbuf();
            auto key = launcher::parse_manifest_key(pem.str());
            if (!key) {
                std::fprintf(stderr, "launcher_probe: %s is no public key\n", value);
                return 2;
            }
            services.manifest_key = *key;
        } else if (option == "--ca-file") {
            std::ifstream file(value, std::ios::binary);
            std::ostringstream pem;
            pem << file.rdbuf();
            if (!file || pem.str().empty()) {
                std::fprintf(stderr, "launcher_probe: cannot read %s\n", value);
                return 2;
            }
            services.client_settings.ca_pem = pem.str();
        } else {
            std::fprintf(stderr, "launcher_probe: unknown option %s\n", argv[i]);
            return 2;
        }
    }
    if (argc % 2 == 0) {
        std::fprintf(stderr, "usage: launcher_probe [--manifest-url URL] [--ca-file PEM] [--game-server-address ADDRESS] "
                             "[--frames automatic|canvas|whole] [--read-timeout SECONDS] [--tries N] [--public-key PEM]\n");
        return 2;
    }
    return launcher::ui::run_launcher(std::move(services), frames, succession);
}
