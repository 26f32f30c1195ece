// chroot-run: runs a program inside a root directory that holds nothing but what the program
// needs, the way a router or an empty container would.
//
//   chroot-run ROOT PROGRAM [ARG]...
//
// PROGRAM is a path on this machine, opened before the change of root and started from that
// open file: qemu-user-static for a foreign binary, which then loads the binary named in ARG
// from inside ROOT. Without an emulator, PROGRAM is the binary itself. Needs root.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

extern char** environ;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: chroot-run ROOT PROGRAM [ARG]...\n");
    return 2;
  }
  const int program = open(argv[2], O_RDONLY | O_CLOEXEC);
  if (program < 0) {
    std::fprintf(stderr, "chroot-run: %s: %s\n", argv[2], std::strerror(errno));
    return 127;
  }
  if (chroot(argv[1]) != 0 || chdir("/") != 0) {
    std::fprintf(stderr, "chroot-run: %s: %s\n", argv[1], std::strerror(errno));
    return 127;
  }
  // A script needs its file open across exec; a binary needs nothing more of this one.
  fexecve(program, argv + 2, environ);
  std::fprintf(stderr, "chroot-run: cannot start %s: %s\n", argv[2], std::strerror(errno));
  return 127;
}
