// Test child: once the first entry of a watched folder is deleted, renames the folder away and puts a
// link to another folder in its place. Prints "READY" when watching and "SWAPPED" when done.
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: folder_swapper FOLDER MOVED-TO LINK-TARGET\n");
        return 2;
    }
    const char* folder = argv[1];
    const int watch = inotify_init1(IN_CLOEXEC);
    if (watch < 0 || inotify_add_watch(watch, folder, IN_DELETE) < 0) return 3;
    std::printf("READY\n");
    std::fflush(stdout);
    struct pollfd ready = {watch, POLLIN, 0};
    if (poll(&ready, 1, 20000) != 1) return 4;  // nobody started emptying the folder
    if (rename(folder, argv[2]) != 0 || symlink(argv[3], folder) != 0) return 5;
    std::printf("SWAPPED\n");
    std::fflush(stdout);
    return 0;
}
