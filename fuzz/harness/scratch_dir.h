// A private working directory for targets whose code reads and writes files by bare name.
//
// Each fuzzer process makes its own directory (in memory under /dev/shm when there is one, else
// under /tmp) and works in it only while an input
// runs, so parallel workers (-jobs, -fork, several processes) never see each other's files and
// libFuzzer's own relative paths (corpus, artifacts) keep their meaning. Every input starts from
// an empty directory.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace fuzz {

class ScratchDir {
  public:
    // Makes the directory; also gives a run without -artifact_prefix an absolute one, since a
    // crash inside an input happens in the scratch directory.
    void create(int *argc, char ***argv) {
        char shm[] = "/dev/shm/ravik-fuzz-XXXXXX";
        char tmp[] = "/tmp/ravik-fuzz-XXXXXX";
        char *tmpl = mkdtemp(shm) ? shm : tmp;
        if (tmpl == tmp && !mkdtemp(tmp)) {
            perror("mkdtemp");
            std::abort();
        }
        path_ = tmpl;
        dir_ = open(tmpl, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        home_ = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir_ < 0 || home_ < 0) {
            perror("open");
            std::abort();
        }
        addArtifactPrefix(argc, argv);
        std::atexit([] { instance().remove(); });
    }

    // Enters the directory with no files left from the previous input.
    void enter() {
        if (fchdir(dir_) != 0) std::abort();
        clear();
    }
    void leave() {
        if (fchdir(home_) != 0) std::abort();
    }

    static ScratchDir &instance() {
        static ScratchDir d;
        return d;
    }

  private:
    void clear() {
        DIR *d = fdopendir(dup(dir_));
        if (!d) std::abort();
        rewinddir(d);
        std::vector<std::string> names;
        while (dirent *e = readdir(d)) {
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                names.emplace_back(e->d_name);
        }
        closedir(d);
        for (const std::string &n : names) {
            std::error_code ec;
            std::filesystem::remove_all(path_ + "/" + n, ec);
        }
    }

    void remove() {
        if (path_.empty()) return;
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
        path_.clear();
    }

    static void addArtifactPrefix(int *argc, char ***argv) {
        if (!argc || !argv) return;
        for (int i = 1; i < *argc; ++i) {
            if (strncmp((*argv)[i], "-artifact_prefix=", 17) == 0 ||
                strncmp((*argv)[i], "-exact_artifact_path=", 21) == 0)
                return;
        }
        char cwd[4096];
        if (!getcwd(cwd, sizeof cwd)) return;
        static std::string flag;
        flag = std::string("-artifact_prefix=") + cwd + "/";
        static std::vector<char *> args;
        args.assign(*argv, *argv + *argc);
        // Flags must come before the corpus directories: right after the program name.
        args.insert(args.begin() + 1, flag.data());
        args.push_back(nullptr);
        *argv = args.data();
        *argc = static_cast<int>(args.size()) - 1;
    }

    std::string path_;
    int dir_ = -1;
    int home_ = -1;
};

// Runs f inside the scratch directory.
template <class F>
void inScratchDir(F &&f) {
    ScratchDir &d = ScratchDir::instance();
    d.enter();
    f();
    d.leave();
}

}  // namespace fuzz
