// The engine run behind qorvex-scan. The engine is called in process through
// its whole-run entry point; its console output goes through a pipe, where
// the names of the centres it scans give the progress.
#include "scan_engine.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "driver/run.h"
#include "driver/settings.h"
#include "geo.h"
#include "scan/distance.h"
#include "scan_input.h"

namespace qvtools {

namespace {

// Follows the console text: pass headings and the centre list of pass 0.
struct ConsoleReader {
    const EngineProgress& progress;
    std::string all, line;
    bool centres = false;
    int done = 0;

    void feed(const char* p, std::size_t n) {
        all.append(p, n);
        for (std::size_t i = 0; i < n; ++i) {
            const char c = p[i];
            if (c == '\n') {
                endline();
                continue;
            }
            line += c;
            if (!centres && line == "Scanning areas around ") {
                centres = true;
                done = 0;
            } else if (centres && line.size() >= 2 && line.compare(line.size() - 2, 2, ", ") == 0) {
                // Names hold no blanks, so ", " separates two of them.
                ++done;
                if (progress.oncentre) progress.oncentre(done);
            }
        }
    }
    void endline() {
        if (centres) {
            ++done;
            if (progress.oncentre) progress.oncentre(done);
        }
        int r = 0, pass = 0;
        if (std::sscanf(line.c_str(), "*** SCANNING MOST LIKELY CLUSTER with %d", &r) == 1) {
            if (progress.onpass) progress.onpass(0, r);
        } else if (std::sscanf(line.c_str(), "*** SCANNING SECONDARY CLUSTERS (%d)", &pass) == 1) {
            if (progress.onpass) progress.onpass(pass, 0);
        }
        centres = false;
        line.clear();
    }
};

}  // namespace

EngineRun runengine(const std::string& dir, const std::string& params, const EngineProgress& progress) {
    EngineRun out;
    std::error_code ec;
    const std::filesystem::path here = std::filesystem::current_path(ec);
    if (ec) toolfail(SCAN_EXIT_WRITE, "cannot read the current folder: %s", ec.message().c_str());
    int fds[2];
    if (pipe(fds) != 0) toolfail(SCAN_EXIT_ENGINE, "cannot create a pipe: %s", std::strerror(errno));
    std::fflush(stdout);
    std::fflush(stderr);
    const int savedout = dup(1), savederr = dup(2);
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    close(fds[1]);

    ConsoleReader reader{progress, {}, {}, false, 0};
    std::thread drain([&] {
        char buf[4096];
        for (;;) {
            const ssize_t n = read(fds[0], buf, sizeof buf);
            if (n > 0) {
                reader.feed(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                break;
            }
        }
    });

    std::string arg = "/" + params;
    std::vector<char> a0{'q', 'o', 'r', 'v', 'e', 'x', '\0'};
    std::vector<char> a1(arg.begin(), arg.end());
    a1.push_back('\0');
    char* argv[] = {a0.data(), a1.data(), nullptr};
    if (chdir(dir.c_str()) != 0) {
        out.status = -1;
    } else {
        out.status = runqorvex(2, argv);
        if (chdir(here.c_str()) != 0) out.status = out.status ? out.status : -1;
    }

    std::fflush(stdout);
    std::fflush(stderr);
    dup2(savedout, 1);
    dup2(savederr, 2);
    close(savedout);
    close(savederr);
    drain.join();
    close(fds[0]);
    out.console = std::move(reader.all);
    if (out.status == -1) toolfail(SCAN_EXIT_WRITE, "cannot change to the folder %s", dir.c_str());
    return out;
}

double enginedistance(bool planar, double lat1, double lon1, double lat2, double lon2) {
    qv::RunSettings s;
    s.CARTESIAN = planar ? 1 : 0;
    return qv::areadist(s, lon1, lat1, lon2, lat2);
}

}  // namespace qvtools
