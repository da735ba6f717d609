// A folder of the test program's own for the files its tests make. Tests of another
// checkout may be running beside this one (or this one twice), and a name in the shared
// temporary folder would be written by both: the folder is made on first use under the
// temporary folder (gtest's TempDir(): TMPDIR, TEST_TMPDIR) with a name no other process
// holds, as mkdtemp does it, and removed with everything in it when the program ends.
// ctest runs each test in a program of its own, so each test has a folder to itself.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>

namespace kestrum::test {

class ScratchDir {
public:
    ScratchDir() {
        const std::filesystem::path base(::testing::TempDir());
        std::random_device random;
        for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
            char name[32];
            std::snprintf(name, sizeof name, "kestrum-test-%08x", static_cast<unsigned>(random()));
            std::error_code error;
            // create_directory makes the folder or reports that it is there already, at once.
            if (std::filesystem::create_directory(base / name, error) && !error) {
                made_ = base / name;
                path_ = made_.string() + static_cast<char>(std::filesystem::path::preferred_separator);
            }
        }
        if (path_.empty()) {
            std::fprintf(stderr, "cannot make a folder of its own in %s\n", base.string().c_str());
            std::abort();
        }
    }
    ~ScratchDir() {
        std::error_code error;
        std::filesystem::remove_all(made_, error);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    // The folder, with a separator at its end: scratch_dir() + "run.vcd".
    const std::string& path() const { return path_; }

private:
    std::filesystem::path made_;
    std::string path_;
};

inline const std::string& scratch_dir() {
    static const ScratchDir dir;
    return dir.path();
}

// A file in it.
inline std::string scratch_file(const std::string& name) { return scratch_dir() + name; }

}  // namespace kestrum::test
